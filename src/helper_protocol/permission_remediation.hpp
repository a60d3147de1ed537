#pragma once
// The text that tells a user how to grant capture access, shared by the
// helper's start-up and the extension's CapturePermissionError.

#include <string>
#include <string_view>

namespace tavro::helper_protocol {

// The group whose members may run the granted helper (Linux); the Python
// package's install-helper creates it.
inline constexpr std::string_view kCaptureGroup = "tavro-capture";

// The install and status commands where no Python package can say which
// interpreter runs it (the helper's own start-up, or the extension when
// asking the package fails).
inline constexpr std::string_view kFixedInstallCommand =
    "sudo <python of the tavro_packet install> -m tavro_packet install-helper";
inline constexpr std::string_view kFixedStatusCommand =
    "<python of the tavro_packet install> -m tavro_packet status";

// The install command as a shell line to paste, for a helper that no
// longer matches this tavro-packet.
inline constexpr std::string_view kReinstallCommand =
    "sudo \"$(command -v python3)\" -m tavro_packet install-helper";

// Why the user cannot run the granted helper, as far as the Python package
// can tell; Unknown when it cannot (the helper's own start-up). CannotUse:
// a grant that lost its capabilities, or a process that cannot pass them
// on (its bounding set, no_new_privs, a user namespace); the package says
// which in a cause of its own.
enum class GrantGap { Unknown, NotGranted, NotInGroup, NotInThisLogin, CannotUse };

// The remediation text around the install and status commands, ending in
// a line feed. Its first paragraph says what is missing for this user; for
// NotInGroup it shows `add_member_command` instead of the install command,
// for CannotUse the `cause`.
std::string permission_remediation(std::string_view install_command,
                                   std::string_view status_command,
                                   GrantGap gap = GrantGap::Unknown,
                                   std::string_view add_member_command = {},
                                   std::string_view cause = {});

}  // namespace tavro::helper_protocol
