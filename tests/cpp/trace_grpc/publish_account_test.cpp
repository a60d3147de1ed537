#include "trace_grpc/publish_account.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trace/trace_event_batch.hpp"

namespace tavro::trace_grpc {
namespace {

trace::IpcMessageWithId batch_of(std::string event, std::uint32_t rows) {
    trace::TraceEventBatch batch;
    batch.event_name = std::move(event);
    batch.num_rows = rows;
    return trace::IpcMessageWithId{{}, "src", std::move(batch)};
}

// One step of a stream: take a message of `rows` tracked rows (0: an
// untracked message), complete a write of `written` messages, or read a
// reply's total (with `writing` messages in the write under way).
struct Step {
    enum Kind { Take, Write, Reply } kind;
    std::uint64_t n = 0;
    std::uint64_t writing = 0;
};
Step take(std::uint64_t rows) {
    return {Step::Take, rows};
}
Step write(std::uint64_t messages) {
    return {Step::Write, messages};
}
Step reply(std::uint64_t total, std::uint64_t writing = 0) {
    return {Step::Reply, total, writing};
}

struct Case {
    const char* name;
    bool trust = true;
    std::vector<Step> steps;
    bool completed;
    std::uint64_t delivered;
    std::uint64_t lost;
    bool trusted_after;
};

TEST(PublishAccount, RowsGoWhereTheAgentsWordAndTheEndSay) {
    // Four messages of 10, 20, 30 and 40 rows unless the case says other.
    const std::vector<Step> four = {take(10), take(20), take(30), take(40)};
    const auto with = [&](std::vector<Step> more) {
        std::vector<Step> steps = four;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    const std::vector<Case> cases = {
        {"per-call totals, normal end", true, with({write(4), reply(4)}), true, 100, 0, true},
        {"no status, normal end delivers all", true, with({write(4)}), true, 100, 0, true},
        {"no status, failure loses all", true, with({write(4)}), false, 0, 100, true},
        {"acknowledged part survives a failure", true, with({write(3), reply(2)}), false, 30, 70,
         true},
        {"a normal end short of the last total loses the shortfall", true,
         with({write(4), reply(3)}), true, 60, 40, true},
        {"a total counts only written messages", true, with({write(2), reply(2), write(1)}), false,
         30, 70, true},
        {"a reply may overtake its write's report", true, with({write(2), reply(3, 1), write(1)}),
         false, 60, 40, true},
        {"...but counts only once that write completed", true, with({write(2), reply(3, 1)}), false,
         30, 70, true},
        {"beyond what was written: distrusted, a failure loses even the acknowledged", true,
         with({write(2), reply(2), reply(5)}), false, 0, 100, false},
        {"beyond what was written: a normal end delivers all", true,
         with({write(2), reply(1), reply(7), write(2)}), true, 100, 0, false},
        {"a process-wide total on a later stream", true, with({write(4), reply(1000)}), false, 0,
         100, false},
        {"decreasing totals are distrusted", true, with({write(4), reply(3), reply(2)}), false, 0,
         100, false},
        {"an equal total again is fine", true, with({write(4), reply(3), reply(3)}), false, 60, 40,
         true},
        {"distrusted from an earlier stream: totals ignored", false, with({write(4), reply(2)}),
         false, 0, 100, false},
        {"distrusted from an earlier stream: a normal end delivers", false,
         with({write(4), reply(1)}), true, 100, 0, false},
        {"untracked messages count in numbers, not rows",
         true,
         {take(0), take(10), take(0), take(20), write(4), reply(2)},
         false,
         10,
         20,
         true},
        {"taken but never written is lost",
         true,
         {take(10), take(20), write(1), reply(1)},
         false,
         10,
         20,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ledger = std::make_shared<trace_pipeline::RowLedger>();
        const auto counts = ledger->track("p");
        PublishAccount account(ledger, c.trust);
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::Take:
                    account.take(
                        batch_of(s.n == 0 ? "other" : "p", static_cast<std::uint32_t>(s.n)));
                    break;
                case Step::Write:
                    account.written(s.n);
                    break;
                case Step::Reply:
                    (void)account.acknowledge(s.n, s.writing);
                    break;
            }
            EXPECT_LE(account.acknowledged(), account.written());
        }
        // The ledger hears nothing before the stream is settled.
        EXPECT_EQ(counts->delivered.load() + counts->lost.load(), 0u);
        account.settle(c.completed);
        account.settle(!c.completed);
        EXPECT_EQ(counts->delivered.load(), c.delivered);
        EXPECT_EQ(counts->lost.load(), c.lost);
        EXPECT_EQ(account.trusted(), c.trusted_after);
    }
}

TEST(PublishAccount, SaysWhenAReplyIsTheOneThatShowsAnotherCount) {
    PublishAccount account(nullptr);
    account.take(batch_of("p", 1));
    account.written(1);
    EXPECT_EQ(account.acknowledge(1), PublishAccount::Reading::Acknowledged);
    EXPECT_EQ(account.acknowledge(2), PublishAccount::Reading::Distrusted);
    EXPECT_EQ(account.acknowledge(1), PublishAccount::Reading::Ignored);
    EXPECT_EQ(account.acknowledged(), 0u);
}

}  // namespace
}  // namespace tavro::trace_grpc
