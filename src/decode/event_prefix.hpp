#pragma once
// Event names of a capture: a user-given prefix cleaned into something the
// trace name rule is likely to accept, then "{prefix}/packets" and
// "{prefix}/stats".

#include <string>
#include <string_view>

namespace tavro::decode {

// Trims Unicode whitespace, folds each run of TAB, LF, CR, space, '.', '/',
// ':' and '@' (and an '_' already written before it) into one '_', trims '_'
// at both ends, and gives "capture" for an empty result. Other characters,
// including other whitespace inside the text, pass unchanged, so the result
// can still break the name rule: registration reports that.
std::string sanitize_event_prefix(std::string_view text);

// "{prefix}/packets".
std::string pkt_event_name(std::string_view prefix);
// "{prefix}/stats".
std::string pkt_stats_event_name(std::string_view prefix);

}  // namespace tavro::decode
