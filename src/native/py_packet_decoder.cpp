// Python's PacketDecoder: the bring-your-own-bytes decoder. Argument
// conversion, the default trace sources and the interpreter lock live here;
// the decoding is DecoderCore's.
//
// Every method that waits releases the interpreter lock first and takes the
// decoder lock only then, so an SDK slot that needs the interpreter while
// the decoder lock is held can always get it.

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture_file/capture_reader.hpp"
#include "decode/decoder_options.hpp"
#include "decode/event_prefix.hpp"
#include "native/capture_file_open.hpp"
#include "native/decoder_core.hpp"
#include "native/py_args.hpp"
#include "native/py_exceptions.hpp"
#include "native/py_interpreter_exit.hpp"
#include "native/py_logging.hpp"
#include "native/py_sdk_abi.hpp"
#include "native/py_typed_signature.hpp"
#include "supervisor/capture_settings.hpp"

namespace tavro::native {

// A byte sequence argument: any object with a C-contiguous buffer (bytes,
// bytearray, memoryview, mmap, a pyarrow Buffer), read in place: the view
// is held until the call returns, which also keeps its exporter from
// resizing or closing it meanwhile; else a sequence of ints 0 to 255,
// copied. A buffer that is not C-contiguous is refused, never read as a
// sequence (whose items would be other bytes); a str is refused like any
// other non-sequence.
class ByteArg {
  public:
    static constexpr const char* kExpected =
        "bytes, bytearray, another C-contiguous buffer or a sequence of ints 0 to 255";

    ByteArg() = default;
    ByteArg(ByteArg&& other) noexcept
        : view_(other.view_),
          held_(std::exchange(other.held_, false)),
          not_contiguous_(other.not_contiguous_),
          owned_(std::move(other.owned_)) {}
    ByteArg& operator=(ByteArg&& other) noexcept {
        if (this != &other) {
            release();
            view_ = other.view_;
            held_ = std::exchange(other.held_, false);
            not_contiguous_ = other.not_contiguous_;
            owned_ = std::move(other.owned_);
        }
        return *this;
    }
    ByteArg(const ByteArg&) = delete;
    ByteArg& operator=(const ByteArg&) = delete;
    // With the GIL held, as every binding ends.
    ~ByteArg() { release(); }

    // A buffer's bytes in place, else a sequence of ints read through
    // `load_byte_sequence`; false when neither.
    static bool load(nb::handle src, ByteArg& out, arg_detail::Refusal& refusal) noexcept {
        PyObject* o = src.ptr();
        if (PyObject_CheckBuffer(o)) {
            if (PyObject_GetBuffer(o, &out.view_, PyBUF_C_CONTIGUOUS) == 0) {
                out.held_ = true;
                return true;
            }
            if (PyErr_ExceptionMatches(PyExc_BufferError)) {
                PyErr_Clear();
                out.not_contiguous_ = true;
                return true;
            }
            refusal.cause = arg_detail::take_cause();
            return false;
        }
        return arg_detail::load_byte_sequence(src, out.owned_, refusal);
    }
    // The bytes; valid while this object lives.
    std::span<const std::uint8_t> bytes() const {
        if (held_)
            return {static_cast<const std::uint8_t*>(view_.buf),
                    static_cast<std::size_t>(view_.len)};
        return owned_;
    }
    bool not_contiguous() const { return not_contiguous_; }

  private:
    void release() {
        if (std::exchange(held_, false)) PyBuffer_Release(&view_);
    }

    Py_buffer view_{};
    bool held_ = false;
    bool not_contiguous_ = false;
    std::vector<std::uint8_t> owned_;
};

}  // namespace tavro::native

namespace nanobind::detail {

template <>
struct type_caster<tavro::native::ByteArg> {
    NB_TYPE_CASTER(tavro::native::ByteArg,
                   const_name("typing_extensions.Buffer | collections.abc.Sequence[int]"))

