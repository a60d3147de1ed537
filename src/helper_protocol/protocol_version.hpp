#pragma once
// The package version and the status protocol spoken on the helper's stdout.

#include <cstdint>
#include <string_view>

namespace tavro::helper {

// The package's version, which the helper and the Python package share.
inline constexpr std::string_view kPackageVersion = TAVRO_PACKAGE_VERSION;

inline constexpr std::uint32_t kProtocolMajor = 1;
inline constexpr std::uint32_t kProtocolMinor = 1;

}  // namespace tavro::helper
