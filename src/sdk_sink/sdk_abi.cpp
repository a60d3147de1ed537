/*
 * Wraps each slot of the SDK table so that a call passes its handle and arguments, treats a
 * nonzero status as failure and at once asks last_error on the same table for the message. The
 * table pointer is cached per process in an atomic that cache_sdk_abi fills at most once with a
 * non-null value; later callers get the one stored first. src_handle_from_py, src_release and
 * evt_release run their slot inside unwind_handled, so a forced unwind reaches the registered
 * handler before it goes on. Schemas travel to the SDK as schema-only Arrow IPC streams built by
 * encode_schema_stream.
 */
#include "sdk_sink/sdk_abi.hpp"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/type.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "trace/record_batch_ipc.hpp"

namespace tavro::sdk_sink {

namespace {

// Written only by the compare-exchange in cache_sdk_abi, so once it holds a table it is never
// replaced; the acquire load pairs with that exchange's release.
std::atomic<const SdkAbiTable*> g_table{nullptr};
// Null means no handler; the unwind then passes on untouched.
std::atomic<SlotUnwindHandler> g_unwind_handler{nullptr};

// Runs `call` (slot calls only), handing a forced unwind out of it to the
// handler first. A slot is a C function: what unwinds out of one is the
// thread being ended, never an exception of its own (and a catch of
// __forced_unwind by name binds a reference to no object).
template <typename Call>
auto unwind_handled(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (...) {
        if (SlotUnwindHandler handler = g_unwind_handler.load()) handler();
        // The bare rethrow lets the unwind go on after the handler returns; a forced unwind that a
        // catch ends without rethrowing makes the runtime abort the process.
        throw;
    }
}

// Only reinterprets the pointer: no terminator is added, and every slot gets the length
// separately.
const std::uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The error is read before any other slot call on this thread, which could replace the message
// last_error reports.
AbiResult<void> status_result(const SdkAbiTable& table, std::int32_t status) {
    if (status == 0) return {};
    return std::unexpected(last_error(table));
}

}  // namespace

void set_slot_unwind_handler(SlotUnwindHandler handler) {
    g_unwind_handler.store(handler);
}

const SdkAbiTable* cached_sdk_abi() {
    return g_table.load(std::memory_order_acquire);
}

const SdkAbiTable* cache_sdk_abi(const SdkAbiTable* table) {
    const SdkAbiTable* expected = nullptr;
    if (g_table.compare_exchange_strong(expected, table, std::memory_order_acq_rel)) return table;
    return expected;
}

// Reads only the first four bytes, through memcpy so no alignment or type of the capsule pointer
// is assumed; only after the version matches is the pointer treated as the full 128-byte table.
AbiResult<const SdkAbiTable*> check_sdk_abi_version(const void* table) {
    std::uint32_t version;
    std::memcpy(&version, table, sizeof version);
    if (version != kSdkAbiVersion)
        return std::unexpected(SdkAbiError::version_mismatch(version, kSdkAbiVersion));
    return static_cast<const SdkAbiTable*>(table);
}

SdkAbiError last_error(const SdkAbiTable& table) {
    const std::uint8_t* message = nullptr;
    std::size_t len = 0;
    table.last_error(&message, &len);
    // A failure with no message still yields a non-empty Call error; otherwise the SDK's bytes are
    // copied into an owned string before returning.
    if (message == nullptr || len == 0) return SdkAbiError::call("(no error message)");
    return SdkAbiError::call(std::string(reinterpret_cast<const char*>(message), len));
}

AbiResult<AbiHandle> src_handle_from_py(SdkAbiLocator locate, void* py_source) {
    AbiResult<const SdkAbiTable*> table = locate();
    // A lookup failure (capsule missing, version mismatch, Python error) is passed through as it
    // came.
    if (!table) return std::unexpected(std::move(table.error()));
    void* out = nullptr;
    const std::int32_t status =
        unwind_handled([&] { return (*table)->src_handle_from_py(py_source, &out); });
    if (status != 0) return std::unexpected(unwind_handled([&] { return last_error(**table); }));
    // A zero status with a null handle is turned into an error, so success never carries a null
    // handle.
    if (out == nullptr)
        return std::unexpected(
            SdkAbiError::call("src_handle_from_py returned null without an error"));
    return AbiHandle{out, *table};
}

void src_release(AbiHandle source) {
    unwind_handled([&] { source.table->src_release(source.handle); });
}

AbiResult<std::shared_ptr<arrow::Buffer>> encode_schema_stream(const arrow::Schema& schema) {
    // 512 is only the starting capacity; the buffer grows as the writer needs.
    auto stream = arrow::io::BufferOutputStream::Create(512);
    if (!stream.ok()) return std::unexpected(SdkAbiError::arrow_ipc(stream.status().ToString()));
    auto writer = arrow::ipc::MakeStreamWriter(*stream, std::make_shared<arrow::Schema>(schema),
                                               trace::ipc_write_options());
    if (!writer.ok()) return std::unexpected(SdkAbiError::arrow_ipc(writer.status().ToString()));
    // Close writes the end-of-stream marker; Finish must come after it or the marker would be
    // missing from the bytes.
    if (arrow::Status closed = (*writer)->Close(); !closed.ok()) {
        return std::unexpected(SdkAbiError::arrow_ipc(closed.ToString()));
    }
    auto bytes = (*stream)->Finish();
    if (!bytes.ok()) return std::unexpected(SdkAbiError::arrow_ipc(bytes.status().ToString()));
    return std::move(*bytes);
}

AbiResult<AbiHandle> evt_add_event(AbiHandle source, std::string_view name,
                                   const arrow::Schema& schema) {
    AbiResult<std::shared_ptr<arrow::Buffer>> ipc = encode_schema_stream(schema);
    if (!ipc) return std::unexpected(std::move(ipc.error()));
    const SdkAbiTable& table = *source.table;
    void* out = nullptr;
    // The IPC buffer stays alive until this function returns, which covers the whole synchronous
    // slot call.
    const std::int32_t status =
        table.evt_add_event(source.handle, bytes_of(name), name.size(), (*ipc)->data(),
                            static_cast<std::size_t>((*ipc)->size()), &out);
    if (status != 0) return std::unexpected(last_error(table));
    if (out == nullptr)
        return std::unexpected(SdkAbiError::call("evt_add_event returned null without error"));
    // The event handle is bound to the same table as its source, so every later call on it goes
    // through that table.
    return AbiHandle{out, source.table};
}

void evt_release(AbiHandle event) {
    unwind_handled([&] { event.table->evt_release(event.handle); });
}

AbiResult<std::uint32_t> evt_resolve_field(AbiHandle event, std::string_view field) {
    std::uint32_t id = 0;
    const std::int32_t status =
        event.table->evt_resolve_field(event.handle, bytes_of(field), field.size(), &id);
    if (status != 0) return std::unexpected(last_error(*event.table));
    return id;
}

AbiResult<void> evt_add_value_table(AbiHandle event, std::string_view field,
                                    std::span<const decode::ValueLabel> entries) {
    // Labels are packed into one byte array with n+1 offsets: for entries {1,"up"} and {2,"down"},
    // keys are [1,2], labels "updown" and offsets [0,2,6], so entry i's label spans offsets[i] to
    // offsets[i+1].
    std::vector<std::uint64_t> keys;
    std::vector<std::uint8_t> labels;
    std::vector<std::uint32_t> offsets;
    keys.reserve(entries.size());
    offsets.reserve(entries.size() + 1);
    offsets.push_back(0);
    for (const decode::ValueLabel& entry : entries) {
        keys.push_back(entry.key);
        labels.insert(labels.end(), entry.label.begin(), entry.label.end());
        offsets.push_back(static_cast<std::uint32_t>(labels.size()));
    }
    const std::int32_t status =
        event.table->evt_add_value_table(event.handle, bytes_of(field), field.size(), keys.data(),
                                         keys.size(), labels.data(), offsets.data());
    return status_result(*event.table, status);
}

AbiResult<void> evt_log_at(AbiHandle event, std::int64_t time_ns, const StackCell* cells,
                           std::size_t count) {
    // `count` is the number of cells actually written, which is below the event's column count
    // when values are absent.
    return status_result(*event.table,
                         event.table->evt_log_at(event.handle, time_ns, cells, count));
}

AbiResult<void> evt_flush(AbiHandle event) {
    // The flush slot is optional in the table; checking it first keeps a null function pointer
    // from ever being called.
    if (event.table->evt_flush == nullptr)
        return std::unexpected(SdkAbiError::slot_unavailable("evt_flush"));
    return status_result(*event.table, event.table->evt_flush(event.handle));
}

}  // namespace tavro::sdk_sink
