#pragma once
// Test support: lo_flood sending paced UDP to 127.0.0.1 for a bounded time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/child_process.hpp"

namespace tavro::helper::test_support {

// lo_flood sending to 127.0.0.1 at `rate` packets/s for at most `seconds`;
// killed on destruction unless waited for.
class Flood {
  public:
    Flood(int rate, double seconds)
        : end_(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds))) {
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        child_ =
            tavro::test_support::ChildProcess({TAVRO_LO_FLOOD_PATH, "--rate", std::to_string(rate),
                                               "--seconds", std::to_string(seconds)},
                                              {.out = devnull});
        if (devnull >= 0) ::close(devnull);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Until it has sent everything. Bounded, so that a flood that never
    // ends fails the test that waits for it instead of hanging it.
    void wait() {
        if (child_.wait_exit(end_ + kLate - std::chrono::steady_clock::now())) return;
        ADD_FAILURE() << "lo_flood still ran " << kLate.count() << " s past its end; killed";
        child_.signal(SIGKILL);
        (void)child_.wait();
    }

  private:
    static constexpr std::chrono::seconds kLate{30};
    std::chrono::steady_clock::time_point end_;
    tavro::test_support::ChildProcess child_;
};

}  // namespace tavro::helper::test_support
