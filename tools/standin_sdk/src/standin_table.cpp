// The stand-in SDK's function table, written in C++ so that a benchmark
// through it measures the caller's cost, not the stand-in's.
//
// Behaves as the trace SDK is expected to: strict create per source, field
// ids stable per event (and deliberately not positional), a column without
// a cell is null, a zero-row batch is accepted, last_error per thread,
// thread-safe, and it copies everything it keeps. For tests it also records
// every slot call with whether the GIL was held, and fails slots on request.

#include <Python.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nb = nanobind;

namespace standin {

// The table as the consumer reads it: byte offsets fixed, pointers 64-bit.
struct AbiTable {
    std::uint32_t version;
    std::uint32_t pad;
    void* unused[3];
    std::int32_t (*src_handle_from_py)(PyObject*, void**);
    void (*src_release)(void*);
    std::int32_t (*evt_add_event)(void*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                                  std::size_t, void**);
    void (*evt_release)(void*);
    std::int32_t (*evt_resolve_field)(void*, const std::uint8_t*, std::size_t, std::uint32_t*);
    std::int32_t (*evt_add_value_table)(void*, const std::uint8_t*, std::size_t,
                                        const std::uint64_t*, std::size_t, const std::uint8_t*,
                                        const std::uint32_t*);
    void* unused_80;
    std::int32_t (*evt_log_at)(void*, std::int64_t, const void*, std::size_t);
    void (*last_error)(const std::uint8_t**, std::size_t*);
    void* unused_104;
    std::int32_t (*evt_flush)(void*);
    std::int32_t (*evt_log_batch)(void*, const std::uint8_t*, std::size_t);
};
// The asserts pin the layout the consumer reads: an 8-byte header (version and pad) plus three
// unused pointers puts src_handle_from_py at 8 + 3 × 8 = 32, and each later slot sits 8 bytes on,
// with unused_80 and unused_104 holding the gaps.
static_assert(offsetof(AbiTable, src_handle_from_py) == 32);
static_assert(offsetof(AbiTable, evt_add_event) == 48);
static_assert(offsetof(AbiTable, evt_add_value_table) == 72);
static_assert(offsetof(AbiTable, evt_log_at) == 88);
static_assert(offsetof(AbiTable, last_error) == 96);
static_assert(offsetof(AbiTable, evt_flush) == 112);
static_assert(offsetof(AbiTable, evt_log_batch) == 120);
static_assert(sizeof(AbiTable) == 128);

// ---- Python-visible sources ------------------------------------------------

struct SourceState {
    std::uint64_t id;
    std::string name;
};

// Starts at 1 and is atomic, so sources built on different threads still get distinct ids; two
// sources with the same name get different ids and may each register the same event.
std::atomic<std::uint64_t> g_next_source{1};

struct TraceSource {
    explicit TraceSource(std::string name)
        : state(std::make_shared<SourceState>(SourceState{g_next_source++, std::move(name)})) {}
    // Shared with every SourceHandle made from this object, so a handle keeps the name and id
    // alive after the Python object is gone.
    std::shared_ptr<SourceState> state;
};

// Accepted wherever a TraceSource is; a cache of sources in the real SDK.
struct TraceSourceCache {
    explicit TraceSourceCache(std::string name)
        : state(std::make_shared<SourceState>(SourceState{g_next_source++, std::move(name)})) {}
    std::shared_ptr<SourceState> state;
};

// ---- what the table keeps ----------------------------------------------------

struct Column {
    std::string name;
    std::shared_ptr<arrow::DataType> type;
};

struct EventState {
    std::string name;
    std::shared_ptr<arrow::Schema> schema;
    std::string schema_ipc;
    // Fields in schema order without time_ns; a cell's field id leads here through column_of_id.
    std::vector<Column> columns;  // every field but time_ns
    // Field name to id, filled by evt_add_event; column_of_id is its inverse, giving the index
    // into columns.
    std::map<std::string, std::uint32_t> ids;
    std::map<std::uint32_t, std::size_t> column_of_id;
};

struct SourceHandle {
    std::shared_ptr<SourceState> source;
};
struct EventHandle {
    std::shared_ptr<EventState> event;
};

// One cell of a logged row, copied out of the caller's 24-byte record: bits holds numeric kinds as
// raw bits, bytes holds kinds 13 and 14.
struct Cell {
    std::uint32_t field_id;
    std::uint8_t kind;
    std::uint64_t bits = 0;
    std::string bytes;
};
struct RowChunk {
    std::int64_t time_ns;
    std::vector<Cell> cells;
};
struct BatchChunk {
    std::string ipc;
};
struct Received {
    std::string event;
    std::variant<RowChunk, BatchChunk> chunk;
};

// A configured failure for one slot: status is returned as is, and null_handle makes the
// handle-making slots return 0 without writing *out.
struct Failure {
    std::int32_t status;
    std::optional<std::string> message;
    bool null_handle;
};

struct State {
    std::mutex mutex;
    // Makes registration strict per source: a second add of the same event name on one source
    // fails, while other sources may reuse the name.
    std::set<std::pair<std::uint64_t, std::string>> registered;  // (source id, event name)
    std::map<std::string, std::shared_ptr<EventState>> schemas;  // by event name, last registration
    std::vector<Received> received;
    // Slot name and whether the GIL was held, in call order; left unchanged while discard is on.
    std::vector<std::pair<std::string, bool>> calls;
    std::map<std::string, Failure> failures;
};

State& state() {
    static State* s = new State();  // outlives every thread that may still call in
    return *s;
}

std::atomic<bool> g_discard{false};
// Per thread, so one thread's failure never shows in another's last_error; only a failing call
// overwrites it.
thread_local std::string t_last_error;

// Records the call and returns the failure configured for the slot, if any.
std::optional<Failure> enter(const char* slot) {
    State& s = state();
    const bool gil = PyGILState_Check() != 0;
    std::lock_guard lock(s.mutex);
    // Every slot that calls enter is counted, even one that then fails; a configured failure stays
    // in force until reset.
    if (!g_discard.load(std::memory_order_relaxed)) s.calls.emplace_back(slot, gil);
    auto it = s.failures.find(slot);
    if (it == s.failures.end()) return std::nullopt;
    // A failure set without a message leaves the error empty, so last_error then writes nothing.
    t_last_error = it->second.message.value_or("");
    return it->second;
}

std::int32_t fail(std::string message) {
    t_last_error = std::move(message);
    return 1;
}

std::string text(const std::uint8_t* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::shared_ptr<arrow::ipc::RecordBatchStreamReader> open_stream(const std::string& bytes,
                                                                 std::string& error) {
    // The buffer wraps the string's bytes without copying, so the string must outlive the reader;
    // both callers read from a string they own.
    auto buffer =
        std::make_shared<arrow::Buffer>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        static_cast<std::int64_t>(bytes.size()));
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(
        std::make_shared<arrow::io::BufferReader>(buffer));
    if (!reader.ok()) {
        error = reader.status().ToString();
        return nullptr;
    }
    return *reader;
}

// The kind a cell of this column must carry.
int kind_for(const arrow::DataType& t) {
    // Columns whose type is not listed get -1, which evt_add_event refuses, so every kept column
    // has a kind.
    switch (t.id()) {
        case arrow::Type::UINT8:
            return 5;
        case arrow::Type::UINT16:
            return 6;
        case arrow::Type::UINT32:
            return 7;
        case arrow::Type::UINT64:
            return 8;
        case arrow::Type::DOUBLE:
            return 10;
        case arrow::Type::BOOL:
            return 11;
        case arrow::Type::STRING:
            return 13;
        case arrow::Type::BINARY:
            return 14;
        default:
            return -1;
    }
}

// ---- the slots -----------------------------------------------------------------

std::int32_t src_handle_from_py(PyObject* obj, void** out) {
    // With null_handle the call reports success but leaves *out unset.
    if (auto f = enter("src_handle_from_py")) return f->null_handle ? 0 : f->status;
    // The nanobind checks and casts below touch Python objects, so the call is refused without the
    // GIL.
    if (!PyGILState_Check()) return fail("src_handle_from_py needs the GIL held");
    nb::handle h(obj);
    std::shared_ptr<SourceState> source;
    if (nb::isinstance<TraceSource>(h)) {
        source = nb::cast<TraceSource&>(h).state;
    } else if (nb::isinstance<TraceSourceCache>(h)) {
        source = nb::cast<TraceSourceCache&>(h).state;
    } else {
        // The error names the type by calling str() on the object's type.
        const std::string type =
            nb::cast<std::string>(nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj)))));
        return fail("expected a tavro_sdk.TraceSource or TraceSourceCache, got " + type);
    }
    *out = new SourceHandle{std::move(source)};
    return 0;
}

