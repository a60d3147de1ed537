#pragma once
// URLs fit for logs and error texts: a user part (user name, password,
// token) never shows.

#include <string>
#include <string_view>

namespace tavro {

// The URL with everything from the authority's start up to its last '@'
// replaced by "***"; unchanged when no '@' follows the scheme.
std::string redact_url_user(std::string_view url);

}  // namespace tavro
