/*
 * Builds the text that tells a user how to get live packet capture access, choosing its first
 * paragraph by the GrantGap the caller reports. NotGranted and Unknown go through grant_with,
 * which lays out the install command, a description of what the grant does and the status-check
 * line. The other gaps write their own paragraphs but also end with check_with's line, so every
 * result ends in a line feed. The grant description is picked at compile time: one text for macOS
 * builds and another, naming kCaptureGroup, for every other platform.
 */
#include "helper_protocol/permission_remediation.hpp"

#include <fmt/format.h>

namespace tavro::helper_protocol {

namespace {

#if defined(__APPLE__)
// The macOS grant text names no group constant, so nothing is substituted into it.
std::string what_the_grant_does() {
    return "It installs a boot-time daemon (Wireshark's ChmodBPF shape) that puts /dev/bpf* in "
           "the access_bpf group, and adds you to it. Members of that group can also send raw "
           "frames on this machine. Then restart Tavro (a running app keeps the groups it "
           "started with) and start the extension again.";
}
#else
// Both {0} placeholders refer to the same argument, so the single kCaptureGroup passed below fills
// every mention of the group.
std::string what_the_grant_does() {
    return fmt::format(
        "It copies the capture helper and the libraries it loads from this install into a "
        "directory that only root can change, gives that copy the cap_net_raw and cap_net_admin "
        "capabilities, lets only members of the {0} group run it (each member can capture on "
        "every interface of this machine), and adds you to {0}. Log in again for the group to "
        "apply (a running session keeps the groups it started with), then start the extension "
        "again. Each install of tavro-packet gets a copy of its own, so granting one takes "
        "capture from no other; a reinstall or rebuild needs the command again.\n"
        "\n"
        "The command runs this install's own code as root: run it only as someone who may "
        "already act as root over this install (its owner through sudo, or root for an install "
        "that root owns), never as an administrator on another user's virtualenv.",
        kCaptureGroup);
}
#endif

// The trailing line feed here is what makes every remediation text end in one, because every
// branch of permission_remediation puts this line last.
std::string check_with(std::string_view status_command) {
    return fmt::format("Check the grant any time with:\n    {}\n", status_command);
}

// Layout: the opening sentence, a blank line, the install command indented four spaces, a blank
// line, the platform's grant description, a blank line, then the status-check line.
std::string grant_with(std::string_view opening, std::string_view install_command,
                       std::string_view status_command) {
    return fmt::format("{} In a terminal, run:\n\n    {}\n\n{}\n\n{}", opening, install_command,
                       what_the_grant_does(), check_with(status_command));
}

}  // namespace

std::string permission_remediation(std::string_view install_command,
                                   std::string_view status_command, GrantGap gap,
                                   std::string_view add_member_command, std::string_view cause) {
    // The switch has no default. Unknown breaks out to the generic grant text after it, and so
    // does any value that matches none of the cases.
    switch (gap) {
        case GrantGap::NotGranted:
            return grant_with(
                "Live packet capture on this machine needs a one-time grant, and this build of "
                "tavro-packet has none.",
                install_command, status_command);
        // This branch shows add_member_command in place of install_command, which goes unused.
        // With the default empty add_member_command, the indented command line comes out blank.
        case GrantGap::NotInGroup:
            return fmt::format(
                "Live packet capture on this machine is granted to the members of the {0} group, "
                "and you are not one. Someone who may act as root here adds you with:\n"
                "\n"
                "    {1}\n"
                "\n"
                "Each member can capture on every interface of this machine. Log in again for "
                "the group to apply (a running session keeps the groups it started with), then "
                "start the extension again.\n"
                "\n"
                "{2}",
                kCaptureGroup, add_member_command, check_with(status_command));
        // Only logging in again is asked for here, so no command but the status check is shown.
        case GrantGap::NotInThisLogin:
            return fmt::format(
                "Live packet capture on this machine is granted to the members of the {} group, "
                "and you are one, but this session started before you were added: a running "
                "session keeps the groups it started with. Log in again, then start the "
                "extension again.\n"
                "\n"
                "{}",
                kCaptureGroup, check_with(status_command));
        // The cause text follows the colon as given. An empty cause leaves the sentence ending at
        // the colon.
        case GrantGap::CannotUse:
            return fmt::format(
                "Live packet capture needs cap_net_raw and cap_net_admin in the capture helper, "
                "and this capture cannot give them to it: {}\n"
                "\n"
                "{}",
                cause, check_with(status_command));
        case GrantGap::Unknown:
            break;
    }
    // Reached by Unknown: the same layout as NotGranted, but the opening does not claim that this
    // build lacks a grant.
    return grant_with("Live packet capture on this machine needs a one-time grant.",
                      install_command, status_command);
}

}  // namespace tavro::helper_protocol
