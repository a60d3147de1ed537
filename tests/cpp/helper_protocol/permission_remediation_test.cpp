#include "helper_protocol/permission_remediation.hpp"

#include <gtest/gtest.h>

namespace tavro::helper_protocol {
namespace {

// On Linux the middle paragraph describes the group grant that
// install-helper makes, not the macOS daemon and /dev/bpf* group.
TEST(PermissionRemediation, ExactTextOnLinux) {
    EXPECT_EQ(
        permission_remediation("sudo X install", "X status"),
        "Live packet capture on this machine needs a one-time grant. In a terminal, run:\n"
        "\n"
        "    sudo X install\n"
        "\n"
        "It gives the capture helper the cap_net_raw and cap_net_admin capabilities, lets only "
        "members of the tavro-capture group run it (each member can capture on every interface "
        "of this machine), and adds you to tavro-capture. Log in again for the group to apply (a "
        "running session keeps the groups it started with), then start the extension again. A "
        "reinstall of tavro-packet replaces the helper without its grant: run the command again "
        "after each one.\n"
        "\n"
        "Check the grant any time with:\n"
        "    X status\n");
}

TEST(PermissionRemediation, NamesNothingOfAnotherPlatform) {
    const std::string text = permission_remediation("i", "s");
    for (const char* foreign : {"/dev/bpf", "access_bpf", "ChmodBPF", "daemon"}) {
        EXPECT_EQ(text.find(foreign), std::string::npos) << foreign;
    }
    EXPECT_NE(text.find(kCaptureGroup), std::string::npos);
}

}  // namespace
}  // namespace tavro::helper_protocol
