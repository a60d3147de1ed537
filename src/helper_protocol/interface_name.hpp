#pragma once
// The interface-name check that both the helper and the extension apply
// before any system call sees the name.

#include <expected>
#include <string>
#include <string_view>

#include "helper_protocol/helper_error.hpp"

namespace tavro::helper_protocol {

// The kernel's limit on an interface name, in bytes (IFNAMSIZ less the NUL).
inline constexpr std::size_t kMaxInterfaceNameBytes = 15;

// The name unchanged (no trimming, no case folding), or an error without
// errno: "any" is `unsupported_interface`; an empty or over-long name, or
// one holding NUL, '/' or Unicode whitespace, is `bad_request`.
std::expected<std::string, HelperError> validate_interface(std::string_view name);

}  // namespace tavro::helper_protocol
