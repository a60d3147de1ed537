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
// The thread that closed the gate: the one the interpreter exits on.
thread_local bool exiting_thread = false;
// Set when the exit stopped waiting for counted threads: from then on they
// may not take the GIL either (finalization may have begun).
std::atomic<bool> waited_out{false};
// Whether other Python threads ran when this process last forked.
std::atomic<bool> threads_at_fork{false};

// A thread still counted this long after the gate closed runs Python code
// that waits on the exiting thread: exit goes on without it.
constexpr auto kCloseWait = std::chrono::seconds(5);

// Whether Python threads other than the calling one are alive (daemon
// threads at exit, a foreign thread that entered Python); with the GIL.
bool other_python_threads() {
    try {
        return nb::cast<int>(nb::module_::import_("threading").attr("active_count")()) > 1;
    } catch (const nb::python_error&) {
        return false;
    }
}

// nanobind reports, at exit, the instances still alive as leaked. Those
// that threads the interpreter abandons hold (daemon threads at exit, the
// threads a fork left behind) are no counting fault: no report then.
void quiet_leak_report() noexcept {
    nb::set_leak_warnings(false);
}

void close() {
    exiting_thread = true;
    leave();
    closing_flag.store(true);
    if (other_python_threads()) quiet_leak_report();
    if (counted_threads.load() == 0) return;
    // Counted threads need the GIL to finish their Python calls.
    PyThreadState* state = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (counted_threads.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (counted_threads.load() != 0) waited_out.store(true);
    PyEval_RestoreThread(state);
}

void before_fork() {
    threads_at_fork.store(other_python_threads());
}

void in_forked_child() {
    // A forked child has only the forking thread: the others' counts would
    // hold its exit up for nothing.
    counted_threads.store(counted ? 1 : 0);
    if (threads_at_fork.load()) quiet_leak_report();
}

}  // namespace

bool enter() noexcept {
    if (counted) return !(waited_out.load() && !exiting_thread);
    counted_threads.fetch_add(1);
    if (closing_flag.load() && !exiting_thread) {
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

bool closed_here() noexcept {
    return closing_flag.load() && !exiting_thread;
}

bool resume() noexcept {
    if (!counted) return enter();
    if (!closed_here()) return true;
    leave();
    return false;
}

void leave() noexcept {
    if (!counted) return;
    counted = false;
    counted_threads.fetch_sub(1);
}

void park() noexcept {
    // For good: the close need not wait for it.
    leave();
    for (;;) ::pause();
}

namespace {

// The gate closes once every atexit handler ran, as CPython 3.11 stops
// running other threads right after them. No hook runs there, but the atexit
// module drops the arguments of its callbacks then: the gate's hook is
// registered with one argument, this capsule, whose destructor closes it.
constexpr const char* kSentinelName = "tavro_packet._native.exit_gate";
int sentinel_target = 0;

void arm();

int rearm(void*) {
    try {
        arm();
    } catch (const std::exception&) {
        PyErr_Clear();  // the gate then closes at no atexit time; late calls still pass
    }
    return 0;
}

// Whether the interpreter's exit is under way: threading's shutdown ran,
// which precedes the atexit handlers. Else the callbacks were dropped by
// hand (atexit._clear(), atexit._run_exitfuncs()).
bool exit_under_way() {
    try {
        nb::object threading = nb::module_::import_("threading");
        return !nb::hasattr(threading, "_SHUTTING_DOWN") ||
               nb::cast<bool>(threading.attr("_SHUTTING_DOWN"));
    } catch (const nb::python_error&) {
        return true;
    }
}

void sentinel_released(PyObject*) {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    if (exit_under_way()) {
        close();
    } else {
        // Not from inside the atexit module's cleanup, which would drop the
        // new one at once.
        Py_AddPendingCall(&rearm, nullptr);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

void arm() {
    nb::object sentinel =
        nb::steal(PyCapsule_New(&sentinel_target, kSentinelName, &sentinel_released));
    if (!sentinel.is_valid()) throw nb::python_error();
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([](nb::handle) {}), sentinel);
}

}  // namespace

void install() {
    static const bool at_fork = ::pthread_atfork(nullptr, nullptr, &in_forked_child) == 0;
    (void)at_fork;
    nb::module_::import_("os").attr("register_at_fork")(nb::arg("before") =
                                                            nb::cpp_function(&before_fork));
    arm();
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
    // A thread that holds the GIL already runs Python code anyway: parking
    // it would hold up every other thread, the exiting one included.
    const bool gil = PyGILState_Check() != 0;
    if (!exit_gate::enter() && !gil) return;
    state_ = PyGILState_Ensure();
    held_ = true;
}

GilAcquire::~GilAcquire() {
    if (!held_) return;
    PyGILState_Release(state_);
    if (!was_entered_) exit_gate::leave();
}

}  // namespace tavro::native
