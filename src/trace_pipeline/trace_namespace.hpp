#pragma once
// The sources of one producer around one router. The namespace owns the
// router and runs its task, keeps a registry of the live sources without
// keeping them alive, flushes them every 500 ms so that idle buffers still
// reach the router, and offers the orderly end of a run: flush every
// source, have the router forward everything it holds, report what failed.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/cancellation_token.hpp"
#include "base/error.hpp"
#include "trace/uuid.hpp"
#include "trace_pipeline/trace_router.hpp"

namespace tavro::trace_pipeline {

class TraceSource;

class TraceNamespace : public std::enable_shared_from_this<TraceNamespace> {
  public:
    static constexpr std::chrono::milliseconds kFlushPeriod{500};

    // Builds the router and spawns its task and the flush task on
    // `executor`, both detached. Cancelling `token` stops both (the router
    // forwards what is queued first). Without a `flush_period` there is no
    // flush task: a producer that flushes its sources itself spares the
    // wake-ups.
    static std::shared_ptr<TraceNamespace> create(
        std::string name, async::CancellationToken token, const asio::any_io_executor& executor,
        std::optional<std::chrono::milliseconds> flush_period = kFlushPeriod);

    const std::string& name() const { return name_; }
    const std::shared_ptr<TraceRouter>& router() const { return router_; }
    const async::CancellationToken& token() const { return token_; }

    // Registers a source under its segment id (replacing an entry there).
    void register_source(const std::shared_ptr<TraceSource>& source);

    // The sources still alive, in no particular order; entries of dropped
    // sources are removed on the way.
    std::vector<std::shared_ptr<TraceSource>> live_sources();

    struct DrainOutcome {
        std::size_t sources_failed = 0;
        bool drain_failed = false;
        friend bool operator==(const DrainOutcome&, const DrainOutcome&) = default;
    };

    // The final drain: flush every live source (all of them, concurrently),
    // then have the router forward every message queued so far to every
    // sink, drop its sinks and end. A router that is already gone is
    // reported by `drain_failed`, not as an error.
    asio::awaitable<DrainOutcome> drain();

    // Logs the outcome of a drain and empties the registry.
    DrainOutcome finish_drain(std::size_t sources_failed, std::optional<Error> drain_error);

    struct Private {};
    TraceNamespace(Private, std::string name, std::shared_ptr<TraceRouter> router,
                   async::CancellationToken token);

  private:
    static constexpr std::size_t kShards = 8;
    struct Shard {
        std::mutex mutex;
        std::map<trace::Uuid, std::weak_ptr<TraceSource>> sources;
    };
    Shard& shard_for(const trace::Uuid& id);

    const std::string name_;
    const std::shared_ptr<TraceRouter> router_;
    const async::CancellationToken token_;
    std::array<Shard, kShards> shards_;
};

// Whether a source's flush failed; a failure is logged at DEBUG with the
// source's id and name.
bool report_flush(const TraceSource& source, const Status& result);

}  // namespace tavro::trace_pipeline
