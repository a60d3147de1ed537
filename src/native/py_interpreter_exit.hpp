#pragma once
// Taking the GIL back safely while the interpreter exits.
//
// CPython 3.11 ends a thread that asks for the GIL after finalization began
// with pthread_exit. Its forced unwind aborts the process as soon as it
// meets a noexcept frame (a destructor) or a catch (...) that does not
// rethrow, and nanobind runs every binding inside one. So no thread may
// take the GIL back inside the extension once finalization can begin.
//
// The exit gate sees to that. A thread is counted while it runs extension
// code with the GIL (from taking it back until its binding call returns, or
// for the Python calls of a log delivery), and while it decodes without it:
// that work uses libraries whose state the process's exit handlers tear
// down, so it must not run on into them. At exit (an atexit hook, which
// runs before finalization) the gate closes and waits until no thread is
// counted; decoding work that checks for signals stops at its next check.
// A thread that asks for the GIL through the gate after that parks for
// good instead, as if the GIL never came back; the process ends around it,
// with the program's own exit status.

#include <Python.h>

namespace tavro::native {

namespace exit_gate {

// Counts the calling thread; false when the gate is closed, and then the
// caller must not take the GIL or run Python code. Answers true at once
// for a thread already counted.
bool enter() noexcept;
// Whether the calling thread is counted.
bool entered() noexcept;
// Whether the gate is closing (the interpreter exits).
bool closing() noexcept;
// For a thread that does not hold the GIL and wants it back: true when it
// may take it (it is counted then); false once the gate is closing, and
// then the thread is no longer counted and must park.
bool resume() noexcept;
// Uncounts the calling thread, if counted.
void leave() noexcept;
// Parks the calling thread for good.
[[noreturn]] void park() noexcept;
// Registers the atexit hook that closes the gate; once, at import.
void install();

}  // namespace exit_gate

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

// Takes the GIL, through the exit gate, on a thread that does not hold it,
// and gives it back with the object.
class GilAcquire {
  public:
    GilAcquire() noexcept;
    ~GilAcquire();
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

  private:
    PyGILState_STATE state_;
    bool was_entered_;
};

}  // namespace tavro::native
