#include "native/py_interpreter_exit.hpp"

#include <nanobind/nanobind.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavro::native {

namespace nb = nanobind;

namespace exit_gate {

namespace {

// Sequentially consistent, so that a thread that counts itself and then
// reads `closing_flag` false is seen by the closing thread's wait.
std::atomic<int> counted_threads{0};
std::atomic<bool> closing_flag{false};
thread_local bool counted = false;

// A thread still counted this long after the gate closed runs Python code
// that waits on the exiting thread: exit goes on without it.
constexpr auto kCloseWait = std::chrono::seconds(5);

void close() {
    leave();
    closing_flag.store(true);
    if (counted_threads.load() == 0) return;
    // Counted threads need the GIL to finish their Python calls.
    PyThreadState* state = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (counted_threads.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(state);
}

}  // namespace

bool enter() noexcept {
    if (counted) return true;
    counted_threads.fetch_add(1);
    if (closing_flag.load()) {
        counted_threads.fetch_sub(1);
        return false;
    }
    counted = true;
    return true;
}

bool entered() noexcept {
    return counted;
}

bool closing() noexcept {
    return closing_flag.load();
}

bool resume() noexcept {
    if (!counted) return enter();
    if (!closing_flag.load()) return true;
    leave();
    return false;
}

void leave() noexcept {
    if (!counted) return;
    counted = false;
    counted_threads.fetch_sub(1);
}

void park() noexcept {
    for (;;) ::pause();
}

void install() {
    // A forked child has only the forking thread: the others' counts would
    // hold its exit up for nothing.
    static const bool at_fork =
        ::pthread_atfork(nullptr, nullptr, [] { counted_threads.store(counted ? 1 : 0); }) == 0;
    (void)at_fork;
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&close));
}

}  // namespace exit_gate

GilRelease::GilRelease() noexcept {
    exit_gate::leave();
    state_ = PyEval_SaveThread();
}

GilRelease::GilRelease(HoldExit) noexcept {
    // Counted from here: an exit that began already gets no more work.
    const bool held = exit_gate::enter();
    state_ = PyEval_SaveThread();
    if (!held) exit_gate::park();
}

void GilRelease::reacquire() noexcept {
    if (state_ == nullptr) return;
    if (!exit_gate::resume()) exit_gate::park();
    PyEval_RestoreThread(state_);
    state_ = nullptr;
}

GilAcquire::GilAcquire() noexcept : was_entered_(exit_gate::entered()) {
    if (!exit_gate::enter()) exit_gate::park();
    state_ = PyGILState_Ensure();
}

GilAcquire::~GilAcquire() {
    PyGILState_Release(state_);
    if (!was_entered_) exit_gate::leave();
}

}  // namespace tavro::native