    // Only named, for the stub: Arg<ByteArg> converts it.
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        tavro::native::arg_detail::Refusal refusal;
        return tavro::native::ByteArg::load(src, value, refusal);
    }

    static handle from_cpp(const tavro::native::ByteArg&, rv_policy, cleanup_list*) noexcept {
        return {};
    }
};

}  // namespace nanobind::detail

namespace tavro::native {

namespace nb = nanobind;

namespace {

// Each binding's signature, as the stub shows it; see py_typed_signature.hpp.
constexpr std::string_view kInitSig =
    "def __init__(self, name: str = 'capture', source_name: str = 'Packet', iface: str | None = "
    "None, log_frames: bool = True, stored_frame_bytes: int | None = 256, emit_schemas_on_init: "
    "bool = False, source: object | None = None, exclude_agent_addrs: "
    "collections.abc.Sequence[str] | None = None, exclude_agent_port: int | None = None) -> None";
constexpr std::string_view kDecodeFrameSig =
    "def decode_frame(self, data: typing_extensions.Buffer | collections.abc.Sequence[int], "
    "link_type: int = 1, timestamp_ns: int | None = None, orig_len: int | None = None, iface: "
    "str | None = None) -> None";
constexpr std::string_view kDecodeStreamSig =
    "def decode_stream(self, data: typing_extensions.Buffer | collections.abc.Sequence[int]) -> "
    "int";
constexpr std::string_view kConvertFileSig =
    "def convert_file(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], *, "
    "realtime: bool = False) -> int";
constexpr std::string_view kRegisterSchemasSig = "def register_schemas(self) -> None";
constexpr std::string_view kPushStatsSig =
    "def push_stats(self, iface: str | None = None, dropped_kernel: int = 0, dropped_iface: int | "
    "None = None, timestamp_ns: int | None = None) -> None";
constexpr std::string_view kMetricsSig = "def metrics(self) -> Metrics";
constexpr std::string_view kFlushSig = "def flush(self) -> None";

constexpr const char* kClassBody =
    "Decodes link-layer frames, pcap and pcapng streams and capture files in-process, without "
    "privileges or a "
    "network interface, and writes one row of the event '{name}/packets' per frame and rows of "
    "'{name}/stats' "
    "into a trace source of tavro_sdk.\n\n"
    "name: event-name prefix, cleaned like sanitize_name (default \"capture\").\n"
    "source_name: the tavro_sdk.TraceSource made when no source is given (default \"Packet\"); "
    "every decoder "
    "asking for the same name shares one source, so two of them need distinct names.\n"
    "iface: interface label for frames and stats rows that bring none.\n"
    "log_frames: store frame bytes in the 'frame' column (default True).\n"
    "stored_frame_bytes: bytes of each frame stored (default 256); None stores every captured "
    "byte.\n"
    "emit_schemas_on_init: register both events at once, so that a trace with no packets still has "
    "them.\n"
    "source: a tavro_sdk.TraceSource or TraceSourceCache to write into.\n"
    "exclude_agent_addrs, exclude_agent_port: drop traffic to or from these addresses on this "
    "port. Unlike "
    "PacketCapture there is no default exclusion: a decoder is handed bytes that already exist.\n\n"
    "Rows from decode_frame stay buffered until flush(); decode_stream and convert_file flush at "
    "the end of "
    "input. A tavro_sdk.TraceWriter's tail needs flush() after decode_frame.";

struct PyPacketDecoder {
    std::string name;
    std::shared_ptr<DecoderCore> core;
    std::shared_ptr<decode::Metrics> metrics;
    nb::object source;
};

[[noreturn]] void raise_runtime(const Error& error) {
    raise_as(PyExc_RuntimeError, error.to_string());
}

void raise_if_error(const Status& status) {
    if (!status) raise_runtime(status.error());
}

ByteArg take_bytes(Arg<ByteArg>& arg, std::string_view name) {
    ByteArg data = arg.take(name);
    if (data.not_contiguous()) {
        raise_as(PyExc_BufferError,
                 fmt::format("{} is a buffer that is not C-contiguous (a strided view, such as "
                             "memoryview(b)[::2]); pass a contiguous copy, for example "
                             "bytes({})",
                             name, name));
    }
    return data;
}

// The process-wide trace sources made for decoders without a source, by
// name as passed. Only touched with the interpreter lock held; never freed.
nb::dict& default_sources() {
    static nb::dict* sources = new nb::dict();
    return *sources;
}

nb::object default_source(const std::string& source_name) {
    nb::dict& sources = default_sources();
    nb::str key(source_name.data(), source_name.size());
    if (sources.contains(key)) return sources[key];
    // Both run the SDK's Python code.
    nb::object sdk = nb::steal(call_python([] { return PyImport_ImportModule("tavro_sdk"); }));
    if (!sdk.is_valid()) {
        const nb::python_error e;
        const std::string type = nb::cast<std::string>(nb::handle(e.type()).attr("__name__"));
        const std::string text = nb::cast<std::string>(nb::str(e.value()));
        raise_as(PyExc_RuntimeError,
                 fmt::format(
                     "tavro-sdk not importable — required by tavro-packet; original error: {}: {}",
                     type, text));
    }
    nb::object made = nb::steal(
        call_python([&] { return PyObject_CallMethod(sdk.ptr(), "TraceSource", "O", key.ptr()); }));
    if (!made.is_valid()) throw nb::python_error();
    // The import and the call ran Python code: another thread may have
    // filled the entry meanwhile.
    if (sources.contains(key)) return sources[key];
    sources[key] = made;
    return made;
}

// The interpreter's pending-signal check for a call that runs without the
// GIL: the frame loop's periodic check and every wait a signal interrupts.
// `raised` tells the caller that a handler's exception is pending, whatever
// error the interrupted work then returned. An exiting interpreter stops
// the work of every thread but the exiting one (such a thread then parks as
// it takes the GIL back).
struct SignalWatch {
    bool raised = false;