void src_release(void* handle) {
    enter("src_release");
    // Only frees the handle: events registered through it stay registered, and the source state
    // lives on while anything else shares it.
    delete static_cast<SourceHandle*>(handle);
}

std::int32_t evt_add_event(void* src, const std::uint8_t* name, std::size_t name_len,
                           const std::uint8_t* ipc, std::size_t ipc_len, void** out) {
    if (auto f = enter("evt_add_event")) return f->null_handle ? 0 : f->status;
    // src must be a handle from src_handle_from_py that has not been released.
    const auto& source = static_cast<SourceHandle*>(src)->source;
    auto event = std::make_shared<EventState>();
    event->name = text(name, name_len);
    event->schema_ipc = text(ipc, ipc_len);
    std::string error;
    auto reader = open_stream(event->schema_ipc, error);
    if (!reader) return fail("schema stream: " + error);
    std::shared_ptr<arrow::RecordBatch> batch;
    // A schema-only stream ends at once, so ReadNext yields no batch; a batch or a read error
    // means the bytes are not a bare schema.
    if (auto st = reader->ReadNext(&batch); !st.ok() || batch)
        return fail("schema stream holds more than a schema");
    event->schema = reader->schema();
    for (const auto& field : event->schema->fields()) {
        if (field->name() == "time_ns") continue;
        if (kind_for(*field->type()) < 0)
            return fail("field '" + field->name() + "' has an unsupported type");
        event->columns.push_back({field->name(), field->type()});
    }
    // Ids are stable for the event and deliberately not positions: the last
    // column gets the smallest.
    const std::size_t n = event->columns.size();
    for (std::size_t i = 0; i < n; ++i) {
        // With three columns a, b, c this gives a = 0x106, b = 0x103, c = 0x100, so a caller that
        // assumes ids are positions fails.
        const auto id = static_cast<std::uint32_t>(0x100 + 3 * (n - 1 - i));
        event->ids[event->columns[i].name] = id;
        event->column_of_id[id] = i;
    }

    // Everything before needs no lock because the new event is private; a stream that fails to
    // parse therefore never takes the name.
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.registered.emplace(source->id, event->name).second) {
        return fail("event '" + event->name + "' is already registered on source '" + source->name +
                    "'");
    }
    // A later registration of the same name on another source replaces this entry, so
    // event_schemas shows the last schema only.
    s.schemas[event->name] = event;
    *out = new EventHandle{std::move(event)};
    return 0;
}

