// Python's PacketCapture: argument checks in a fixed order, agent URL
// resolution, and the lifecycle of LiveCapture with its failures raised as
// Python exceptions.

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <net/if.h>
#include <unistd.h>

#include <atomic>

#include "base/log.hpp"
#include "decode/event_prefix.hpp"
#include "decode/metrics.hpp"
#include "helper_protocol/capture_options.hpp"
#include "helper_protocol/interface_name.hpp"
#include "native/py_args.hpp"
#include "native/py_exceptions.hpp"
#include "native/py_interpreter_exit.hpp"
#include "native/py_logging.hpp"
#include "native/py_remediation.hpp"
#include "native/py_text_call.hpp"
#include "native/py_text_signature.hpp"
#include "native/py_typed_signature.hpp"
#include "supervisor/capture_open_error.hpp"
#include "supervisor/capture_settings.hpp"
#include "supervisor/capture_stats.hpp"
#include "supervisor/helper_args.hpp"
#include "supervisor/helper_discovery.hpp"
#include "supervisor/live_capture.hpp"

namespace tavro::native {

namespace nb = nanobind;

namespace {

// Raised as ValueError by construct whenever source is anything but None; the check comes after
// the interface checks, so a bad or missing interface is reported first.
constexpr std::string_view kSourceRefused =
    "source= cannot be honored: the capture runs in the tavro-packet-helper process, which holds "
    "its own SDK connection and streams rows to an agent, so nothing would ever reach the source "
    "passed here. Point the capture at an agent with agent_url= (or $TAVRO_AGENT_URL) and read "
    "the rows back from there.";

// Marked noreturn, so value_or_raise and construct need no return or fallback value after calling
// it.
[[noreturn]] void raise_value_error(const std::string& message) {
    raise_as(PyExc_ValueError, message);
}

// Unwraps a Result: on error the error's to_string() becomes the ValueError message; otherwise the
// value is moved out, so the Result is left moved-from.
template <typename T>
T value_or_raise(Result<T> result) {
    if (!result) raise_value_error(result.error().to_string());
    return std::move(*result);
}

// PermissionDenied, InterfaceNotFound and StopTimeout each map to the extension's own exception
// types; Runtime leaves the switch and reaches the closing RuntimeError, and so does any kind the
// switch does not list.
[[noreturn]] void raise_failure(const supervisor::CaptureFailure& failure) {
    switch (failure.kind) {
        case supervisor::CaptureFailure::Kind::PermissionDenied:
            raise_as(capture_permission_error_type(), failure.message);
        case supervisor::CaptureFailure::Kind::InterfaceNotFound:
            raise_as(interface_not_found_error_type(), failure.message);
        case supervisor::CaptureFailure::Kind::StopTimeout:
            raise_as(capture_stop_timeout_type(), failure.message);
        case supervisor::CaptureFailure::Kind::Runtime:
            break;
    }
    raise_as(PyExc_RuntimeError, failure.message);
}

// tavro_sdk.agent_url() when it gives a non-blank str; every Python error
// on the way is dropped.
std::optional<std::string> sdk_agent_url() {
    // A blank answer counts as no answer, so resolution falls through to the environment instead
    // of handing the helper an empty URL.
    std::optional<std::string> url = call_for_text("tavro_sdk", "agent_url");
    if (url && supervisor::is_blank(*url)) return std::nullopt;
    return url;
}

// The order differs by whether agent_url was passed: agent_url="  " goes straight to
// agent_url_from_env() and never asks the SDK, while agent_url=None asks tavro_sdk first and only
// then the environment.
std::string resolve_agent_url(const std::optional<std::string>& agent_url) {
    if (agent_url) {
        if (!supervisor::is_blank(*agent_url)) return *agent_url;
        return supervisor::agent_url_from_env();
    }
    if (auto url = sdk_agent_url()) return *url;
    return supervisor::agent_url_from_env();
}

// The Python object: the capture, which in a forked copy of the process
// that started it (or was starting it) is the parent's. There no call takes
// the capture's locks, which a thread the child lacks may have held at the
// fork (start() holds one while it spawns the helper): stop() and __exit__
// raise the one RuntimeError every time, is_active is False, start() is
// refused, and dropping it only lets go of the parent's helper.
class PyPacketCapture : public supervisor::LiveCapture {
  public:
    using LiveCapture::LiveCapture;