    bool operator()() {
        if (exit_gate::closed_here()) return true;
        const GilAcquire gil;
        if (!gil.held()) return true;
        // A raising handler leaves its exception set for the caller to raise.
        if (PyErr_CheckSignals() != 0) raised = true;
        return raised;
    }
    capture_file::InterruptCheck check() {
        return [this] { return (*this)(); };
    }
};

std::uint64_t counted(const Result<ContainerCount>& count, const SignalWatch& signals) {
    if (signals.raised) throw nb::python_error();
    if (!count) raise_runtime(count.error());
    if (count->interrupted) throw nb::python_error();
    return count->packets;
}

void init_decoder(PyPacketDecoder* self, Arg<std::string> name_arg,
                  Arg<std::string> source_name_arg, Arg<std::optional<std::string>> iface_arg,
                  Arg<bool> log_frames_arg, Arg<std::optional<std::int64_t>> stored_frame_bytes_arg,
                  Arg<bool> emit_schemas_on_init_arg, nb::object source,
                  Arg<std::optional<std::vector<std::string>>> exclude_addrs_arg,
                  Arg<std::optional<std::uint16_t>> exclude_port_arg) {
    const DeliverLogsOnExit logs;
    // Converted in signature order: the first refusal names its argument.
    const std::string name = name_arg.take("name");
    const std::string source_name = source_name_arg.take("source_name");
    std::optional<std::string> iface = iface_arg.take("iface");
    const bool log_frames = log_frames_arg.take("log_frames");
    const std::optional<std::int64_t> stored_frame_bytes =
        stored_frame_bytes_arg.take("stored_frame_bytes", kStoredFrameBytesRange);
    const bool emit_schemas_on_init = emit_schemas_on_init_arg.take("emit_schemas_on_init");
    const std::optional<std::vector<std::string>> exclude_addrs =
        exclude_addrs_arg.take("exclude_agent_addrs");
    const std::optional<std::uint16_t> exclude_port = exclude_port_arg.take("exclude_agent_port");

    decode::DecoderOptions options;
    options.prefix = decode::sanitize_event_prefix(name);
    options.log_frames = log_frames;
    if (stored_frame_bytes) {
        if (*stored_frame_bytes <= 0) {
            raise_as(PyExc_ValueError,
                     "stored_frame_bytes must be a positive number of bytes, or None to store "
                     "every captured byte");
        }
        options.stored_frame_bytes = static_cast<std::uint32_t>(
            std::min<std::int64_t>(*stored_frame_bytes, std::numeric_limits<std::uint32_t>::max()));
    }
    Result<std::optional<decode::AgentFilter>> filter =
        supervisor::explicit_agent_exclusion(exclude_addrs, exclude_port);
    if (!filter) raise_as(PyExc_ValueError, filter.error().message());

    const bool given = !source.is_none();
    if (!given) source = default_source(source_name);

    Result<sdk_sink::SdkAbiSink> sink =
        sdk_sink::SdkAbiSink::acquire_source(locate_sdk_abi, source.ptr());
    // The SDK refused the handle of the object the caller passed (its table
    // was found): the refusal names the argument.
    if (!sink && given && locate_sdk_abi()) {
        raise_as(PyExc_RuntimeError, "source: " + sink.error().to_string());
    }
    if (!sink) raise_runtime(sink.error());
    SdkPacketDecoder decoder(options, std::move(*sink));
    decoder.set_agent_filter(std::move(*filter));
    const std::string prefix = decoder.prefix();
    auto core = std::make_shared<DecoderCore>(std::move(decoder), std::move(iface));
    if (emit_schemas_on_init) {
        Status registered = [&] {
            const GilRelease release(GilRelease::kHoldExit);
            return core->register_schemas();
        }();
        raise_if_error(registered);
    }
    new (self) PyPacketDecoder{prefix, core, core->metrics(), std::move(source)};
}

void decode_frame(PyPacketDecoder& self, Arg<ByteArg> data_arg, Arg<std::uint16_t> link_type_arg,
                  Arg<std::optional<std::int64_t>> timestamp_ns_arg,
                  Arg<std::optional<std::uint32_t>> orig_len_arg,
                  Arg<std::optional<std::string>> iface_arg) {
    const DeliverLogsOnExit logs;
    const ByteArg data = take_bytes(data_arg, "data");
    const std::uint16_t link_type = link_type_arg.take("link_type");
    const std::optional<std::int64_t> timestamp_ns = timestamp_ns_arg.take("timestamp_ns");
    const std::optional<std::uint32_t> orig_len = orig_len_arg.take("orig_len");
    std::optional<std::string> iface = iface_arg.take("iface");

    const std::int64_t time_ns = timestamp_ns ? *timestamp_ns : wall_clock_ns();
    const std::span<const std::uint8_t> bytes = data.bytes();
    if (!orig_len && bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        raise_as(
            PyExc_ValueError,
            fmt::format("data is {} bytes, past the u32 orig_len column; pass orig_len explicitly",
                        bytes.size()));
    }
    if (!iface) iface = self.core->iface();
    const std::shared_ptr<DecoderCore> core = self.core;
    Status pushed = [&] {
        const GilRelease release(GilRelease::kHoldExit);
        const dissect::CapturedFrame frame{
            bytes, time_ns, iface ? std::optional<std::string_view>(*iface) : std::nullopt,
            orig_len.value_or(static_cast<std::uint32_t>(bytes.size()))};
        return core->push_frame(dissect::LinkType::from_number(link_type), frame);
    }();
    raise_if_error(pushed);
}

std::uint64_t decode_stream(PyPacketDecoder& self, Arg<ByteArg> data_arg) {
    const DeliverLogsOnExit logs;
    // Read in place, slice by slice: a large mapping is never copied whole.
    const ByteArg data = take_bytes(data_arg, "data");
    const std::shared_ptr<DecoderCore> core = self.core;
    SignalWatch signals;
    Result<ContainerCount> count = [&]() -> Result<ContainerCount> {
        const GilRelease release(GilRelease::kHoldExit);
        TAVRO_ASSIGN_OR_RETURN(
            capture_file::CaptureReader reader,
            capture_file::CaptureReader::from_borrowed_bytes(kReaderCapacity, data.bytes()));
        return core->decode_container(reader, false, signals.check());
    }();
    return counted(count, signals);
}

// An open() failure as Python's open() raises it: the OSError subclass of
// its errno, with errno, strerror and filename set.
[[noreturn]] void raise_open_error(const FileOpenError& error, const std::string& path) {
    nb::object filename = nb::steal(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!filename.is_valid()) throw nb::python_error();
    if (error.errnum == 0) raise_as(PyExc_ValueError, error.message, "backslashreplace");
    PyErr_SetObject(PyExc_OSError,
                    nb::make_tuple(error.errnum, std::strerror(error.errnum), filename).ptr());
    throw nb::python_error();
}

// A capture file whose reads, which may wait for good (a FIFO's quiet
// writer), do not count for the interpreter's exit: a read that returns once
// the exit stopped waiting parks the thread. The capture loop holds no
// decoder lock while it reads.
class ReadsOutsideTheExit final : public capture_file::ByteSource {
  public:
    explicit ReadsOutsideTheExit(std::unique_ptr<capture_file::ByteSource> inner)
        : inner_(std::move(inner)) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        exit_gate::leave();
        Result<std::size_t> got = inner_->read(out);
        if (!exit_gate::enter()) exit_gate::park();
        return got;
    }

