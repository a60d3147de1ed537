// The built helper capturing on an interface that is deleted under it: the
// capture ends with one read error, whose category says the interface is
// gone and whose text names it. Run alone: it deletes an interface under a
// live capture, and once, among the parallel live tests, the helper saw no
// read error within 20 s.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "helper/helper_process.hpp"
#include "helper/live_view.hpp"
#include "helper/veth_namespace.hpp"
#include "trace_grpc/standin_agent.hpp"

namespace {

using namespace tavro::helper::test_support;
using tavro::trace_grpc::test_support::StandinAgent;

TEST(VanishedInterface, EndsWithOneReadErrorThatNamesTheInterface) {
    VethNamespace veth("thg", 233);
    ASSERT_TRUE(veth.ok()) << "could not make the namespace and veth pair";
    StandinAgent agent;
    ASSERT_NE(agent.port(), 0);
    HelperProcess helper({"capture", "--interface", veth.host_if(), "--name", "gone", "--agent-url",
                          agent.url(), "--stats-interval", "0.2"});
    ASSERT_TRUE(helper.wait_for("started", kStartTimeout)) << helper.stderr_text();
    // Frames read before the interface goes, and the agent reached, so that
    // the read error is what ends the capture. Their rows, not the first
    // stats row, show it: frames still in a ring block the kernel had not
    // handed over die with the interface.
    (void)veth.in_ns("'" + std::string(TAVRO_PYTHON) +
                     "' -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                     "[s.sendto(b\"x\", (\"" +
                     veth.host_ip() + "\", 9)) for _ in range(3)]'");
    ASSERT_TRUE(agent.wait_for(
        [](const Records& r) { return !view_of(r, "gone").packet_rows.empty(); }, 30s));

    int code = -1;
    const std::string out = shell("ip link del " + veth.host_if() + " 2>&1", &code);
    ASSERT_EQ(code, 0) << out;

    const auto stopped = helper.wait_for("stopped", 20s);
    ASSERT_TRUE(stopped) << helper.stderr_text();
    EXPECT_EQ((*stopped)["reason"], "read_error") << stopped->dump();
    EXPECT_EQ((*stopped)["category"], "interface_gone") << stopped->dump();
    EXPECT_NE(stopped->value("detail", "").find("'" + veth.host_if() + "'"), std::string::npos)
        << stopped->dump();
    // The final drain did not read the dead handle again.
    EXPECT_EQ((*stopped)["read_errors"], 1) << stopped->dump();
    EXPECT_GT((*stopped)["packets_read"].get<int>(), 0) << stopped->dump();
    EXPECT_EQ(helper.wait_exit(10s), 1);
}

}  // namespace