    // Stops a capture of this process as stop() does, with the GIL
    // released; ~LiveCapture then finds nothing to stop.
    ~PyPacketCapture() {
        // A capture never started still has start_pid_ 0, which getpid() never returns, so it
        // skips to ~LiveCapture as a forked child's copy does; the child thereby sends the
        // parent's helper no signal.
        if (start_pid_.load() != ::getpid()) return;
        // GilRelease's constructor uncounts the thread and its reacquire counts it again, so the
        // thread's prior state is saved here and restored below; a destructor run outside a
        // binding call must not stay counted.
        const bool was_entered = exit_gate::entered();
        {
            // stop() may wait on the helper, so other Python threads run meanwhile; if the exit
            // gate closes against this thread during that wait, it parks when the GIL would come
            // back.
            const GilRelease unlocked;
            (void)stop();
        }
        if (!was_entered) exit_gate::leave();
    }

    // start_pid_ is written before starting_ is raised, and started_ is set before starting_
    // drops, so a fork taken while start() runs sees either starting_ above zero or started_ true
    // and treats its copy as the parent's.
    std::optional<supervisor::CaptureFailure> start_capture() {
        if (parents()) {
            return supervisor::CaptureFailure{
                supervisor::CaptureFailure::Kind::Runtime,
                "PacketCapture already started (or stopped) \u2014 construct a new one"};
        }
        start_pid_.store(::getpid());
        starting_.fetch_add(1);
        std::optional<supervisor::CaptureFailure> failure = start();
        // Only a successful start marks the capture as started; after a failed one, a later fork's
        // copy is not taken for the parent's running capture.
        if (!failure) started_.store(true);
        starting_.fetch_sub(1);
        return failure;
    }

    // In the process that owns the capture this is plain stop(); in a fork's copy it returns the
    // same Runtime failure on every call and signals nothing.
    std::optional<supervisor::CaptureFailure> stop_capture() {
        if (!parents()) return stop();
        return supervisor::CaptureFailure{
            supervisor::CaptureFailure::Kind::Runtime,
            fmt::format("capture on {} was started by process {}; this process is a fork of it "
                        "and cannot stop it, so the capture keeps running there",
                        interface(), start_pid_.load())};
    }

    // parents() is checked first, so a fork's copy reports inactive without calling is_active(),
    // which may take the capture's locks.
    bool active() { return !parents() && is_active(); }

  private:
    // Whether this is a forked copy of the process that started the
    // capture, or was starting it at the fork.
    bool parents() const {
        // Worked case: process 100 starts the capture and forks child 101; in the child start_pid_
        // is 100, getpid() is 101 and started_ is true, so this is true; in process 100 itself it
        // is false.
        const pid_t pid = start_pid_.load();
        return pid != 0 && pid != ::getpid() && (started_.load() || starting_.load() > 0);
    }

