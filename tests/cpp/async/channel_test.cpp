/*
 * Checks the bounded channel from make_channel, whose Sender copies share one Receiver, through
 * its ends of life, its waits and its wakeups. Tests drive coroutines on an io_context with
 * run_until_done, yield_a_while or run_for, then inspect what was received, what send and receive
 * returned, and how many Tracked messages are still alive. They cover closing from either end,
 * parked and cancelled waits, quiet sends that do not wake, shutdown of a context with a waiter
 * parked on it, and sending from another thread.
 */
#include "async/channel.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/run_loop.hpp"

namespace tavro::async {
namespace {

using test_support::run_until_done;
using test_support::yield_a_while;

// Keeps count of live instances, to see that dropped messages are freed.
struct Tracked {
    // The shared counter tells how many messages still exist, wherever the channel keeps them.
    explicit Tracked(int v, std::shared_ptr<int> c) : value(v), live(std::move(c)) { ++*live; }
    // The moved-from object loses its pointer, so its destructor does not count down; only the
    // last holder of a value does.
    Tracked(Tracked&& o) noexcept : value(o.value), live(std::move(o.live)) {}
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (live) --*live;
    }
    int value;
    std::shared_ptr<int> live;
};

TEST(Channel, LastSenderGoneDeliversQueuedMessagesThenEnds) {
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>(8);
    // The channel stays open while any sender copy lives, so the queue must survive the first
    // one's destruction.
    auto clone = tx;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i));
    { auto gone = std::move(tx); }
    ASSERT_TRUE(clone.try_send(5));
    { auto gone = std::move(clone); }

    std::vector<int> got;
    const auto end = run_until_done(ctx, [&]() -> asio::awaitable<RecvError> {
        for (;;) {
            auto next = co_await rx.receive();
            if (!next) co_return next.error();
            got.push_back(*next);
        }
    }());
    EXPECT_EQ(end, RecvError::Closed);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(to_error(end).to_string(), "receiving on a closed channel");
}

// A quiet send queues without waking the waiting receiver; the next loud
// send wakes it, and both come out in order.
TEST(Channel, AQuietSendWaitsForTheReceiversNextLook) {
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>(4);
    std::vector<int> got;
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            while (got.size() < 2) {
                auto next = co_await rx.receive();
                if (!next) break;
                got.push_back(*next);
            }
            done = true;
        },
        asio::detached);
    // Gives the receiver time to park on the empty channel before anything is sent.
    ctx.run_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(tx.try_send_quiet(1));
    // A len() of 1 shows the quiet send queued its value though no receive took it.
    EXPECT_EQ(tx.len(), 1u);
    ctx.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(got.empty()) << "a quiet send woke the receiver";
    ASSERT_TRUE(tx.try_send(2));
    ctx.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(done);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, ParkedSendersAreServedInOrderAndNoneIsLost) {
    asio::io_context ctx;
    // Capacity 2 against three producers keeps most sends parked.
    auto [tx, rx] = make_channel<int>(2);
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 200;
    for (int p = 0; p < kProducers; ++p) {
        asio::co_spawn(
            ctx,
            [](Sender<int> s, int producer) -> asio::awaitable<void> {
                for (int i = 0; i < kPerProducer; ++i) {
                    // producer * 1000 + i carries both numbers; it decodes with / 1000 and % 1000
                    // because i stays below 1000.
                    auto sent = co_await s.send(producer * 1000 + i);
                    if (!sent) throw std::runtime_error("send failed");
                }
            }(tx, p),
            asio::detached);
    }
    { auto gone = std::move(tx); }

    std::vector<std::vector<int>> per_producer(kProducers);
    run_until_done(ctx, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto next = co_await rx.receive();
            if (!next) co_return;
            per_producer[*next / 1000].push_back(*next % 1000);
            // A slow receiver keeps the channel full, so senders park.
            if (*next % 7 == 0) co_await yield_a_while(2);
        }
    }());
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(per_producer[p].size(), static_cast<std::size_t>(kPerProducer))
            << "producer " << p;
        // Each producer's values arrive in the order sent, 0 through kPerProducer - 1.
        for (int i = 0; i < kPerProducer; ++i) EXPECT_EQ(per_producer[p][i], i);
    }
}

TEST(Channel, TrySendTellsFullFromClosed) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    auto full = tx.try_send(2);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), TrySendError::Full);
    EXPECT_EQ(rx.len(), 1u);
    EXPECT_EQ(rx.try_receive().value(), 1);
    EXPECT_EQ(rx.try_receive().error(), TryRecvError::Empty);
    { auto gone = std::move(rx); }
    auto closed = tx.try_send(3);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), TrySendError::Closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(to_error(closed.error()).to_string(), "sending on a closed channel");
}

