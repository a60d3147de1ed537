#include "helper_protocol/permission_remediation.hpp"

#include <fmt/format.h>

namespace tavro::helper_protocol {

namespace {

#if defined(__APPLE__)
std::string what_the_grant_does() {
    return "It installs a boot-time daemon (Wireshark's ChmodBPF shape) that puts /dev/bpf* in "
           "the access_bpf group, and adds you to it. Members of that group can also send raw "
           "frames on this machine. Then restart Tavro (a running app keeps the groups it "
           "started with) and start the extension again.";
}
#else
std::string what_the_grant_does() {
    return fmt::format(
        "It gives the capture helper the cap_net_raw and cap_net_admin capabilities, lets only "
        "members of the {0} group run it (each member can capture on every interface of this "
        "machine), and adds you to {0}. Log in again for the group to apply (a running session "
        "keeps the groups it started with), then start the extension again. A reinstall of "
        "tavro-packet replaces the helper without its grant: run the command again after each "
        "one.",
        kCaptureGroup);
}
#endif

}  // namespace

std::string permission_remediation(std::string_view install_command,
                                   std::string_view status_command) {
    return fmt::format(
        "Live packet capture on this machine needs a one-time grant. In a terminal, run:\n"
        "\n"
        "    {}\n"
        "\n"
        "{}\n"
        "\n"
        "Check the grant any time with:\n"
        "    {}\n",
        install_command, what_the_grant_does(), status_command);
}

}  // namespace tavro::helper_protocol
