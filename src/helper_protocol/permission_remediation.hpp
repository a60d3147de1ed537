#pragma once
// The text that tells a user how to grant capture access, shared by the
// helper's start-up and the extension's CapturePermissionError.

#include <string>
#include <string_view>

namespace tavro::helper_protocol {

// The group whose members may run the granted helper (Linux); the Python
// package's install-helper creates it.
inline constexpr std::string_view kCaptureGroup = "tavro-capture";

// The remediation text around the install and status commands, ending in
// a line feed. Its middle paragraph says what this platform's grant does.
std::string permission_remediation(std::string_view install_command,
                                   std::string_view status_command);

}  // namespace tavro::helper_protocol
