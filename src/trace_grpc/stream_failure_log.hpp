#pragma once
// The WARNs of publish streams that failed after the agent answered them:
// one per kind of failure (its error text) at most every few seconds, each
// with the rows counted lost since the last WARN of its kind, so that losses
// show at the default log level without a line per retry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::trace_grpc {

class StreamFailureLog {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kGap{5};
    // Few kinds: the oldest is forgotten once this many are held.
    static constexpr std::size_t kMaxKinds = 8;

    // A failure of `text` that lost `rows` tracked rows, at `now`: the WARN
    // text when one is due, else empty (the failure is summed into the next).
    std::string record(std::string text, std::uint64_t rows, Clock::time_point now);

    // Whether a failure of `text` is held (recorded, and not yet forgotten).
    bool holds(std::string_view text) const;

  private:
    struct Kind {
        std::string text;
        Clock::time_point logged;
        // Since the last WARN of this kind.
        std::uint64_t failures = 0;
        std::uint64_t rows = 0;
    };
    std::vector<Kind> kinds_;
};

}  // namespace tavro::trace_grpc
