/*
 * Builds the hint text for a failed event registration and checks a name against the trace event
 * name rule, putting a "register event" context naming it over any failure.
 */
#include "decode/event_registration.hpp"

#include <fmt/format.h>

#include "trace/trace_name.hpp"

namespace tavro::decode {

std::string duplicate_hint(std::string_view event_name) {
    return fmt::format(
        "add_event('{0}') — event registration is strict-create, so this fails if '{0}' is already "
        "registered on "
        "this source. Two captures sharing one source need distinct names; a capture restarted "
        "in-process needs a "
        "fresh source.",
        event_name);
}

Status check_event_name(std::string_view event_name) {
    return with_context(trace::check_trace_name(trace::NameKind::Event, event_name),
                        fmt::format("register event '{}'", event_name));
}

}  // namespace tavro::decode
