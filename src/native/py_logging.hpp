#pragma once
// The extension's log events reach Python's `logging`, under loggers named
// after their targets ("tavro_packet::supervisor" logs to
// "tavro_packet.supervisor"). Which events are made at all is decided in
// C++, by the TAVRO_PACKET_LOG directives (default "info"), with no Python
// call; what is shown is then the host's logging configuration.
//
// An event is queued, whatever thread makes it and whatever locks that
// thread holds, and handed to Python only where no lock of the extension
// is held: at the end of the binding calls that log, and by a pending call
// the interpreter runs on its main thread. Once the interpreter begins to
// shut down (or the queue is full) events are dropped. One thread delivers
// at a time, so events reach Python once and in the order they were made;
// each record names the thread that made the event. A forked child drops
// the events its parent had queued.

#include <nanobind/nanobind.h>

#include "native/py_interpreter_exit.hpp"

namespace tavro::native {

namespace nb = nanobind;

// Installs the sink; once, at import, with the GIL held.
void install_python_logging();

// Hands the queued events to Python's logging; with the GIL held and no
// lock of the extension. A Python error already set is kept.
void deliver_logs() noexcept;

// Remembers the calling Python thread's threading name, once per thread,
// for the events it makes: by the time they are delivered the thread may
// have ended, and its ident may belong to another. With the GIL held.
void remember_python_thread_name() noexcept;

// Delivers the queued events when the binding call that may have made them
// ends, however it ends, and then leaves the exit gate (the call runs no
// more extension code); declared first, so that it ends with the GIL held.
struct DeliverLogsOnExit {
    DeliverLogsOnExit() { remember_python_thread_name(); }
    DeliverLogsOnExit(const DeliverLogsOnExit&) = delete;
    DeliverLogsOnExit& operator=(const DeliverLogsOnExit&) = delete;
    ~DeliverLogsOnExit() {
        deliver_logs();
        exit_gate::leave();
    }
};

}  // namespace tavro::native
