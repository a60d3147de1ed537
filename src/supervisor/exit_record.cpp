/*
 * Records whether a child exited or was killed by a signal, and turns that into the short phrase
 * used in failure messages.
 */
#include "supervisor/exit_record.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

namespace tavro::supervisor {

ExitRecord ExitRecord::from_wait_status(int status) {
    ExitRecord r;
    if (WIFEXITED(status)) {
        r.exited = true;
        r.code = static_cast<std::uint8_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        r.signalled = true;
        r.signal = static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return r;
}

std::string ExitRecord::display() const {
    if (exited) return fmt::format("exited {}", code);
    if (signalled) return fmt::format("was killed by signal {}", signal);
    return "stopped for an unknown reason";
}

}  // namespace tavro::supervisor
