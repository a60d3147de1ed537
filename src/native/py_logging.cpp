#include "native/py_logging.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "helper_protocol/log_targets.hpp"
#include "native/py_interpreter_exit.hpp"

namespace tavro::native {

namespace {

constexpr const char* kLogEnv = "TAVRO_PACKET_LOG";
constexpr std::string_view kDefaultDirectives = "info";
// Events waiting for Python; past this they are counted and dropped.
constexpr std::size_t kMaxQueued = 4096;

struct Queued {
    int level;  // Python's levelno
    std::string logger;
    std::string message;
    // The thread that made the event: threading.get_ident()'s value, and
    // the system's name for it (Python's own name is looked up at delivery).
    unsigned long thread = 0;
    std::string thread_name;
    // Its threading name, when it entered the extension as a Python thread.
    std::string python_thread_name;
};

thread_local bool t_python_thread_named = false;
thread_local std::string t_python_thread_name;

Queued made_here(int level, std::string logger, std::string message) {
    Queued event{level, std::move(logger), std::move(message), 0, {}, {}};
    const pthread_t self = ::pthread_self();
    event.thread = static_cast<unsigned long>(self);
    char name[16] = {};
    if (::pthread_getname_np(self, name, sizeof name) == 0) event.thread_name = name;
    event.python_thread_name = t_python_thread_name;
    return event;
}

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Trace:
            return 5;
        case log::Level::Debug:
            return 10;
        case log::Level::Info:
            return 20;
        case log::Level::Warn:
            return 30;
        case log::Level::Error:
            return 40;
    }
    return 40;
}

// "a::b" names the Python logger "a.b".
std::string logger_name(std::string_view target) {
    std::string name;
    name.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target.substr(i, 2) == "::") {
            name.push_back('.');
            ++i;
        } else {
            name.push_back(target[i]);
        }
    }
    return name;
}

int deliver_pending_call(void*);

// Never freed: threads of the extension may log until the process ends.
struct Queue {
    std::mutex mutex;
    std::deque<Queued> events;
    std::size_t dropped = 0;
    bool scheduled = false;   // a pending call will deliver
    bool delivering = false;  // a thread is handing events to Python
    // Counts forks: a delivery that finds it changed runs in a child and
    // hands over none of the parent's events it still holds.
    std::atomic<unsigned> forks{0};
    bool alive = true;  // false from the interpreter's shutdown on

    void push(Queued event) {
        std::lock_guard lock(mutex);
        if (!alive) return;
        if (events.size() >= kMaxQueued) {
            ++dropped;
            return;
        }
        events.push_back(std::move(event));
        // Needs neither the GIL nor a thread state; `alive` keeps it to
        // the interpreter's life.
        if (!scheduled && Py_AddPendingCall(&deliver_pending_call, nullptr) == 0) {
            scheduled = true;
        }
    }
};

Queue& queue() {
    static Queue* q = new Queue();
    return *q;
}

class PythonLogSink final : public log::Sink {
  public:
    void write(const log::Record& record) noexcept override {
        try {
            queue().push(made_here(python_level(record.level), logger_name(record.target),
                                   log::render_message(record)));
        } catch (...) {
            // An event that cannot be queued is lost, never the caller.
        }
    }
};

