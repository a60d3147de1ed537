#include "helper_protocol/permission_remediation.hpp"

#include <fmt/format.h>

namespace tavro::helper_protocol {

std::string permission_remediation(std::string_view install_command,
                                   std::string_view status_command) {
    return fmt::format(
        "Live packet capture on this machine needs a one-time grant. In a terminal, run:\n"
        "\n"
        "    {}\n"
        "\n"
        "It installs a boot-time daemon (Wireshark's ChmodBPF shape) that puts /dev/bpf* in the "
        "access_bpf group, and adds you to it. Members of that group can also send raw frames on "
        "this machine. Then restart Tavro (a running app keeps the groups it started with) and "
        "start the extension again.\n"
        "\n"
        "Check the grant any time with:\n"
        "    {}\n",
        install_command, status_command);
}

}  // namespace tavro::helper_protocol