void evt_release(void* handle) {
    enter("evt_release");
    delete static_cast<EventHandle*>(handle);
}

std::int32_t evt_resolve_field(void* evt, const std::uint8_t* name, std::size_t len,
                               std::uint32_t* out) {
    // Lookup is by name through the handle's own event, so it holds even after a later
    // registration replaces the entry in schemas.
    if (auto f = enter("evt_resolve_field")) return f->status;
    const auto& event = static_cast<EventHandle*>(evt)->event;
    auto it = event->ids.find(text(name, len));
    if (it == event->ids.end())
        return fail("event '" + event->name + "' has no field '" + text(name, len) + "'");
    *out = it->second;
    return 0;
}

std::int32_t evt_add_value_table(void* evt, const std::uint8_t* field, std::size_t len,
                                 const std::uint64_t*, std::size_t n, const std::uint8_t*,
                                 const std::uint32_t* offsets) {
    if (auto f = enter("evt_add_value_table")) return f->status;
    const auto& event = static_cast<EventHandle*>(evt)->event;
    if (!event->ids.contains(text(field, len))) {
        return fail("event '" + event->name + "' has no field '" + text(field, len) + "'");
    }
    // offsets must have n + 1 entries, since the loop reads offsets[n]; only the field name and
    // the offsets are checked, and the value and byte arrays are not read.
    if (offsets[0] != 0) return fail("value table offsets must start at 0");
    for (std::size_t i = 0; i < n; ++i) {
        if (offsets[i + 1] < offsets[i]) return fail("value table offsets must not decrease");
    }
    return 0;
}

