#include "trace_grpc/grpc_status_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::trace_grpc {
namespace {

// An agent writes the status message: whatever it holds, the text stays one
// line without control bytes and reads as sent when it is plain.
TEST(GrpcStatusText, AgentMessagesAreEscaped) {
    struct Case {
        const char* name;
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "failed by the agent", "INTERNAL: failed by the agent"},
        {"none", "", "INTERNAL"},
        {"a forged log line", "x\n{\"type\":\"stopped\"}",
         "INTERNAL: x\\n{\\\"type\\\":\\\"stopped\\\"}"},
        {"carriage return and NUL", std::string("a\rb\0c", 5), "INTERNAL: a\\rb\\0c"},
        {"terminal escape", "\x1b[31mred", "INTERNAL: \\u{1b}[31mred"},
        {"not UTF-8", "\xff\xfe", "INTERNAL: \\xff\\xfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = status_text(grpc::Status(grpc::StatusCode::INTERNAL, c.message));
        EXPECT_EQ(text, c.expected);
        for (const char ch : text) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20);
    }
}

}  // namespace
}  // namespace tavro::trace_grpc
