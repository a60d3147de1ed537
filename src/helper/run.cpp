/*
 * Runs one capture on the event loop. It starts the trace output, adopts the opened capture,
 * builds the decoder with its agent filter and schemas, wraps them in the Loop and installs the
 * stop triggers; then it writes `started`, runs the read loop, drains within the tail bound and
 * writes `stopped`. Any set-up step that fails returns through `failed`, which writes the terminal
 * line itself. Trace and Loop are also stored in `keep`, so they outlive the coroutine and a drain
 * left running past the bound.
 */
#include "helper/run.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "async/channel.hpp"
#include "async/deadline.hpp"
#include "async/select.hpp"
#include "base/duration_text.hpp"
#include "base/log.hpp"
#include "decode/event_prefix.hpp"
#include "helper/helper_sink.hpp"
#include "helper/status_writer.hpp"
#include "helper/trace_output.hpp"
#include "trace_grpc/agent_url.hpp"
#include "trace_grpc/publish_client.hpp"

namespace tavro::helper::run {

namespace {

// No error code: these failures come from the helper's own logic, not a system call.
helper_protocol::HelperError internal(std::string detail) {
    return helper_protocol::HelperError{helper_protocol::ErrorCategory::Internal, std::nullopt,
                                        std::move(detail)};
}

helper_protocol::Started started_line(const CaptureConfig& config,
                                      const capture::OpenedCapture& opened,
                                      const std::string& prefix) {
    helper_protocol::Started started = helper_protocol::Started::at_current_version();
    started.interface = config.interface;
    started.name = prefix;
    started.source = config.source;
    started.ifindex = opened.ifindex;
    started.link_type = opened.link_type;
    // Reports the snaplen the capture applies, not necessarily the configured number.
    started.snaplen = capture::effective_snaplen(config.snaplen);
    started.promiscuous = config.promiscuous;
    started.kernel_agent_filter = opened.kernel_agent_filter;
    return started;
}

// What the drain task leaves for the run: its outcome, or the exception
// that escaped it.
struct TailResult {
    // Exactly one of the two is set by the completion handler.
    std::optional<TailOutcome> outcome;
    std::exception_ptr error;
};

// Takes the shared pointers by value, so a drain that outlives drain_within_bound still holds the
// Loop and the Trace.
asio::awaitable<TailOutcome> drain_tail_task(std::shared_ptr<Loop> loop,
                                             std::shared_ptr<Trace> trace) {
    co_return co_await loop->drain_tail(*trace);
}

// Runs the final drain under the tail bound. When the bound fires first the
// drain is left where it stands (it keeps the Loop and the Trace alive) and
// nothing is returned.
asio::awaitable<std::optional<TailOutcome>> drain_within_bound(std::shared_ptr<Loop> loop,
                                                               std::shared_ptr<Trace> trace) {
    enum : std::size_t { kDoneBranch, kBoundBranch };
    const auto executor = co_await asio::this_coro::executor;
    async::Deadline bound(executor);
    bound.reset(std::chrono::steady_clock::now() + kTailBound);
    // One slot is enough: the completion handler sends a single result, and try_send never
    // suspends it.
    auto [done_tx, done_rx] = async::make_channel<TailResult>(1);
    asio::co_spawn(executor, drain_tail_task(loop, trace),
                   [done_tx = std::move(done_tx)](std::exception_ptr error, TailOutcome outcome) {
                       TailResult result;
                       if (error) {
                           result.error = error;
                       } else {
                           result.outcome = std::move(outcome);
                       }
                       (void)done_tx.try_send(std::move(result));
                   });
    auto won = co_await async::select(async::thread_random_source(),
                                      async::branch<kDoneBranch>(async::on_receive(done_rx)),
                                      async::branch<kBoundBranch>(async::on_deadline(bound)));
    // No winner, or the deadline first, both mean the bound fired.
    if (!won || won->index() == kBoundBranch) co_return std::nullopt;
    auto& received = std::get<kDoneBranch>(*won);
    // A channel that closed without a result is treated the same as the bound firing.
    if (!received) co_return std::nullopt;
    // An exception from the drain resurfaces here, in the run's own coroutine.
    if (received->error) std::rethrow_exception(received->error);
    co_return std::move(received->outcome);
}

// The read loop until a stop or a read error, then the bounded final drain
// and the terminal line.
asio::awaitable<Outcome> read_and_drain(std::shared_ptr<Loop> loop, std::shared_ptr<Trace> trace,
                                        StopTriggers triggers, const CaptureConfig& config,
                                        async::CancellationToken stop) {
    const auto executor = co_await asio::this_coro::executor;
    auto cell = std::make_shared<StopTriggerCell>();
    // The watch records the trigger that fired in `cell` and cancels `stop`, which ends the read
    // loop.
    spawn_stop_watch(std::move(triggers), stop, cell, executor);

    const auto period = config.stats_interval.saturated();
    async::Interval ticker(executor, period, async::MissedTicks::Burst);
    Outcome outcome = co_await loop->read_loop(ticker, *cell);

    const std::optional<TailOutcome> tail = co_await drain_within_bound(loop, trace);
    // The read loop's outcome stands only if the tail is confirmed.
    outcome = final_outcome(std::move(outcome), tail, *loop, config.agent_url, trace->refusal());
    status::emit(helper_protocol::StatusLine{stopped_line(outcome, loop->counters(), *cell)});
    co_return outcome;
}

}  // namespace

// Only the reason and error are set, so the line carries default counters.
Outcome failed(helper_protocol::StopReason reason, helper_protocol::HelperError error) {
    helper_protocol::Stopped stopped;
    stopped.reason = reason;
    status::emit(helper_protocol::StatusLine{std::move(stopped).with_error(error)});
    return Outcome{std::move(error), reason};
}

HelperResult<std::optional<decode::AgentFilter>> agent_filter(const CaptureConfig& config) {
    // No exclusion list means no filter, which is a success.
    if (config.exclude_agent_addrs.empty()) return std::optional<decode::AgentFilter>{};
    // An unset exclusion port is passed as 0.
    auto filter = decode::AgentFilter::from_addrs(config.exclude_agent_addrs,
                                                  config.exclude_agent_port.value_or(0));
    if (!filter) {
        return std::unexpected(internal(fmt::format(
            "the userspace agent filter refused an address list the CLI already accepted ({}); "
            "refusing to capture with only half the self-traffic exclusion in place",
            filter.error().message())));
    }
    return std::optional<decode::AgentFilter>(std::move(*filter));
}

std::vector<std::string> agent_dial_addresses(const CaptureConfig& config) {
    // Dial addresses apply only when the URL parses, names a host instead of an address, an
    // exclusion exists and its port equals the URL's. Example: a host-name URL at port 9000 with
    // two excluded addresses at 9000 gives both addresses as text; with the exclusion at 9001 it
    // gives none.
    const auto endpoint = trace_grpc::parse_agent_url(config.agent_url);
    if (!endpoint || endpoint->host_kind != trace_grpc::AgentEndpoint::HostKind::Name ||
        config.exclude_agent_addrs.empty() || config.exclude_agent_port != endpoint->port) {
        return {};
    }
    std::vector<std::string> out;
    out.reserve(config.exclude_agent_addrs.size());
    for (const auto& address : config.exclude_agent_addrs) {
        out.emplace_back(address.to_text().view());
    }
    return out;
}

Outcome final_outcome(Outcome outcome, const std::optional<TailOutcome>& tail, Loop& loop,
                      std::string_view agent_url,
                      const std::optional<trace_grpc::AgentRefusal>& refusal) {
    // Whatever became of the tail, rows no stream delivered reached no
    // consumer.
    loop.settle_agent_rows();
    // No tail means the bound fired: the drain is abandoned and the stop becomes ShutdownTimeout.
    if (!tail) {
        loop.set_tail_abandoned();
        return Outcome{internal(fmt::format(
                           "the trace pipeline did not finish within {}; giving up rather than "
                           "hanging. Rows still buffered when this fired are lost.",
                           duration_text(kTailBound))),
                       helper_protocol::StopReason::ShutdownTimeout};
    }
    switch (tail->kind) {
        case TailOutcome::Kind::Confirmed:
            return outcome;
        case TailOutcome::Kind::NeverConnected: {
            loop.set_tail_abandoned();
            // The decoder's emitted packet count, quoted so the message tells how much was lost.
            const auto emitted = loop.decoder().metrics()->snapshot().packets_emitted;
            // An agent that answered with errors is reported as refusing; its error category is
            // looked up by the AgentRefused reason's name.
            if (refusal) {
                // Reached, it answered every call with an error: no absence.
                return Outcome{
                    helper_protocol::HelperError{
                        helper_protocol::ErrorCategory::from_name(std::string(
                            helper_protocol::StopReason(helper_protocol::StopReason::AgentRefused)
                                .name())),
                        std::nullopt,
                        fmt::format("the agent at '{}' refused every publish call of this capture "
                                    "(last: {}), so all {} decoded packets reached no consumer. "
                                    "Check that it serves the trace Publish method and accepts "
                                    "this client",
                                    trace_grpc::redact_agent_url(agent_url), refusal->text(),
                                    emitted)},
                    helper_protocol::StopReason::AgentRefused};
            }
            // Without any reply the agent counts as unreachable for the whole capture.
            return Outcome{
                helper_protocol::HelperError{
                    helper_protocol::ErrorCategory::AgentUnreachable, std::nullopt,
                    fmt::format("'{}' was never reachable for the life of this capture, so all {} "
                                "decoded packets reached no consumer. Start an agent, or point the "
                                "capture at one with agent_url=",
                                trace_grpc::redact_agent_url(agent_url), emitted)},
                helper_protocol::StopReason::AgentUnreachable};
        }
        // Breaks to the shared handling below: the tail is abandoned and the stop reports
        // ShutdownTimeout with the tail's reason.
        case TailOutcome::Kind::Unconfirmed:
            break;
    }
    loop.set_tail_abandoned();
    return Outcome{
        internal(fmt::format(
            "the capture stopped cleanly but the trace tail was not confirmed delivered: "
            "{}. Rows the publisher still held are lost.",
            tail->reason)),
        helper_protocol::StopReason::ShutdownTimeout};
}

helper_protocol::Stopped stopped_line(const Outcome& outcome,
                                      const helper_protocol::Counters& counters,
                                      const StopTriggerCell& cell) {
    helper_protocol::Stopped stopped;
    stopped.reason = outcome.reason;
    stopped.counters = counters;
    // An error takes precedence over any trigger detail.
    if (outcome.error) return std::move(stopped).with_error(*outcome.error);
    // A SupervisorGone stop names which trigger fired, when one was recorded.
    if (outcome.reason == helper_protocol::StopReason::SupervisorGone &&
        cell.load() != StopTrigger::Unset) {
        return std::move(stopped).with_detail(std::string(trigger_text(cell.load())));
    }
    return stopped;
}

// GCC12-WORKAROUND: g++ 12 pairs this coroutine's frame deallocation with the wrong allocation
// function and warns (a false positive of its -Wmismatched-new-delete on
// asio's frame operators; the frame is allocated and freed by asio alone).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Outcome> run(CaptureConfig config, capture::OpenedCapture opened,
                             pid_t startup_ppid, std::shared_ptr<RunResources> keep) {
    const auto executor = co_await asio::this_coro::executor;

    // The rows gather in the loop, and a batch the loop flushed is written
    // at once; full buffers wait for it (Loop::kPublishGather).
    trace_grpc::TracePublishConfig publish;
    // Publisher flushes follow the Loop's own gather period.
    publish.flush_period = Loop::kPublishGather;
    // Nothing of the helper follows the agent's replies as they come: they
    // are taken when the next request is written, not in a wake-up each.
    publish.replies_wake = false;
    // Its default directives show INFO for the helper's own targets only.
    publish.moving_target = kOutputLogTarget;
    auto started_trace = co_await Trace::start(config.agent_url, config.source,
                                               agent_dial_addresses(config), publish);
    // Trace start failure is a sink error; nothing else has been built yet.
    if (!started_trace)
        co_return failed(helper_protocol::StopReason::SinkError,
                         internal(started_trace.error().to_string()));
    std::shared_ptr<Trace> trace = std::move(*started_trace);
    // Stored at once, so the trace outlives this coroutine on every later path.
    keep->trace = trace;

    auto adopted = capture::HelperCapture::adopt(opened, config, executor);
    // Adoption failure counts as an open error, reported before any packet is read.
    if (!adopted)
        co_return failed(helper_protocol::StopReason::OpenError, std::move(adopted.error()));

    decode::DecoderOptions options;
    options.prefix = config.name;
    options.stored_frame_bytes = config.stored_frame_bytes;
    options.log_frames = config.log_frames;
    // The stop token the sink's sends and the read loop watch; the stop
    // watch cancels it.
    async::CancellationToken stop;
    // On the heap: the decoder is large, and coroutine frames stay small.
    auto decoder =
        std::make_unique<Loop::Decoder>(std::move(options), HelperSink(trace->source(), stop));
    decoder->set_iface(config.interface);

    auto filter = agent_filter(config);
    if (!filter) co_return failed(helper_protocol::StopReason::Internal, std::move(filter.error()));
    decoder->set_agent_filter(std::move(*filter));

    // Schemas must be registered before any row is sent; failure is a sink error.
    Status registered = co_await decoder->register_schemas();
    if (!registered) {
        co_return failed(
            helper_protocol::StopReason::SinkError,
            internal(fmt::format("register the capture schemas: {}", registered.error())));
    }

    // The decoder's prefix is used both for the ledger's event name and the `started` line's name,
    // so both agree.
    const std::string prefix = decoder->prefix();
    auto agent_rows =
        trace->trace_namespace()->router()->ledger()->track(decode::pkt_event_name(prefix));
    // Moves the decoder out of its heap cell into the Loop, together with the adopted capture and
    // the same stop token the sink watches.
    auto loop = std::make_shared<Loop>(std::move(*decoder), config.interface, trace->source(),
                                       std::move(agent_rows), std::move(*adopted),
                                       dissect::LinkType::from_number(opened.link_type), stop);
    keep->loop = loop;

    // Triggers come after every other set-up step can fail, and before `started`. Once `started`
    // is written, the stop path already exists.
    auto triggers = install_stop_triggers(startup_ppid, executor);
    if (!triggers)
        co_return failed(helper_protocol::StopReason::Internal, std::move(triggers.error()));

    status::emit(helper_protocol::StatusLine{started_line(config, opened, prefix)});

    // Loop, trace and token move into the drain stage; `keep` still holds the Loop and the Trace.
    co_return co_await read_and_drain(std::move(loop), std::move(trace), std::move(*triggers),
                                      config, std::move(stop));
}
#pragma GCC diagnostic pop

}  // namespace tavro::helper::run
