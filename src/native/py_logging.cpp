#include "native/py_logging.hpp"

#include <pthread.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "base/log.hpp"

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
};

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
    bool scheduled = false;  // a pending call will deliver
    bool alive = true;       // false from the interpreter's shutdown on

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
            queue().push(Queued{python_level(record.level), logger_name(record.target),
                                log::render_message(record)});
        } catch (...) {
            // An event that cannot be queued is lost, never the caller.
        }
    }
};

// logging.getLogger(name).log(level, message); errors stay set.
void emit(nb::handle logging, const Queued& event) {
    nb::object name = nb::steal(PyUnicode_DecodeUTF8(
        event.logger.data(), static_cast<Py_ssize_t>(event.logger.size()), "replace"));
    nb::object message = nb::steal(PyUnicode_DecodeUTF8(
        event.message.data(), static_cast<Py_ssize_t>(event.message.size()), "replace"));
    nb::object level = nb::steal(PyLong_FromLong(event.level));
    if (!name.is_valid() || !message.is_valid() || !level.is_valid()) return;
    nb::object get_logger = nb::steal(PyObject_GetAttrString(logging.ptr(), "getLogger"));
    if (!get_logger.is_valid()) return;
    nb::object logger = nb::steal(PyObject_CallOneArg(get_logger.ptr(), name.ptr()));
    if (!logger.is_valid()) return;
    nb::object log = nb::steal(PyObject_GetAttrString(logger.ptr(), "log"));
    if (!log.is_valid()) return;
    nb::object done =
        nb::steal(PyObject_CallFunctionObjArgs(log.ptr(), level.ptr(), message.ptr(), nullptr));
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

// A fork may copy the mutex held by a thread that the child lacks.
void reset_in_child() {
    Queue& q = queue();
    new (&q.mutex) std::mutex();
    q.scheduled = false;
}

}  // namespace

void deliver_logs() noexcept {
    Queue& q = queue();
    std::deque<Queued> events;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(q.mutex);
        if (!q.alive || (q.events.empty() && q.dropped == 0)) return;
        events.swap(q.events);
        dropped = std::exchange(q.dropped, 0);
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* logging = PyImport_ImportModule("logging");
    if (logging != nullptr) {
        for (const Queued& event : events) {
            emit(logging, event);
            PyErr_Clear();
        }
        if (dropped != 0) {
            emit(logging, Queued{python_level(log::Level::Warn), "tavro_packet",
                                 std::to_string(dropped) +
                                     " log events were dropped: they came faster than Python "
                                     "took them"});
            PyErr_Clear();
        }
        Py_DECREF(logging);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

void install_python_logging() {
    Result<log::Filter> filter = fail("unset");
    if (const char* value = std::getenv(kLogEnv)) filter = log::Filter::parse(value);
    if (!filter) filter = log::Filter::parse(kDefaultDirectives);
    if (!filter) return;
    static const bool at_fork = pthread_atfork(nullptr, nullptr, &reset_in_child) == 0;
    (void)at_fork;
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&stop_at_shutdown));
    log::install(std::move(*filter), std::make_shared<PythonLogSink>());
}

}  // namespace tavro::native