TEST(Channel, ReceiverGoneFailsParkedAndNewSendsAndFreesQueue) {
    asio::io_context ctx;
    auto live = std::make_shared<int>(0);
    auto [tx, rx_init] = make_channel<Tracked>(1);
    // Held in a unique_ptr so the receiver can be destroyed mid-test with rx.reset().
    auto rx = std::make_unique<Receiver<Tracked>>(std::move(rx_init));
    ASSERT_TRUE(tx.try_send(Tracked(1, live)));

    std::optional<std::expected<void, SendError>> parked;
    test_support::spawn(
        ctx, [&]() -> asio::awaitable<void> { parked = co_await tx.send(Tracked(2, live)); },
        asio::detached);
    run_until_done(ctx, yield_a_while());
    ASSERT_FALSE(parked) << "the send should wait on a full channel";
    // Two are live: one queued and one held by the parked send.
    EXPECT_EQ(*live, 2);

    rx.reset();
    run_until_done(ctx, yield_a_while());
    ASSERT_TRUE(parked);
    EXPECT_EQ(*parked, std::unexpected(SendError::Closed));
    EXPECT_EQ(*live, 0) << "queued and parked messages are dropped with the receiver";

    // A send after the receiver is gone fails at once instead of parking.
    const auto after = run_until_done(ctx, tx.send(Tracked(3, live)));
    EXPECT_EQ(after, std::unexpected(SendError::Closed));
}

TEST(Channel, CancelledWaitsReportCancelledAndLoseNothingElse) {
    asio::io_context ctx;
    auto [tx, rx] = make_channel<int>(1);

    // A receive on an empty channel, cancelled.
    asio::cancellation_signal recv_cancel;
    std::optional<std::expected<int, RecvError>> received;
    test_support::spawn(
        ctx, [&]() -> asio::awaitable<void> { received = co_await rx.receive(); },
        asio::bind_cancellation_slot(recv_cancel.slot(), [](std::exception_ptr) {}));
    run_until_done(ctx, yield_a_while());
    ASSERT_FALSE(received);
    recv_cancel.emit(asio::cancellation_type::terminal);
    run_until_done(ctx, yield_a_while());
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, std::unexpected(RecvError::Cancelled));

    // A send parked on a full channel, cancelled: its message never arrives.
    ASSERT_TRUE(tx.try_send(1));
    asio::cancellation_signal send_cancel;
    std::optional<std::expected<void, SendError>> sent;
    test_support::spawn(
        ctx, [&]() -> asio::awaitable<void> { sent = co_await tx.send(2); },
        asio::bind_cancellation_slot(send_cancel.slot(), [](std::exception_ptr) {}));
    run_until_done(ctx, yield_a_while());
    ASSERT_FALSE(sent);
    send_cancel.emit(asio::cancellation_type::terminal);
    run_until_done(ctx, yield_a_while());
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, std::unexpected(SendError::Cancelled));

    // The cancelled send left only the first value queued, and the channel still works afterwards.
    EXPECT_EQ(rx.try_receive().value(), 1);
    ASSERT_TRUE(tx.try_send(3));
    EXPECT_EQ(rx.try_receive().value(), 3);
    EXPECT_EQ(rx.try_receive().error(), TryRecvError::Empty);
}

TEST(Channel, WaitersWaitingAtShutdownAreFreed) {
    // A receiver parked when its io_context goes away must not leak its
    // coroutine or keep the channel alive (the sanitizer build checks this).
    auto [tx, rx] = make_channel<int>(1);
    // The weak_ptr shows whether the coroutine frame, which holds owned, was destroyed.
    std::weak_ptr<int> probe;
    {
        asio::io_context ctx;
        auto owned = std::make_shared<int>(0);
        probe = owned;
        asio::co_spawn(
            ctx,
            [](Receiver<int> r, std::shared_ptr<int> keep) -> asio::awaitable<void> {
                (void)keep;
                co_await r.receive();
            }(std::move(rx), std::move(owned)),
            asio::detached);
        ctx.run_for(std::chrono::milliseconds(20));
        // While the context lives, the parked receive keeps its frame, and so owned, alive.
        EXPECT_FALSE(probe.expired());
    }
    // Destroying the io_context destroyed the parked coroutine, releasing owned and the receiver
    // it held.
    EXPECT_TRUE(probe.expired());
    // The receiver went with that frame, so the channel reports closed to the sender.
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, SendersOnAnotherThreadWakeTheReceiver) {
    asio::io_context producer_ctx;
    asio::io_context consumer_ctx;
    auto [tx, rx] = make_channel<int>(4);
    constexpr int kCount = 2000;
    for (int p = 0; p < 2; ++p) {
        asio::co_spawn(
            producer_ctx,
            [](Sender<int> s, int base) -> asio::awaitable<void> {
                for (int i = 0; i < kCount; ++i) {
                    // A failed send ends that producer early.
                    if (!co_await s.send(base + i)) co_return;
                }
            }(tx, p * kCount),
            asio::detached);
    }
    { auto gone = std::move(tx); }
    // The original tx was dropped above, so the channel closes once both producers finish on this
    // thread.
    std::thread producer([&] { producer_ctx.run(); });

    std::vector<int> got;
    run_until_done(consumer_ctx, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto next = co_await rx.receive();
            if (!next) co_return;
            got.push_back(*next);
        }
    }());
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * kCount));
    std::vector<int> last(2, -1);
    for (int v : got) {
        // Values base + i, with base p * kCount, decode to their producer by v / kCount.
        const int p = v / kCount;
        // Strictly increasing values per producer show that each sender's order survived the
        // cross-thread wakeups.
        EXPECT_GT(v, last[p]);
        last[p] = v;
    }
}

}  // namespace
}  // namespace tavro::async
