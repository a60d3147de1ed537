#pragma once
// The capture run: the trace output, the adopted capture, the decoder with
// its events registered, the stop triggers and the `started` line; then the
// read loop until a stop or a read error; then one bounded final drain and
// the terminal `stopped` line. Runs on the helper's event loop.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode/agent_filter.hpp"
#include "helper/capture.hpp"
#include "helper/capture_config.hpp"
#include "helper/helper_result.hpp"
#include "helper/loop.hpp"
#include "helper/trace_output.hpp"
#include "helper_protocol/stop_bounds.hpp"
#include "trace_grpc/publish_client.hpp"

namespace tavro::helper::run {

// The whole final drain's bound.
inline constexpr std::chrono::seconds kTailBound = helper_protocol::kTailBound;

// The final drain's limits run one after another inside the tail bound: the
// capture drain (its deadline, plus the readiness wait of the pass under way
// when it passes), the handoff of the trace tail, and the wait for the
// publish task once the handoff is over.
static_assert(Loop::kCaptureDrainDeadline + Loop::kDrainReadinessWait + Loop::kHandoffDeadline +
                      Trace::kPublishTaskWait <
                  kTailBound,
              "the capture drain, the handoff and the publisher's stop fit inside the tail bound");

// Writes a `stopped` line for a failure before the read loop (zero
// counters) and returns its outcome.
Outcome failed(helper_protocol::StopReason reason, helper_protocol::HelperError error);

// The decoder's agent filter: none without an exclusion.
HelperResult<std::optional<decode::AgentFilter>> agent_filter(const CaptureConfig& config);

// The addresses the helper may dial for the agent: with an exclusion at the
// URL's port and a host name in the URL, the exclusion's addresses, so that
// no connection attempt of the helper's own reaches the capture; else none
// (the URL is dialled as it names the agent).
std::vector<std::string> agent_dial_addresses(const CaptureConfig& config);

// What the run hands back to start-up instead of tearing it down: after the
// terminal line the process leaves without running the trace pipeline's
// destructors (the gRPC channel's joins its threads, for seconds).
struct RunResources {
    std::shared_ptr<Trace> trace;
    std::shared_ptr<Loop> loop;
};

// The run, from set-up to the terminal `stopped` line.
asio::awaitable<Outcome> run(CaptureConfig config, capture::OpenedCapture opened,
                             pid_t startup_ppid, std::shared_ptr<RunResources> keep);

// What the fate of the tail makes of the stop.
struct TailVerdict {
    Outcome outcome;
    bool tail_abandoned = false;
};

// The one map from the tail's fate (none: the bound fired first) to the
// stop: a confirmed tail keeps the read loop's `outcome`; every other fate
// replaces it with its own reason and error and abandons the tail.
// `emitted` is the decoder's packet rows, which the texts of an agent that
// took nothing name.
TailVerdict tail_verdict(Outcome outcome, const std::optional<TailOutcome>& tail,
                         std::string_view agent_url, std::uint64_t emitted);

// tail_verdict for the run's loop, whose agent rows it settles first and
// whose `tail_abandoned` it sets by the verdict.
Outcome final_outcome(Outcome outcome, const std::optional<TailOutcome>& tail, Loop& loop,
                      std::string_view agent_url);

// The terminal line of a final outcome.
helper_protocol::Stopped stopped_line(const Outcome& outcome,
                                      const helper_protocol::Counters& counters,
                                      const StopTriggerCell& cell);

}  // namespace tavro::helper::run
