#include "trace_grpc/stream_failure_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro::trace_grpc {
namespace {

using namespace std::chrono_literals;

// One WARN at the first failure of a kind; the next ones of that kind are
// summed into one WARN once the gap has passed; other kinds go on their own.
TEST(StreamFailureLog, OneLinePerKindPerGapWithTheRowsSummed) {
    StreamFailureLog log;
    const auto t0 = StreamFailureLog::Clock::time_point{} + 100s;
    const struct {
        const char* text;
        std::uint64_t rows;
        std::chrono::milliseconds at;
        std::string line;
    } steps[] = {
        {"A", 10, 0ms,
         "the publish stream to the agent failed (A); 10 packet rows it carried are counted lost "
         "(packets_dropped_agent)"},
        {"A", 5, 1000ms, ""},
        {"B", 0, 1500ms,
         "the publish stream to the agent failed (B); 0 packet rows it carried are counted lost "
         "(packets_dropped_agent)"},
        {"A", 7, 4999ms, ""},
        {"A", 1, 5000ms,
         "the publish stream to the agent failed 3 more times in 5s (A); 13 packet rows they "
         "carried are counted lost (packets_dropped_agent)"},
        {"A", 2, 10000ms,
         "the publish stream to the agent failed 1 more time in 5s (A); 2 packet rows they "
         "carried are counted lost (packets_dropped_agent)"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(log.record(s.text, s.rows, t0 + s.at), s.line)
            << s.text << " at " << s.at.count();
    }
}

// Past the kinds it keeps, the oldest is forgotten: its next failure is
// news again.
TEST(StreamFailureLog, TheOldestKindIsForgottenPastTheCap) {
    StreamFailureLog log;
    const auto t0 = StreamFailureLog::Clock::time_point{} + 100s;
    for (std::size_t i = 0; i <= StreamFailureLog::kMaxKinds; ++i) {
        EXPECT_FALSE(log.record("kind " + std::to_string(i), 1, t0).empty());
    }
    EXPECT_FALSE(log.record("kind 0", 1, t0 + 1s).empty());
    EXPECT_TRUE(
        log.record(std::string("kind ") + std::to_string(StreamFailureLog::kMaxKinds), 1, t0 + 1s)
            .empty());
}

}  // namespace
}  // namespace tavro::trace_grpc