nb::object text(std::string_view bytes) {
    return nb::steal(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

}  // namespace

void remember_python_thread_name() noexcept {
    if (t_python_thread_named) return;
    t_python_thread_named = true;
    PyObject* error_type = nullptr;
    PyObject* error_value = nullptr;
    PyObject* error_trace = nullptr;
    PyErr_Fetch(&error_type, &error_value, &error_trace);
    // threading._active maps a running Python thread's ident to its Thread.
    PyObject* module_name = PyUnicode_FromString("threading");
    PyObject* threading = module_name != nullptr ? PyImport_GetModule(module_name) : nullptr;
    Py_XDECREF(module_name);
    if (threading != nullptr) {
        PyObject* active = PyObject_GetAttrString(threading, "_active");
        PyObject* ident = PyLong_FromUnsignedLong(PyThread_get_thread_ident());
        PyObject* thread = active != nullptr && ident != nullptr && PyDict_Check(active)
                               ? PyDict_GetItem(active, ident)  // borrowed
                               : nullptr;
        PyObject* name = thread != nullptr
                             ? call_python([&] { return PyObject_GetAttrString(thread, "name"); })
                             : nullptr;
        Py_ssize_t size = 0;
        const char* utf8 = name != nullptr && PyUnicode_Check(name)
                               ? PyUnicode_AsUTF8AndSize(name, &size)
                               : nullptr;
        if (utf8 != nullptr) t_python_thread_name.assign(utf8, static_cast<std::size_t>(size));
        Py_XDECREF(name);
        Py_XDECREF(ident);
        Py_XDECREF(active);
        Py_DECREF(threading);
    }
    PyErr_Clear();
    PyErr_Restore(error_type, error_value, error_trace);
}

namespace {

// The record of logging.getLogger(name).log(level, message), but naming the
// thread that made the event rather than the one delivering it; errors stay
// set.
void emit(nb::handle logging, nb::handle threads, const Queued& event) {
    nb::object name = text(event.logger);
    nb::object message = text(event.message);
    nb::object level = nb::steal(PyLong_FromLong(event.level));
    nb::object ident = nb::steal(PyLong_FromUnsignedLong(event.thread));
    if (!name.is_valid() || !message.is_valid() || !level.is_valid() || !ident.is_valid()) return;
    nb::object logger = nb::steal(call_python(
        [&] { return PyObject_CallMethod(logging.ptr(), "getLogger", "O", name.ptr()); }));
    if (!logger.is_valid()) return;
    nb::object enabled = nb::steal(call_python(
        [&] { return PyObject_CallMethod(logger.ptr(), "isEnabledFor", "O", level.ptr()); }));
    if (!enabled.is_valid() || PyObject_IsTrue(enabled.ptr()) != 1) return;
    nb::object record = nb::steal(call_python([&] {
        return PyObject_CallMethod(logger.ptr(), "makeRecord", "OOsiONO", name.ptr(), level.ptr(),
                                   "(unknown file)", 0, message.ptr(), PyTuple_New(0), Py_None);
    }));
    if (!record.is_valid()) return;
    // A Python thread by its threading name, any other by the system's.
    nb::object thread_name;
    if (!event.python_thread_name.empty()) thread_name = text(event.python_thread_name);
    if (!thread_name.is_valid() && threads.is_valid()) {
        PyObject* known = PyDict_GetItem(threads.ptr(), ident.ptr());  // borrowed
        if (known != nullptr)
            thread_name =
                nb::steal(call_python([&] { return PyObject_GetAttrString(known, "name"); }));
    }
    if (!thread_name.is_valid()) {
        PyErr_Clear();
        thread_name = text(event.thread_name.empty() ? std::string_view("Thread-native")
                                                     : std::string_view(event.thread_name));
    }
    const bool named = call_python([&] {
        return PyObject_SetAttrString(record.ptr(), "thread", ident.ptr()) == 0 &&
               PyObject_SetAttrString(record.ptr(), "threadName", thread_name.ptr()) == 0;
    });
    if (!named) return;
    // The handlers and filters: any Python code, for any time.
    nb::object done = nb::steal(call_python(
        [&] { return PyObject_CallMethod(logger.ptr(), "handle", "O", record.ptr()); }));
}

int deliver_pending_call(void*) {
    {
        Queue& q = queue();
        std::lock_guard lock(q.mutex);
        q.scheduled = false;
    }
    deliver_logs();
    return 0;
}

void stop_at_shutdown() {
    log::uninstall();
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.alive = false;
    q.events.clear();
}

// A fork may copy the mutex held by a thread that the child lacks. The
// events queued in the parent are the parent's: the child drops them.
void reset_in_child() {
    Queue& q = queue();
    new (&q.mutex) std::mutex();
    q.events.clear();
    q.dropped = 0;
    q.scheduled = false;
    q.delivering = false;
    q.forks.fetch_add(1);
}

}  // namespace

void deliver_logs() noexcept {
    Queue& q = queue();
    {
        std::lock_guard lock(q.mutex);
        // One thread delivers at a time, until the queue is empty: a call
        // made while a handler runs (on this thread or another) leaves its
        // events to it, so they reach Python once and in order.
        if (!q.alive || q.delivering || (q.events.empty() && q.dropped == 0)) return;
        q.delivering = true;
    }
    const bool was_entered = exit_gate::entered();
    if (!exit_gate::enter()) {
        std::lock_guard lock(q.mutex);
        q.delivering = false;
        return;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* logging = call_python([] { return PyImport_ImportModule("logging"); });
    PyErr_Clear();
    nb::object threading =
        nb::steal(call_python([] { return PyImport_ImportModule("threading"); }));
    nb::object threads;
    if (threading.is_valid())
        threads = nb::steal(PyObject_GetAttrString(threading.ptr(), "_active"));
    if (threads.is_valid() && !PyDict_Check(threads.ptr())) threads = nb::object();
    PyErr_Clear();
    for (;;) {
        std::deque<Queued> events;
        std::size_t dropped = 0;
        unsigned forks = 0;
        {
            std::lock_guard lock(q.mutex);
            if (!q.alive || (q.events.empty() && q.dropped == 0)) {
                q.delivering = false;
                break;
            }
            events.swap(q.events);
            dropped = std::exchange(q.dropped, 0);
            forks = q.forks.load();
        }
        if (logging == nullptr) continue;
        for (const Queued& event : events) {
            // A handler forked: the rest of this batch is the parent's.
            if (q.forks.load() != forks) break;
            emit(logging, threads, event);
            PyErr_Clear();
        }
        if (dropped != 0 && q.forks.load() == forks) {
            emit(logging, threads,
                 made_here(python_level(log::Level::Warn), "tavro_packet",
                           std::to_string(dropped) +
                               " log events were dropped: they came faster than Python took "
                               "them"));
            PyErr_Clear();
        }
    }
    Py_XDECREF(logging);
    threads = nb::object();
    threading = nb::object();
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (!was_entered) exit_gate::leave();
}

void install_python_logging() {
    log::EnvDirectives directives =
        log::directives_from_env(kLogEnv, kDefaultDirectives, helper_protocol::kLogTargets);
    // Straight to stderr, as the helper says it: Python's logging may have
    // no handler yet, and the directives may filter the line out.
    if (!directives.complaint.empty()) {
        const std::string line =
            log::render_record(log::Record{log::Level::Warn, kLogEnv, directives.complaint, {}}) +
            "\n";
        (void)std::fputs(line.c_str(), stderr);
        (void)std::fflush(stderr);
    }
    auto& filter = directives.filter;
    if (!filter) return;
    static const bool at_fork = pthread_atfork(nullptr, nullptr, &reset_in_child) == 0;
    (void)at_fork;
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&stop_at_shutdown));
    log::install(std::move(*filter), std::make_shared<PythonLogSink>());
}

}  // namespace tavro::native
