#pragma once
// URLs fit for logs and error texts: a user part (user name, password,
// token) never shows, nor does a query or fragment (?token=...).

#include <string>
#include <string_view>

namespace tavro {

// The URL with everything from the authority's start up to its last '@'
// replaced by "***", and everything after the first '?' or '#' (the query
// and fragment) too; all of it after the scheme when such a mark comes
// before the last '@'. Unchanged without '@', '?' and '#'.
std::string redact_url_user(std::string_view url);

}  // namespace tavro
