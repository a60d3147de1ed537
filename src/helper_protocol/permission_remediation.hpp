#pragma once
// The text that tells a user how to grant capture access, shared by the
// helper's start-up and the extension's CapturePermissionError.

#include <string>
#include <string_view>

namespace tavro::helper_protocol {

// The group whose members may run the granted helper (Linux); the Python
// package's install-helper creates it.
inline constexpr std::string_view kCaptureGroup = "tavro-capture";

// Why the user cannot run the granted helper, as far as the Python package
// can tell; Unknown when it cannot (the helper's own start-up).
enum class GrantGap { Unknown, NotGranted, NotInGroup, NotInThisLogin };

// The remediation text around the install and status commands, ending in
// a line feed. Its first paragraph says what is missing for this user; for
// NotInGroup it shows `add_member_command` instead of the install command.
std::string permission_remediation(std::string_view install_command,
                                   std::string_view status_command,
                                   GrantGap gap = GrantGap::Unknown,
                                   std::string_view add_member_command = {});

}  // namespace tavro::helper_protocol
