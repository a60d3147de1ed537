#pragma once
// Starting the helper process: the program at exactly the given path (no
// PATH search), the given arguments and the inherited environment; stdin
// is the read end of the liveness pipe, stdout a pipe to this process,
// stderr inherited. Every pipe end is close-on-exec, so no other child of
// the host inherits one. The child starts with an empty signal mask; the
// dispositions it inherits (an ignored SIGPIPE, in a Python host) are left
// as they are.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "supervisor/unique_fd.hpp"

namespace tavro::native {

struct SpawnedHelper {
    pid_t pid = -1;
    // The helper's stdout, for the status reader alone.
    UniqueFd stdout_read;
    // Held, never written, for the child's whole life: closing it is the
    // helper's "supervisor gone".
    UniqueFd liveness_write;
};

// The error is the system's text; a path or argument holding a NUL byte is
// refused rather than cut short.
Result<SpawnedHelper> spawn_helper(const std::string& path, const std::vector<std::string>& args);

}  // namespace tavro::native