    std::atomic<pid_t> start_pid_{0};  // the process start() was called in
    std::atomic<int> starting_{0};     // start() calls under way
    std::atomic<bool> started_{false};
};

// nanobind's __init__ hands construct raw storage in self; every argument is converted and checked
// before anything is built there, so a raise at any step leaves no half-built capture to destroy.
void construct(PyPacketCapture* self, Arg<std::string> interface_arg,
               Arg<std::uint32_t> snaplen_arg, Arg<bool> promiscuous_arg,
               Arg<std::uint64_t> buffer_bytes_arg, Arg<bool> exclude_outgoing_arg,
               Arg<std::string> source_name_arg, Arg<bool> log_frames_arg,
               Arg<std::optional<std::int64_t>> stored_frame_bytes_arg,
               Arg<double> stats_interval_arg,
               Arg<std::optional<std::vector<std::string>>> exclude_agent_addrs_arg,
               Arg<std::optional<std::uint16_t>> exclude_agent_port_arg, const nb::object& source,
               Arg<std::optional<std::string>> name_arg,
               Arg<std::optional<std::string>> agent_url_arg) {
    // Declared before every other local, so even when a conversion or check raises, the events
    // logged so far are delivered on the way out.
    const DeliverLogsOnExit logs;
    // Converted in signature order, before any check: the first refusal
    // names its argument.
    const std::string interface = interface_arg.take("interface");
    const std::uint32_t snaplen = snaplen_arg.take("snaplen");
    const bool promiscuous = promiscuous_arg.take("promiscuous");
    const std::uint64_t buffer_bytes = buffer_bytes_arg.take("buffer_bytes");
    const bool exclude_outgoing = exclude_outgoing_arg.take("exclude_outgoing");
    const std::string source_name = source_name_arg.take("source_name");
    const bool log_frames = log_frames_arg.take("log_frames");
    const std::optional<std::int64_t> stored_frame_bytes =
        stored_frame_bytes_arg.take("stored_frame_bytes", kStoredFrameBytesRange);
    const double stats_interval = stats_interval_arg.take("stats_interval");
    const std::optional<std::vector<std::string>> exclude_agent_addrs =
        exclude_agent_addrs_arg.take("exclude_agent_addrs");
    const std::optional<std::uint16_t> exclude_agent_port =
        exclude_agent_port_arg.take("exclude_agent_port");
    const std::optional<std::string> name = name_arg.take("name");
    const std::optional<std::string> agent_url = agent_url_arg.take("agent_url");

    // The interval is checked first, then buffer_bytes, then stored_frame_bytes, then the URL:
    // when several are bad, the first of these raises the ValueError.
    const supervisor::StatsInterval interval =
        value_or_raise(supervisor::stats_interval_from_seconds(stats_interval));
    if (auto checked = supervisor::check_buffer_bytes(buffer_bytes); !checked) {
        raise_value_error(checked.error().to_string());
    }
    // The prefix falls back to the interface when name is None; for example interface "eth0.1"
    // gives "eth0_1", as sanitize_name() turns '.' into '_'.
    std::string prefix = decode::sanitize_event_prefix(name.value_or(interface));
    // None from stored_frame_cap means every captured byte is kept, the meaning None has for
    // stored_frame_bytes.
    const std::optional<std::uint32_t> stored =
        value_or_raise(supervisor::stored_frame_cap(stored_frame_bytes));
    // The URL is resolved before it is checked, so the value validated is the exact one the helper
    // receives.
    std::string url = resolve_agent_url(agent_url);
    // Refused here, by the helper's rules, rather than at start().
    if (auto usable = supervisor::check_agent_url(url); !usable) {
        raise_value_error(usable.error().to_string());
    }

    // The Result is filled while the GIL is released but unwrapped only after the scope ends,
    // because raising a Python exception needs the GIL back.
    Result<std::optional<decode::AgentFilter>> exclusion;
    {
        // A name lookup may block.
        const GilRelease unlocked;
        // Either explicit argument switches off derivation from the URL: exclude_agent_addrs=[]
        // with no port therefore excludes nothing derived from the agent URL.
        if (exclude_agent_addrs || exclude_agent_port) {
            exclusion =
                supervisor::explicit_agent_exclusion(exclude_agent_addrs, exclude_agent_port);
        } else {
            // agent_exclusion_from_url yields a plain AgentFilter; it is wrapped in an optional,
            // and its error carried over with std::unexpected, to fit the one Result type of both
            // branches.
            auto derived = supervisor::agent_exclusion_from_url(url);
            if (derived) {
                exclusion = std::optional<decode::AgentFilter>(std::move(*derived));
            } else {
                exclusion = std::unexpected(std::move(derived.error()));
            }
        }
    }
    std::optional<decode::AgentFilter> filter = value_or_raise(std::move(exclusion));

    // The name's syntax is checked first (ValueError); only a well-formed name goes on to the
    // kernel lookup below.
    if (auto valid = helper_protocol::validate_interface(interface); !valid) {
        raise_value_error(valid.error().detail);
    }
    // if_nametoindex returns 0 when the kernel knows no interface of that name, which raises
    // InterfaceNotFoundError before any helper is looked for.
    if (if_nametoindex(interface.c_str()) == 0) {
        raise_capture_open_error(supervisor::CaptureOpenError::interface_not_found(interface));
    }
    if (!source.is_none()) raise_value_error(std::string(kSourceRefused));

    // The helper is looked up last among the checks, so bad arguments are reported even on a
    // machine where no helper is installed.
    auto helper_path = supervisor::find_helper(supervisor::python_helper_path());
    if (!helper_path) {
        // A missing helper is raised as a permission problem, with the remediation text appended,
        // because the helper is what holds capture privileges.
        raise_as(capture_permission_error_type(),
                 fmt::format("live capture on {} runs in the tavro-packet-helper process, and no "
                             "runnable helper is installed: {}\n\n{}",
                             interface, helper_path.error().to_string(), remediation_text()));
    }

    // Every checked value reaches the helper only through these settings and the argument vector
    // built from them.
    supervisor::HelperSettings settings;
    settings.interface = interface;
    settings.name = prefix;
    settings.source = source_name;
    settings.agent_url = url;
    settings.snaplen = snaplen;
    settings.buffer_bytes = buffer_bytes;
    settings.stats_interval_secs = interval.secs;
    settings.stats_interval_nanos = interval.nanos;
    settings.promiscuous = promiscuous;
    settings.exclude_outgoing = exclude_outgoing;
    settings.log_frames = log_frames;
    settings.stored_frame_bytes = stored;
    settings.agent_exclusion = std::move(filter);
    // helper_args can still refuse the combination of settings; that refusal is raised as
    // ValueError before any object exists.
    std::vector<std::string> args = value_or_raise(supervisor::helper_args(settings));

    // Placement new into nanobind's storage; prefix, helper path and arguments are moved in,
    // having been used for the last time above.
    new (self) PyPacketCapture(interface, std::move(prefix), std::move(*helper_path),
                               std::move(args), &remediation_text);
}

// start_capture may spawn the helper and wait up to five seconds for it, so it runs with the GIL
// released; the failure is raised only once the GIL is back.
void start(PyPacketCapture& capture) {
    const DeliverLogsOnExit logs;
    std::optional<supervisor::CaptureFailure> failure;
    {
        const GilRelease unlocked;
        failure = capture.start_capture();
    }
    if (failure) raise_failure(*failure);
}

// The same shape as start: the bounded stop sequence runs without the GIL, and its failure is
// raised after reacquiring it.
void stop(PyPacketCapture& capture) {
    const DeliverLogsOnExit logs;
    std::optional<supervisor::CaptureFailure> failure;
    {
        const GilRelease unlocked;
        failure = capture.stop_capture();
    }
    if (failure) raise_failure(*failure);
}

// Prefixed at registration by the constructor's text signature; the defaults and bounds quoted in
// it are those of kInitSig and the helper protocol.
constexpr const char* kClassDoc =
    R"(A live capture on one network interface, streamed to a trace agent.

The capture runs in the tavro-packet-helper process: the helper opens the
capture handle, gives up every capability before it reads the first frame,
and streams packet and stats rows straight to an agent, so no packet and no capture privilege ever enters this
interpreter. Rows never come back through Python, which is why source= is
always an error and an agent must be reachable.

Construction checks every argument and locates the helper; it raises
InterfaceNotFoundError, ValueError, or CapturePermissionError when no
runnable helper is installed. Whether the kernel lets the helper capture is
only known once start() runs.

Arguments:
  interface           the interface to capture on, as list_interfaces() names it
  snaplen             bytes captured per frame; 0 (the default) means 262144
  promiscuous         put the interface in promiscuous mode (default False)
  buffer_bytes        libpcap's buffer and the helper's read buffer, at most
                      67108864 (default 8388608)
  exclude_outgoing    capture inbound frames only (default False)
  source_name         the trace source the rows belong to (default "Packet")
  log_frames          store the frame bytes in each row (default True)
  stored_frame_bytes  bytes of each frame stored, positive, or None for every
                      captured byte (default 256)
  stats_interval      seconds between stats rows and counter updates, finite,
                      at least 0.001 once rounded to nanoseconds (default 1.0)
  exclude_agent_addrs, exclude_agent_port
                      the agent endpoint whose traffic is left out; given
                      together, or neither; exclude_agent_addrs=[] alone
                      captures the agent's own traffic too
  source              refused: pass agent_url instead
  name                the event-name prefix, cleaned by sanitize_name(); the
                      interface name when None
  agent_url           where the helper streams to

The agent URL is agent_url when it is not blank; else the URL the SDK has
settled on (tavro_sdk.agent_url()); else $TAVRO_AGENT_URL, then
$TAVRO_TRACE_FORWARD_URL; else http://localhost:2300. Unless an exclusion is
given, the agent's own traffic is excluded by the URL's host (a name may
resolve to at most 8 addresses) and port (2300 when none is given).

Example, rows landing at Packet.lo/packets and Packet.lo/stats:

