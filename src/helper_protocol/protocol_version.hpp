#pragma once
// The versions the helper announces: its own release and the status
// protocol spoken on its stdout. The `started` line and the --version banner
// carry the same constants.

#include <cstdint>
#include <string_view>

namespace tavro::helper_protocol {

// The package's version (pyproject.toml's, through CMake), which the helper
// and the Python package share.
inline constexpr std::string_view kHelperVersion = TAVRO_PACKAGE_VERSION;

inline constexpr std::uint16_t kProtocolMajor = 1;
inline constexpr std::uint16_t kProtocolMinor = 1;

}  // namespace tavro::helper_protocol
