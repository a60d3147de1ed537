#pragma once
// Taking the GIL back safely while the interpreter exits.
//
// CPython 3.11 ends a thread that asks for the GIL after finalization began
// with pthread_exit. Its forced unwind aborts the process as soon as it
// meets a noexcept frame (a destructor) or a catch (...) that does not
// rethrow, and nanobind runs every binding inside one. So no thread but the
// exiting one may take the GIL back inside the extension once finalization
// can begin, and a call into Python code made from the extension's frames
// must stop such an unwind before it reaches them (`call_python`).
//
// The exit gate sees to the first. A thread is counted while it runs
// extension code with the GIL (from taking it back until its binding call
// returns, or for the Python calls of a log delivery), and while it decodes
// without it: that work uses libraries whose state the process's exit
// handlers tear down, so it must not run on into them. At exit the gate
// closes once every atexit handler ran (CPython 3.11 runs other threads
// until then: a thread that a handler hands work to decodes it to the end),
// and waits until no thread is counted; decoding work that checks for
// signals stops at its next check. Another thread that asks for the GIL through the gate after
// that parks for good instead, as if the GIL never came back; the process
// ends around it, with the program's own exit status. No thread parks with
// the GIL. The exiting thread itself (the one that closed the gate, and then
// runs the finalizers and __del__ methods) always passes: its calls run to
// the end, as before the exit.

#include <Python.h>
#include <cxxabi.h>

#include <utility>

namespace tavro::native {

namespace exit_gate {

// Counts the calling thread; false when the gate is closed (and the thread
// is not the exiting one), and then the caller must not take the GIL or run
// Python code. Answers true at once for a thread already counted, unless
// the exit stopped waiting for it.
bool enter() noexcept;
// Whether the calling thread is counted.
bool entered() noexcept;
// Whether the gate is closing (the interpreter exits).
bool closing() noexcept;
// Whether the gate closes against the calling thread: it is closing and
// the thread is not the exiting one.
bool closed_here() noexcept;
// For a thread that does not hold the GIL and wants it back: true when it
// may take it (it is counted then); false once the gate is closed against
// it, and then the thread is no longer counted and must park.
bool resume() noexcept;
// Uncounts the calling thread, if counted.
void leave() noexcept;
// Uncounts and parks the calling thread for good. Never with the GIL held.
[[noreturn]] void park() noexcept;
// Arranges for the gate to close after the atexit handlers; once, at import.
void install();

}  // namespace exit_gate

// Runs `call`, a call into Python code from the extension's frames (a
// logging handler, a function of the package), and returns its result. A
// thread the interpreter ends inside it during finalization parks here
// instead of unwinding on: past this frame lie frames that turn the unwind
// into an abort, and destructors that would drop references without the
// GIL. So `call` itself owns nothing with a destructor: raw C API calls.
template <typename Call>
auto call_python(Call&& call) -> decltype(std::forward<Call>(call)()) {
    try {
        return std::forward<Call>(call)();
    } catch (abi::__forced_unwind&) {
        exit_gate::park();
    }
}

// Releases the GIL for the life of the object (or until `reacquire`) and
// takes it back through the exit gate. The calling thread holds the GIL.
// With kHoldExit the thread stays counted while the GIL is released: for
// work the interpreter's exit must wait for (decoding), not for a wait that
// may last.
class GilRelease {
  public:
    struct HoldExit {};
    static constexpr HoldExit kHoldExit{};

    GilRelease() noexcept;
    explicit GilRelease(HoldExit) noexcept;
    ~GilRelease() { reacquire(); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

    void reacquire() noexcept;

  private:
    PyThreadState* state_;
};

// Holds the GIL for the life of the object. A thread that holds it already
// keeps it, whatever the gate says; any other takes it through the gate,
// and once the gate is closed against it gets nothing (`held` is false) and
// must do without Python.
class GilAcquire {
  public:
    GilAcquire() noexcept;
    ~GilAcquire();
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

    bool held() const { return held_; }

  private:
    PyGILState_STATE state_{};
    bool held_ = false;
    bool was_entered_;
};

}  // namespace tavro::native
