#pragma once
// Test support: lo_flood sending paced UDP to 127.0.0.1 for a bounded time.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/child_process.hpp"

namespace tavro::helper::test_support {

// lo_flood sending to 127.0.0.1 at `rate` packets/s for at most `seconds`;
// killed on destruction unless waited for.
class Flood {
  public:
    Flood(int rate, double seconds) {
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        child_ =
            tavro::test_support::ChildProcess({TAVRO_LO_FLOOD_PATH, "--rate", std::to_string(rate),
                                               "--seconds", std::to_string(seconds)},
                                              {.out = devnull});
        if (devnull >= 0) ::close(devnull);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Until it has sent everything.
    void wait() { (void)child_.wait(); }

  private:
    tavro::test_support::ChildProcess child_;
};

}  // namespace tavro::helper::test_support
