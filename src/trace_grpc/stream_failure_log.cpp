/*
 * Rate-limits failure WARNs by error text. The first failure of an unheld kind returns a line at
 * once. Later ones add to that kind's counters until kGap has passed since its last line; then one
 * line reports them together and the counters start over. At most kMaxKinds kinds are held.
 */
#include "trace_grpc/stream_failure_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/duration_text.hpp"

namespace tavro::trace_grpc {

std::string StreamFailureLog::record(std::string text, std::uint64_t rows, Clock::time_point now) {
    auto kind =
        std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.text == text; });
    if (kind == kinds_.end()) {
        // Kinds stay in the order they were first seen, so the one dropped is the earliest added,
        // even if it logged recently; its next failure then logs at once.
        if (kinds_.size() == kMaxKinds) kinds_.erase(kinds_.begin());
        std::string line = fmt::format(
            "the publish stream to the agent failed ({}); {} packet rows it carried are counted "
            "lost (packets_dropped_agent)",
            text, rows);
        kinds_.push_back(Kind{std::move(text), now, 0, 0});
        return line;
    }
    ++kind->failures;
    kind->rows += rows;
    // Example: failures at 0s, 2s and 6s. The one at 2s returns empty; the one at 6s returns "2
    // more times in 6s" with the rows of both.
    if (now - kind->logged < kGap) return {};
    std::string line = fmt::format(
        "the publish stream to the agent failed {} more time{} in {} ({}); {} packet rows they "
        "carried are counted lost (packets_dropped_agent)",
        kind->failures, kind->failures == 1 ? "" : "s",
        duration_text(std::chrono::duration_cast<std::chrono::milliseconds>(now - kind->logged)),
        kind->text, kind->rows);
    kind->logged = now;
    kind->failures = 0;
    kind->rows = 0;
    return line;
}

bool StreamFailureLog::holds(std::string_view text) const {
    return std::any_of(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.text == text; });
}

}  // namespace tavro::trace_grpc