std::int32_t evt_log_at(void* evt, std::int64_t time_ns, const void* cells, std::size_t count) {
    // While discarding, the row is dropped before enter, so it is neither recorded as a call nor
    // subject to a configured failure.
    if (g_discard.load(std::memory_order_relaxed)) return 0;
    if (auto f = enter("evt_log_at")) return f->status;
    const auto& event = static_cast<EventHandle*>(evt)->event;
    RowChunk row{time_ns, {}};
    row.cells.reserve(count);
    std::set<std::uint32_t> seen;
    const auto* bytes = static_cast<const std::uint8_t*>(cells);
    for (std::size_t i = 0; i < count; ++i) {
        // Cells are 24 bytes at 4-byte alignment: copy, never load in place.
        const std::uint8_t* c = bytes + 24 * i;
        Cell cell{};
        std::memcpy(&cell.field_id, c, 4);
        cell.kind = c[4];
        auto col = event->column_of_id.find(cell.field_id);
        if (col == event->column_of_id.end()) {
            return fail("cell " + std::to_string(i) + ": unknown field id " +
                        std::to_string(cell.field_id));
        }
        const Column& column = event->columns[col->second];
        // The kind must match the column's type exactly, as kind_for maps it; a DOUBLE column, for
        // one, takes only kind 10.
        if (kind_for(*column.type) != cell.kind) {
            return fail("cell " + std::to_string(i) + " for '" + column.name + "' has kind " +
                        std::to_string(cell.kind));
        }
        // A repeated field id fails the whole row; fields without a cell are simply absent from
        // it.
        if (!seen.insert(cell.field_id).second) return fail("two cells for '" + column.name + "'");
        if (cell.kind == 13 || cell.kind == 14) {
            std::uintptr_t address;
            std::uint32_t n;
            std::memcpy(&address, c + 8, 8);
            std::memcpy(&n, c + 16, 4);
            // The bytes are copied out of the caller's memory here, so the row stays valid after
            // the call returns.
            cell.bytes = text(reinterpret_cast<const std::uint8_t*>(address), n);
        } else {
            std::memcpy(&cell.bits, c + 8, 8);
        }
        row.cells.push_back(std::move(cell));
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    // On any failure above nothing is recorded, so a row is kept whole or not at all.
    s.received.push_back({event->name, std::move(row)});
    return 0;
}

void last_error(const std::uint8_t** message, std::size_t* len) {
    // When this thread has had no failure, message and len are left as the caller set them;
    // otherwise they point into thread-local storage that the thread's next failure overwrites.
    if (t_last_error.empty()) return;
    *message = reinterpret_cast<const std::uint8_t*>(t_last_error.data());
    *len = t_last_error.size();
}

// Does nothing besides recording the call and applying a configured failure.
std::int32_t evt_flush(void*) {
    if (auto f = enter("evt_flush")) return f->status;
    return 0;
}

std::int32_t evt_log_batch(void* evt, const std::uint8_t* ipc, std::size_t len) {
    if (g_discard.load(std::memory_order_relaxed)) return 0;
    if (auto f = enter("evt_log_batch")) return f->status;
    const auto& event = static_cast<EventHandle*>(evt)->event;
    BatchChunk chunk{text(ipc, len)};
    std::string error;
    auto reader = open_stream(chunk.ipc, error);
    if (!reader) return fail("batch stream: " + error);
    std::shared_ptr<arrow::RecordBatch> batch, extra;
    // The stream must hold exactly one record batch: none and two both fail.
    if (auto st = reader->ReadNext(&batch); !st.ok() || !batch)
        return fail("batch stream holds no record batch");
    if (auto st = reader->ReadNext(&extra); !st.ok() || extra)
        return fail("batch stream holds more than one batch");
    const arrow::Schema& got = *batch->schema();
    const arrow::Schema& want = *event->schema;
    // Names and types are compared in order, time_ns included, against the schema given at
    // registration.
    bool same = got.num_fields() == want.num_fields();
    for (int i = 0; same && i < got.num_fields(); ++i) {
        same = got.field(i)->name() == want.field(i)->name() &&
               got.field(i)->type()->Equals(want.field(i)->type());
    }
    if (!same) return fail("batch columns differ from event '" + event->name + "'");
    // A zero-row batch passes every check but leaves nothing in received.
    if (batch->num_rows() == 0) return 0;
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.received.push_back({event->name, std::move(chunk)});
    return 0;
}

AbiTable make_table(std::uint32_t version) {
    AbiTable t{};
    t.version = version;
    t.src_handle_from_py = src_handle_from_py;
    t.src_release = src_release;
    t.evt_add_event = evt_add_event;
    t.evt_release = evt_release;
    t.evt_resolve_field = evt_resolve_field;
    t.evt_add_value_table = evt_add_value_table;
    t.evt_log_at = evt_log_at;
    t.last_error = last_error;
    t.evt_flush = evt_flush;
    t.evt_log_batch = evt_log_batch;
    return t;
}

// Two tables: abi_capsule hands out g_table, whose optional slots tests may clear, and
// version_capsule hands out g_table_v2, whose version tests may change.
AbiTable g_table = make_table(1);
AbiTable g_table_v2 = make_table(2);

// ---- Python side -------------------------------------------------------------------

nb::object cell_value(const Cell& c) {
    switch (c.kind) {
        case 5:
            return nb::int_(static_cast<std::uint8_t>(c.bits));
        case 6:
            return nb::int_(static_cast<std::uint16_t>(c.bits));
        case 7:
            return nb::int_(static_cast<std::uint32_t>(c.bits));
        case 8:
            return nb::int_(c.bits);
        case 10: {
            double d;
            std::memcpy(&d, &c.bits, 8);
            return nb::float_(d);
        }
        case 11:
            // Only the low byte of the raw bits counts for a bool.
            return nb::bool_((c.bits & 0xff) != 0);
        case 13:
            return nb::str(c.bytes.data(), c.bytes.size());
        default:
            // Cells reach here only after the kind checks in evt_log_at, so this branch takes kind
            // 14.
            return nb::bytes(c.bytes.data(), c.bytes.size());
    }
}

// No destructor is given, since both tables are globals that live until exit.
nb::capsule capsule_of(AbiTable* table) {
    return nb::capsule(table, "tavro_sdk.standin.abi");
}

}  // namespace standin

