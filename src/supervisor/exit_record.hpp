#pragma once
// How a helper child ended, as far as the supervisor knows.

#include <cstdint>
#include <string>

namespace tavro::supervisor {

struct ExitRecord {
    // Ended by exit(); `code` holds the exit code.
    bool exited = false;
    std::uint8_t code = 0;
    // Ended by a signal; `signal` holds its number.
    bool signalled = false;
    std::uint32_t signal = 0;
    // Neither flag: the end is unknown (the wait failed, or a reaper thread
    // took the child).

    // From a waitpid() status.
    static ExitRecord from_wait_status(int status);

    // "exited 3", "was killed by signal 9" or "stopped for an unknown reason".
    std::string display() const;

    friend bool operator==(const ExitRecord&, const ExitRecord&) = default;
};

}  // namespace tavro::supervisor
