#pragma once
// Text in quoted debug form for messages: quotes, backslashes and control
// characters escaped, so a name with odd bytes cannot garble a log line.

#include <string>
#include <string_view>

namespace tavro {

// Enclosed in double quotes; a byte that is not well-formed UTF-8 shows as
// \xNN so that the result is always valid UTF-8.
std::string quoted_debug(std::string_view text);

// One character enclosed in single quotes.
std::string quoted_debug(char32_t c);

}  // namespace tavro
