#pragma once
// Starting the helper process: the program at exactly the given path (no
// PATH search), the given arguments and the inherited environment; stdin
// is the read end of the liveness pipe, stdout a pipe to this process,
// stderr inherited. Every pipe end is close-on-exec, so no other child of
// the host inherits one. The child starts with SIGINT and SIGTERM blocked
// (the helper unblocks them once it handles them) and every other signal
// unblocked; the dispositions it inherits (an ignored SIGPIPE, in a Python
// host) are left as they are. It leads a process group of its own, so a
// signal meant for the host's group (a terminal's Ctrl-C) does not stop it.
//
// An agent URL that holds a secret (a user part, a query, a fragment) does
// not go on the helper's command line, which every local user can read: it
// goes in the helper's environment instead.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "supervisor/unique_fd.hpp"

namespace tavro::supervisor {

struct SpawnedHelper {
    pid_t pid = -1;
    // The helper's stdout, for the status reader alone.
    UniqueFd stdout_read;
    // Held, never written, for the child's whole life: closing it is the
    // helper's "supervisor gone".
    UniqueFd liveness_write;
};

struct HelperCommand {
    std::vector<std::string> args;
    // NAME=VALUE entries.
    std::vector<std::string> environment;
};

// The arguments and environment the helper gets: an --agent-url whose URL
// holds a secret moves from `args` into the environment; the host's own
// entry of that name is dropped.
HelperCommand secret_free_command(std::vector<std::string> args,
                                  const std::vector<std::string>& environment);

// Why the kernel refuses to run the program at `path` for this process,
// when it is a program with file capabilities whose effective flag is set
// and some of which this process's bounding set lacks: such an exec fails
// with EPERM however the file's mode reads. None for any other program.
std::optional<std::string> exec_refusal_cause(const std::string& path);

// The same, from the file's capabilities (permitted set, effective flag)
// and this process's bounding set.
std::optional<std::string> exec_refusal_cause(std::uint64_t file_permitted, bool file_effective,
                                              std::uint64_t bounding);

// The error is the system's text; a path or argument holding a NUL byte is
// refused rather than cut short.
Result<SpawnedHelper> spawn_helper(const std::string& path, const std::vector<std::string>& args);

}  // namespace tavro::supervisor
