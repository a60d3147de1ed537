#pragma once
// Which tavro-packet-helper executable a live capture runs.
//
// The outside Python package reports a path through its `helper_path`
// function; the extension module installs the one function that asks it
// (the only Python on this road), so this code and its tests need none.
// `find_helper` decides between that path and the TAVRO_PACKET_HELPER
// override and resolves the winner once to an absolute path of a regular
// executable file: that exact path is what the supervisor spawns, so the
// file checked is the file run.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavro::supervisor {

inline constexpr std::string_view kHelperEnvVar = "TAVRO_PACKET_HELPER";

// Asks the Python package for its helper path; needs the interpreter lock
// and never fails (every Python-side problem is "no path").
using HelperPathSource = std::optional<std::string> (*)();

// Installed by the extension module when it loads; thread-safe.
void set_python_helper_path_source(HelperPathSource source);

// The installed source's answer; none when no source is installed.
std::optional<std::string> python_helper_path();

// The helper to run, as an absolute path, or the reason none is runnable
// (the error's message). Reads TAVRO_PACKET_HELPER from the environment.
Result<std::string> find_helper(const std::optional<std::string>& python_path);

// The same with the override's value given (none: unset).
Result<std::string> find_helper_from(std::optional<std::string_view> env_value,
                                     const std::optional<std::string>& python_path);

}  // namespace tavro::supervisor
