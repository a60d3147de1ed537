// tavro-packet-helper: captures on one interface and streams rows to the agent.

#include <sys/prctl.h>

#include "helper/startup.hpp"

namespace {

// Non-dumpable before any code of a library runs: a process that gains its
// capabilities at exec (the granted copy) is made so by the kernel, but one
// started by a parent that already holds them (a service, setpriv) is not,
// and then any process of the same user could attach to it or take its
// capture socket (ptrace, pidfd_getfd) once the capture is open. The
// executable's pre-initialisers run before every shared library's
// constructors.
void make_non_dumpable(int, char**, char**) {
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

[[gnu::used,
  gnu::section(".preinit_array")]] void (*const kMakeNonDumpable)(int, char**,
                                                                  char**) = &make_non_dumpable;

}  // namespace

int main(int argc, char** argv) {
    return tavro::helper::run_helper(argc, argv);
}
