#pragma once
// The two bounds of a stop that the two sides of the process boundary plan
// around: the helper ends its final drain within the tail bound and then
// writes its terminal line; the supervisor waits the stop budget (SIGTERM
// to reaped) before it kills. The helper's own limits inside the tail bound
// are checked where they are defined (helper/run.hpp).

#include <chrono>

namespace tavro::helper_protocol {

// The helper's whole final drain: capture drain, last stats row, trace tail.
inline constexpr std::chrono::seconds kTailBound{2};
// The supervisor's stop, from SIGTERM to the helper reaped.
inline constexpr std::chrono::seconds kStopBudget{3};

// The terminal line, the exit and the reap follow the tail bound; a second
// is their margin on a loaded machine.
static_assert(kTailBound + std::chrono::seconds(1) <= kStopBudget,
              "the helper's tail bound fits inside the supervisor's stop budget with a margin");

}  // namespace tavro::helper_protocol
