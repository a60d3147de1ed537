#pragma once
// The status protocol spoken on the helper's stdout.

#include <cstdint>

namespace tavro::helper {

inline constexpr std::uint32_t kProtocolMajor = 1;
inline constexpr std::uint32_t kProtocolMinor = 1;

}  // namespace tavro::helper