    with PacketCapture("lo", agent_url="http://localhost:2300") as capture:
        time.sleep(10)
        print(capture.stats())
)";

// The constructor's signature, as the stub shows it; see py_typed_signature.hpp.
constexpr std::string_view kInitSig =
    "def __init__(self, interface: str, snaplen: int = 0, promiscuous: bool = False, "
    "buffer_bytes: int = 8388608, exclude_outgoing: bool = False, source_name: str = 'Packet', "
    "log_frames: bool = True, stored_frame_bytes: int | None = 256, stats_interval: float = 1.0, "
    "exclude_agent_addrs: collections.abc.Sequence[str] | None = None, exclude_agent_port: int | "
    "None = None, source: object | None = None, name: str | None = None, agent_url: str | None = "
    "None) -> None";
// Always False: the exception that ends the block propagates.
constexpr std::string_view kExitSig =
    "def __exit__(self, exc_type: type[BaseException] | None = None, _exc_value: BaseException | "
    "None = None, _traceback: types.TracebackType | None = None) -> typing.Literal[False]";
// Checked at compile time: each default written in kInitSig must equal the helper protocol's
// constant, so the stub cannot show a default the helper does not use, e.g. buffer_bytes must read
// "8388608" if that is kDefaultBufferBytes.
static_assert(typed_signature::is_decimal(typed_signature::default_of(kInitSig, "buffer_bytes"),
                                          helper_protocol::kDefaultBufferBytes));
static_assert(typed_signature::is_decimal(typed_signature::default_of(kInitSig,
                                                                      "stored_frame_bytes"),
                                          helper_protocol::kDefaultStoredFrameBytes));
static_assert(typed_signature::is_quoted(typed_signature::default_of(kInitSig, "source_name"),
                                         helper_protocol::kDefaultSource));

}  // namespace

