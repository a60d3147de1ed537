// A file byte source whose blocking read a signal interrupts: the interrupt
// check decides between ending the read and waiting on.

#include "capture_file/byte_source.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tavro::capture_file {
namespace {

using namespace std::chrono_literals;

// SIGUSR1 with a handler installed without SA_RESTART, as Python installs
// its own: a blocking read it lands in fails with EINTR.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

  private:
    struct sigaction previous_ {};
};

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (write >= 0) ::close(write);
    }
};

// Signals `target` every 20 ms until `stop` is set.
std::thread keep_signalling(pthread_t target, std::atomic<bool>& stop) {
    return std::thread([target, &stop] {
        while (!stop.load()) {
            std::this_thread::sleep_for(20ms);
            ::pthread_kill(target, SIGUSR1);
        }
    });
}

TEST(FileByteSource, AnInterruptedReadEndsWhenTheCheckSaysSo) {
    InterruptingSignal signal;
    Pipe pipe;  // a writer that never writes: the read waits
    int asked = 0;
    FileByteSource source(pipe.read, [&] { return ++asked >= 2; });
    std::atomic<bool> stop{false};
    std::thread signaller = keep_signalling(::pthread_self(), stop);
    std::array<std::uint8_t, 16> buffer{};
    auto read = source.read(buffer);
    stop = true;
    signaller.join();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), "interrupted");
    EXPECT_EQ(asked, 2);  // the first interruption was waited through
}

TEST(FileByteSource, WithoutACheckAnInterruptedReadWaitsOn) {
    InterruptingSignal signal;
    Pipe pipe;
    FileByteSource source(pipe.read);
    std::atomic<bool> stop{false};
    std::thread signaller = keep_signalling(::pthread_self(), stop);
    std::thread writer([&] {
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(::write(pipe.write, "abc", 3), 3);
    });
    std::array<std::uint8_t, 16> buffer{};
    auto read = source.read(buffer);
    stop = true;
    signaller.join();
    writer.join();
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, 3u);
}

}  // namespace
}  // namespace tavro::capture_file