NB_MODULE(_standin, m) {
    using namespace standin;
    m.doc() = "The stand-in tavro_sdk's C++ table.";
    // Sources made for process-wide defaults live until exit by design.
    nb::set_leak_warnings(false);

    nb::class_<TraceSource>(m, "TraceSource")
        .def(nb::init<std::string>(), nb::arg("name"))
        .def_prop_ro("name", [](const TraceSource& s) { return s.state->name; })
        .def("__repr__", [](const TraceSource& s) { return "TraceSource(" + s.state->name + ")"; });
    nb::class_<TraceSourceCache>(m, "TraceSourceCache")
        .def(nb::init<std::string>(), nb::arg("name"))
        .def_prop_ro("name", [](const TraceSourceCache& s) { return s.state->name; });

    m.def("abi_capsule", [] { return capsule_of(&g_table); });
    m.def("version_capsule", [](std::uint32_t version) {
        // The same table serves every call, so a capsule handed out earlier also sees the new
        // version.
        g_table_v2.version = version;
        return capsule_of(&g_table_v2);
    });
    // A capsule whose pointer reads as null. The C API refuses to make one,
    // so the pointer field of a valid capsule is cleared in place (it is the
    // first field after the object header in CPython's capsule struct).
    m.def("null_pointer_capsule", [] {
        PyObject* c = PyCapsule_New(&g_table, "tavro_sdk.standin.null", nullptr);
        if (c == nullptr) throw nb::python_error();
        void* null = nullptr;
        std::memcpy(reinterpret_cast<std::uint8_t*>(c) + sizeof(PyObject), &null, sizeof null);
        return nb::steal(c);
    });
    m.def("set_optional_slots", [](bool flush, bool log_batch) {
        // Null entries let the consumer be tested without evt_flush or evt_log_batch; reset puts
        // both back.
        g_table.evt_flush = flush ? evt_flush : nullptr;
        g_table.evt_log_batch = log_batch ? evt_log_batch : nullptr;
    });
    m.def("discard", [](bool on) { g_discard.store(on); });
    m.def(
        "fail",
        [](const std::string& slot, std::optional<std::string> message, std::int32_t status,
           bool null_handle) {
            State& s = state();
            std::lock_guard lock(s.mutex);
            // One failure per slot name: setting it again replaces the old one.
            s.failures[slot] = Failure{status, std::move(message), null_handle};
        },
        nb::arg("slot"), nb::arg("message").none() = nb::none(), nb::arg("status") = 1,
        nb::arg("null_handle") = false);
    // Clears everything recorded and configured, so a source may register its events again, but
    // source ids keep counting and g_table_v2's version stays as set.
    m.def("reset", [] {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.registered.clear();
        s.schemas.clear();
        s.received.clear();
        s.calls.clear();
        s.failures.clear();
        g_discard.store(false);
        g_table.evt_flush = evt_flush;
        g_table.evt_log_batch = evt_log_batch;
    });
    m.def("calls", [] {
        State& s = state();
        std::vector<std::pair<std::string, bool>> calls;
        {
            std::lock_guard lock(s.mutex);
            // Copied under the lock so the Python list below is built with the lock released.
            calls = s.calls;
        }
        nb::list out;
        for (const auto& [slot, gil] : calls) out.append(nb::make_tuple(slot, gil));
        return out;
    });
    // Python objects are made only after the lock is let go: making them
    // may run the garbage collector, whose finalizers may call back into the
    // table (a dropped decoder releasing its handles).
    // Event name -> (schema stream, {field id: field name}).
    m.def("event_schemas", [] {
        std::vector<std::shared_ptr<EventState>> events;
        {
            State& s = state();
            std::lock_guard lock(s.mutex);
            for (const auto& entry : s.schemas) events.push_back(entry.second);
        }
        nb::dict out;
        for (const auto& event : events) {
            nb::dict ids;
            // The inverse of the event's name-to-id map, keyed by id.
            for (const auto& [field, id] : event->ids) ids[nb::int_(id)] = nb::str(field.c_str());
            out[nb::str(event->name.c_str())] =
                nb::make_tuple(nb::bytes(event->schema_ipc.data(), event->schema_ipc.size()), ids);
        }
        return out;
    });
    // Everything received, in order: (event, "row", time_ns, [(id, value)])
    // or (event, "batch", stream bytes).
    m.def("received", [] {
        std::vector<Received> received;
        {
            State& s = state();
            std::lock_guard lock(s.mutex);
            received = s.received;
        }
        nb::list out;
        for (const Received& r : received) {
            nb::str event(r.event.c_str());
            // Rows come back as (id, value) pairs in the order the caller passed the cells, not in
            // column order.
            if (const auto* row = std::get_if<RowChunk>(&r.chunk)) {
                nb::list cells;
                for (const Cell& c : row->cells)
                    cells.append(nb::make_tuple(nb::int_(c.field_id), cell_value(c)));
                out.append(nb::make_tuple(event, "row", nb::int_(row->time_ns), cells));
            } else {
                const auto& batch = std::get<BatchChunk>(r.chunk);
                out.append(
                    nb::make_tuple(event, "batch", nb::bytes(batch.ipc.data(), batch.ipc.size())));
            }
        }
        return out;
    });
}