  private:
    std::unique_ptr<capture_file::ByteSource> inner_;
};

std::uint64_t convert_file(PyPacketDecoder& self, Arg<FsPath> path_arg, Arg<bool> realtime_arg) {
    const DeliverLogsOnExit logs;
    const std::string path = path_arg.take("path").bytes;
    const bool realtime = realtime_arg.take("realtime");
    const std::shared_ptr<DecoderCore> core = self.core;
    // Opening a FIFO waits for its writer, and any read may wait for data:
    // a signal interrupting either runs the handlers, and Ctrl-C ends it.
    // Neither wait holds the decoder lock, so a handler may use the decoder.
    SignalWatch signals;
    std::optional<FileOpenError> open_error;
    Result<ContainerCount> count = fail("not opened");
    {
        // Held for the exit while it decodes (the exit's signal checks stop
        // it early), not while it waits for the file.
        const GilRelease release(GilRelease::kHoldExit);
        exit_gate::leave();
        auto file = open_capture_file(path, signals.check());
        if (!exit_gate::enter()) exit_gate::park();
        if (file) {
            count = core->decode_source(std::make_unique<ReadsOutsideTheExit>(std::move(*file)),
                                        realtime, signals.check());
        } else {
            open_error = std::move(file.error());
        }
    }
    if (signals.raised) throw nb::python_error();
    if (open_error) raise_open_error(*open_error, path);
    return counted(count, signals);
}

void push_stats(PyPacketDecoder& self, Arg<std::optional<std::string>> iface_arg,
                Arg<std::uint64_t> dropped_kernel_arg,
                Arg<std::optional<std::uint64_t>> dropped_iface_arg,
                Arg<std::optional<std::int64_t>> timestamp_ns_arg) {
    const DeliverLogsOnExit logs;
    std::optional<std::string> iface = iface_arg.take("iface");
    const std::uint64_t dropped_kernel = dropped_kernel_arg.take("dropped_kernel");
    const std::optional<std::uint64_t> dropped_iface = dropped_iface_arg.take("dropped_iface");
    const std::optional<std::int64_t> timestamp_ns = timestamp_ns_arg.take("timestamp_ns");

    std::string name = iface ? std::move(*iface) : self.core->iface().value_or(std::string());
    const std::int64_t time_ns = timestamp_ns ? *timestamp_ns : wall_clock_ns();
    const std::shared_ptr<DecoderCore> core = self.core;
    Status pushed = [&] {
        const GilRelease release(GilRelease::kHoldExit);
        return core->push_stats(std::move(name), time_ns, dropped_kernel, dropped_iface);
    }();
    raise_if_error(pushed);
}

template <Status (DecoderCore::*Op)()>
void locked_call(PyPacketDecoder& self) {
    const DeliverLogsOnExit logs;
    const std::shared_ptr<DecoderCore> core = self.core;
    Status done = [&] {
        const GilRelease release(GilRelease::kHoldExit);
        return ((*core).*Op)();
    }();
    raise_if_error(done);
}

}  // namespace

