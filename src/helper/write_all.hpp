#pragma once
// Whole writes to a descriptor for the helper's own output (status lines,
// messages on stderr): stdio's buffering is not wanted where a line must
// leave in one piece before a possible _exit.

#include <string_view>

namespace tavro::helper {

// Writes all of `bytes`, retrying on EINTR and short writes; 0 or the errno.
int write_all(int fd, std::string_view bytes);

}  // namespace tavro::helper
