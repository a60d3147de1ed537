#pragma once
// The helper's command line: a strict, hand-written parser. Every option is
// long, every value is the next argument, nothing is abbreviated, and each
// failure is one usage-error text; start-up prints it with the usage text
// and exits 2.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helper/capture_config.hpp"

namespace tavro::helper::cli {

struct Help {
    friend bool operator==(Help, Help) = default;
};
struct Version {
    friend bool operator==(Version, Version) = default;
};
struct Capture {
    CaptureConfig config;
    friend bool operator==(const Capture&, const Capture&) = default;
};
using Invocation = std::variant<Help, Version, Capture>;

// The usage text, ending in a line feed. Its option names and numbers come
// from the option table and the defaults the parser applies.
std::string_view usage_text();

// The process arguments after the program name, or "argument N is not
// valid UTF-8" naming the first bad one by position (1 for the first).
std::expected<std::vector<std::string>, std::string> collect_args(int argc,
                                                                  const char* const* argv);

// The invocation the arguments ask for, or a usage-error text.
std::expected<Invocation, std::string> parse(std::span<const std::string> args);

// "tavro-packet-helper 0.1.0 (protocol 1.1)".
std::string version_banner();

}  // namespace tavro::helper::cli