void register_packet_decoder(nb::module_& m) {
    // The class docstring starts with the constructor's text signature.
    static const std::string class_doc =
        fmt::format("PacketDecoder({})\n--\n\n{}", constructor_text<kInitSig>(), kClassBody);
    nb::class_<PyPacketDecoder> cls(m, "PacketDecoder", class_doc.c_str());
    // inspect.signature(PacketDecoder) reads the constructor's signature.
    def_typed<kInitSig>(cls, "__init__", &init_decoder, "Checks the arguments; see the class.");
    def_typed<kDecodeFrameSig>(
        cls, "decode_frame", &decode_frame,
        "Dissects one link-layer frame and buffers its packet row (data: bytes or any "
        "C-contiguous buffer, or a sequence of ints; link_type: pcap link-type number, default "
        "1, Ethernet; timestamp_ns: default now; orig_len: default the length of data; iface: "
        "default the decoder's label). The row waits for flush().");
    def_typed<kDecodeStreamSig>(
        cls, "decode_stream", &decode_stream,
        "Decodes a whole pcap or pcapng capture held in memory (bytes or any C-contiguous "
        "buffer, such as a memoryview, an mmap or a pyarrow Buffer), writes one stats row per "
        "declared interface and flushes the packet rows. Returns the number of packets decoded. "
        "Ctrl-C is honoured every 1024 packets.");
    def_typed<kConvertFileSig>(
        cls, "convert_file", &convert_file,
        "Decodes the pcap or pcapng file at path, streaming it in bounded memory, writes one "
        "stats row per declared interface and flushes the packet rows. With realtime=True frames "
        "are replayed at the pace of their capture timestamps from the moment of the call, "
        "restamped to now, and rows are flushed about every 100 ms. Returns the number of "
        "packets decoded. path is a str (surrogate escapes stand for the bytes of a name that is "
        "not UTF-8, as os.listdir gives it), bytes or os.PathLike, as open() takes it. Ctrl-C is "
        "honoured every 1024 packets, and at once while the call waits for the file: a FIFO's "
        "writer, or data that has not arrived. While it waits the decoder is free: a signal "
        "handler or another thread may call flush(), decode_frame() or push_stats().");
    def_typed<kRegisterSchemasSig>(
        cls, "register_schemas", &locked_call<&DecoderCore::register_schemas>,
        "Registers the packet event and then the stats event, each unless registered already.");
    def_typed<kPushStatsSig>(
        cls, "push_stats", &push_stats,
        "Writes one stats row for iface (default the decoder's label, else the empty name), its "
        "rates relative to the interface's previous stats row.");
    def_typed<kMetricsSig>(
        cls, "metrics", [](const PyPacketDecoder& self) { return self.metrics->snapshot(); },
        "A snapshot of the decoder's counters; answers at once, also while another thread "
        "decodes.");
    def_typed<kFlushSig>(
        cls, "flush", &locked_call<&DecoderCore::flush>,
        "Hands buffered packet rows to the SDK and flushes both events, each when registered.");
    cls.def_prop_ro(
        "name", [](const PyPacketDecoder& self) { return self.name; },
        "The sanitized event-name prefix.");
}

}  // namespace tavro::native
