#pragma once
// Texts and checks around registering the decoder's events.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavro::decode {

// The context put over a failed add_event: the usual cause is a second
// registration of the same name on one source.
std::string duplicate_hint(std::string_view event_name);

// Checks the event name against the trace name rule before it reaches the
// sink, so that a name the prefix cleaning let through ('#', ',', too long)
// is reported as what it is, not under the duplicate hint.
Status check_event_name(std::string_view event_name);

}  // namespace tavro::decode