// Registers the class, its constructor, the lifecycle methods, the counter views and read-only
// properties on the module.
void register_packet_capture(nb::module_& m) {
    // The class docstring starts with the constructor's text signature.
    static const std::string class_doc =
        fmt::format("PacketCapture({})\n--\n\n{}", constructor_text<kInitSig>(), kClassDoc);
    // class_doc is a function-local static because nanobind is given only its c_str(); the string
    // must outlive the class object.
    nb::class_<PyPacketCapture> cls(m, "PacketCapture", class_doc.c_str());
    // inspect.signature(PacketCapture) reads the constructor's signature.
    def_typed<kInitSig>(cls, "__init__", &construct, "Checks the arguments; see the class.");

    // The method's docstring describes the five-second start wait; a start() repeated in the same
    // process is refused by the capture itself.
    def_signed(cls, "start", "$self", &start,
               "Starts the helper and waits, bounded (5 s), for it to report the capture live. "
               "A failure the helper reports (a refused capture, a missing interface) raises "
               "here. An agent that cannot be reached does not: the helper keeps retrying it, "
               "counts the rows it cannot hand over (packets_dropped_agent) and logs a warning "
               "once the agent has been unreachable for about two seconds. Calling it twice "
               "raises.");
    // Binds the same stop wrapper that __exit__ mirrors, so both share the fork refusal and the
    // CaptureFailure mapping.
    def_signed(cls, "stop", "$self", &stop,
               "Stops the capture: SIGTERM, a bounded wait, SIGKILL on overrun, the whole "
               "sequence bounded by three seconds; overrunning raises CaptureStopTimeout. A "
               "concurrent start() is overtaken and reports the stop. Safe to call more than "
               "once and from any thread. Raises if the capture ended abnormally, including "
               "when no agent was ever reachable and when the helper ended on its own (a "
               "signal from outside; it runs in a process group of its own, so a terminal's "
               "Ctrl-C does not reach it); the same reason is on `error`. In a child "
               "forked after start(), the capture belongs to the parent: every stop() there raises "
               "RuntimeError and signals nothing, and dropping the child's copy leaves the "
               "parent's capture running.");
    // stats and metrics read the one counters() snapshot through different views: CaptureStats for
    // the read loop, MetricsSnapshot for the decoder.
    def_signed(
        cls, "stats", "$self",
        [](PyPacketCapture& c) {
            return decode::shown_counters<supervisor::CaptureStats>(c.counters());
        },
        "Read-loop counters from the helper's last status line: as fresh as "
        "stats_interval, all zero before start().");
    def_signed(
        cls, "metrics", "$self",
        [](PyPacketCapture& c) {
            return decode::shown_counters<decode::MetricsSnapshot>(c.counters());
        },
        "Decoder counters, from the same status line as stats().");
    // Takes the handle rather than a reference so it can return the very Python object it was
    // called on, as the with statement's target.
    def_signed(
        cls, "__enter__", "$self",
        [](nb::handle self) {
            start(nb::cast<PyPacketCapture&>(self));
            return nb::borrow(self);
        },
        "Starts the capture and returns it.", nb::sig("def __enter__(self) -> PacketCapture"));
    // Unlike stop(), it raises a failure only when the block ended cleanly, i.e. when exc_type is
    // None.
    def_typed<kExitSig>(
        cls, "__exit__",
        [](PyPacketCapture& c, nb::handle exc_type, nb::handle, nb::handle) {
            const DeliverLogsOnExit logs;
            std::optional<supervisor::CaptureFailure> failure;
            {
                const GilRelease unlocked;
                failure = c.stop_capture();
            }
            // During unwinding the failure is logged instead of raised, so the block's own
            // exception is the one that propagates; error still carries the reason.
            if (failure) {
                if (exc_type.is_none()) raise_failure(*failure);
                TAVRO_LOG_ERROR("tavro_packet", fmt::format("capture stop failed while "
                                                            "unwinding: {}",
                                                            failure->message));
            }
            // Returning False tells Python the exception, if any, is not suppressed.
            return false;
        },
        "Stops and joins the capture. A failure is raised unless an exception is already "
        "propagating; then it is left on `error`. Never suppresses the exception.");
    cls.def_prop_ro(
        "error", [](PyPacketCapture& c) { return c.error(); },
        "Why the capture ended, if it ended abnormally; None while running and after "
        "a clean stop. Answers before stop() too.");
    cls.def_prop_ro(
        "interface", [](const PyPacketCapture& c) { return c.interface(); },
        "The interface as passed.");
    cls.def_prop_ro(
        "name", [](const PyPacketCapture& c) { return c.name(); },
        "The event-name prefix: events are {name}/packets and {name}/stats.");
    cls.def_prop_ro(
        "link_type", [](PyPacketCapture& c) { return c.link_type(); },
        "libpcap DLT number of the bound interface; None before start().");
    // Goes through active(), so a fork's copy reports False even while the parent's capture runs.
    cls.def_prop_ro(
        "is_active", [](PyPacketCapture& c) { return c.active(); },
        "Whether the capture is still running; False once the helper ended, asked "
        "to or not.");
    // Uses active() as is_active does, so a fork's copy shows active=False.
    cls.def("__repr__", [](PyPacketCapture& c) {
        return fmt::format("PacketCapture(interface={}, name={}, active={})", c.interface(),
                           c.name(), c.active());
    });
}

}  // namespace tavro::native
