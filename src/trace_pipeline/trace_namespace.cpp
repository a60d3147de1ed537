/*
 * Runs a namespace's background flushing and its final drain. A detached flush task wakes on an
 * interval and flushes every live source concurrently. drain does the same once, then asks the
 * router to forward its queue and end. Sources are kept in eight mutex-guarded shards keyed by
 * segment id and held only by weak pointers, so dead entries are reaped whenever live_sources
 * walks them. finish_drain logs the outcome and empties the registry whether or not the router
 * acknowledged.
 */
#include "trace_pipeline/trace_namespace.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "async/interval.hpp"
#include "async/join_all.hpp"
#include "async/select.hpp"
#include "base/log.hpp"
#include "trace_pipeline/trace_source.hpp"

namespace tavro::trace_pipeline {

namespace {

constexpr std::string_view kTarget = "tavro_trace::namespace";

// Wraps the member call in a coroutine whose frame owns the source, which keeps the source alive
// while join_all runs the flush.
asio::awaitable<Status> flush_source(std::shared_ptr<TraceSource> source) {
    co_return co_await source->flush();
}

// Flushes every source concurrently and waits for all of them.
asio::awaitable<std::vector<Status>> flush_all(
    const std::vector<std::shared_ptr<TraceSource>>& sources) {
    std::vector<asio::awaitable<Status>> flushes;
    flushes.reserve(sources.size());
    for (const auto& s : sources) flushes.push_back(flush_source(s));
    // Callers pair results[i] with sources[i], so the results are taken to follow the order of the
    // input.
    co_return co_await async::join_all(std::move(flushes));
}

// Flushes the live sources every period until the token is cancelled or
// the namespace is gone. Holds the namespace only while flushing.
asio::awaitable<void> flush_task(std::weak_ptr<TraceNamespace> weak, async::CancellationToken token,
                                 std::chrono::milliseconds period) {
    async::Interval interval(co_await asio::this_coro::executor, period, async::MissedTicks::Skip);
    const async::RandomSource random = async::thread_random_source();
    enum Branch : std::size_t { kCancel, kTick };
    for (;;) {
        auto won = co_await async::select(random, async::branch<kCancel>(async::on_cancel(token)),
                                          async::branch<kTick>(async::on_tick(interval)));
        // A failed select or a cancel ends the task; a tick falls through to one round of flushes.
        if (!won || won->index() == kCancel) co_return;
        // The weak pointer is locked once per tick and released at the end of each iteration, so
        // the task never keeps the namespace alive between flushes.
        auto ns = weak.lock();
        if (!ns) co_return;
        auto sources = ns->live_sources();
        const auto results = co_await flush_all(sources);
        // Failures are only logged, and the next tick flushes every live source again.
        for (std::size_t i = 0; i < sources.size(); ++i) report_flush(*sources[i], results[i]);
    }
}

}  // namespace

TraceNamespace::TraceNamespace(Private, std::string name, std::shared_ptr<TraceRouter> router,
                               async::CancellationToken token)
    : name_(std::move(name)), router_(std::move(router)), token_(std::move(token)) {}

std::shared_ptr<TraceNamespace> TraceNamespace::create(
    std::string name, async::CancellationToken token, const asio::any_io_executor& executor,
    std::optional<std::chrono::milliseconds> flush_period) {
    // The router task is spawned before the namespace exists and shares its token, so one cancel
    // stops the router and the flush task.
    auto [router, task] = TraceRouter::create(token);
    asio::co_spawn(executor, std::move(task), asio::detached);
    auto ns =
        std::make_shared<TraceNamespace>(Private{}, std::move(name), std::move(router), token);
    // ns converts to the weak_ptr parameter, so the flush task alone cannot keep the namespace
    // alive.
    if (flush_period)
        asio::co_spawn(executor, flush_task(ns, std::move(token), *flush_period), asio::detached);
    return ns;
}

// Example: a last byte of 29 selects shard 29 % 8 = 5.
TraceNamespace::Shard& TraceNamespace::shard_for(const trace::Uuid& id) {
    // The last bytes of a v7 id are random.
    return shards_[id.bytes().back() % kShards];
}

void TraceNamespace::register_source(const std::shared_ptr<TraceSource>& source) {
    auto& shard = shard_for(source->segment_id());
    std::lock_guard lock(shard.mutex);
    // A second source with the same segment id replaces the first entry, and the older source then
    // drops out of flushes and the drain.
    shard.sources.insert_or_assign(source->segment_id(), source);
}

std::vector<std::shared_ptr<TraceSource>> TraceNamespace::live_sources() {
    std::vector<std::shared_ptr<TraceSource>> live;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (auto it = shard.sources.begin(); it != shard.sources.end();) {
            // lock() fails once the source's last owner has let it go; erase then returns the next
            // iterator, so the walk continues in place.
            if (auto source = it->second.lock()) {
                live.push_back(std::move(source));
                ++it;
            } else {
                TAVRO_LOG_DEBUG(kTarget, "reaped a source dropped since the last flush",
                                log::field("source_id", it->first));
                it = shard.sources.erase(it);
            }
        }
    }
    return live;
}

asio::awaitable<TraceNamespace::DrainOutcome> TraceNamespace::drain() {
    // Keeps the namespace alive across the suspensions below, even if every other owner drops it
    // meanwhile.
    const auto self = shared_from_this();
    std::size_t failed = 0;
    {
        // Scoped so that the sources and their results are released before waiting on the router.
        auto sources = live_sources();
        const auto results = co_await flush_all(sources);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (report_flush(*sources[i], results[i])) ++failed;
        }
    }
    // Sent only after every flush has finished, so the router's drain covers what those flushes
    // sent.
    auto drained = co_await router_->request_drain();
    co_return finish_drain(
        failed, drained ? std::nullopt : std::optional<Error>(std::move(drained.error())));
}

TraceNamespace::DrainOutcome TraceNamespace::finish_drain(std::size_t sources_failed,
                                                          std::optional<Error> drain_error) {
    if (sources_failed > 0) {
        TAVRO_LOG_WARN(kTarget,
                       "buffered rows did not reach the router; per-source detail at debug",
                       log::field("sources_failed", sources_failed));
    }
    // Cleared even when the drain failed, so live_sources returns nothing until sources register
    // again.
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        shard.sources.clear();
    }
    if (drain_error) {
        TAVRO_LOG_DEBUG(kTarget, fmt::format("Drain failed (router may already be shut down): {}",
                                             *drain_error));
        // A failed drain becomes a flag logged at debug only, because the router may already have
        // ended.
        return DrainOutcome{sources_failed, true};
    }
    return DrainOutcome{sources_failed, false};
}

bool report_flush(const TraceSource& source, const Status& result) {
    if (result) return false;
    TAVRO_LOG_DEBUG(
        kTarget,
        fmt::format("flush failed; buffered rows did not reach the router: {}", result.error()),
        log::field("source_id", source.segment_id()), log::field("source", source.name()));
    return true;
}

}  // namespace tavro::trace_pipeline
