/*
 * Implements the fake SDK function table. Each slot first goes through enter, which appends the
 * slot's name to FakeSdk::calls and returns any failure scripted in FakeSdk::failures. If nothing
 * is scripted, the slot copies what it was handed into the process-wide FakeSdk. g_table points at
 * these static functions and is what fake_table and locate_fake give out. set_fake_optional_slots
 * nulls or restores evt_flush and evt_log_batch in that same table, and reset clears every record
 * and script and turns both slots back on. The handles handed back are the addresses of two
 * file-scope ints.
 */
#include "support/fake_sdk.hpp"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstring>

namespace tavro::sdk_sink::test_support {

namespace {

// Only the addresses matter: they are the source and event handles that the slots write to *out,
// and nothing reads through them here.
int g_source = 1;
int g_event = 2;

std::string text_of(const std::uint8_t* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Records the call; a failure configured for the slot sets its error.
std::optional<FakeFailure> enter(const char* slot) {
    FakeSdk& sdk = FakeSdk::get();
    sdk.calls.emplace_back(slot);
    auto it = sdk.failures.find(slot);
    if (it == sdk.failures.end()) return std::nullopt;
    // A failure without a message leaves error empty, so a later last_error call writes nothing to
    // its outputs.
    sdk.error = it->second.message.value_or("");
    return it->second;
}

std::int32_t src_handle_from_py(void*, void** out) {
    // With null_out the slot returns 0 but never writes *out, so the caller's handle keeps
    // whatever it held before.
    if (auto f = enter("src_handle_from_py")) return f->null_out ? 0 : f->status;
    *out = &g_source;
    return 0;
}

void src_release(void*) {
    enter("src_release");
}

std::int32_t evt_add_event(void*, const std::uint8_t*, std::size_t, const std::uint8_t* ipc,
                           std::size_t len, void** out) {
    if (auto f = enter("evt_add_event")) return f->null_out ? 0 : f->status;
    // The IPC bytes are copied into a buffer the reader owns; a stream that won't open returns 7,
    // and the schema of one that does is kept for the test.
    std::shared_ptr<arrow::Buffer> buffer = arrow::Buffer::FromString(text_of(ipc, len));
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(
        std::make_shared<arrow::io::BufferReader>(buffer));
    if (!reader.ok()) return 7;
    FakeSdk::get().schemas.push_back((*reader)->schema());
    *out = &g_event;
    return 0;
}

void evt_release(void*) {
    enter("evt_release");
}

std::int32_t evt_resolve_field(void*, const std::uint8_t* name, std::size_t len,
                               std::uint32_t* out) {
    if (auto f = enter("evt_resolve_field")) return f->status;
    FakeSdk& sdk = FakeSdk::get();
    // A name resolved a second time keeps its first id, since emplace inserts nothing; the first
    // three distinct names get 1000, 993 and 986.
    const std::string field = text_of(name, len);
    // Not positional: ids count down from 1000 in order of first resolution.
    auto [it, fresh] =
        sdk.ids.emplace(field, 1000 - static_cast<std::uint32_t>(sdk.ids.size()) * 7);
    *out = it->second;
    return 0;
}

std::int32_t evt_add_value_table(void*, const std::uint8_t* field, std::size_t len,
                                 const std::uint64_t* keys, std::size_t n,
                                 const std::uint8_t* labels, const std::uint32_t* offsets) {
    if (auto f = enter("evt_add_value_table")) return f->status;
    FakeValueTable t;
    t.field = text_of(field, len);
    t.keys.assign(keys, keys + n);
    // offsets holds n + 1 entries, and offsets[n] is the total length of the concatenated labels
    // copied below.
    t.offsets.assign(offsets, offsets + n + 1);
    t.labels = text_of(labels, offsets[n]);
    FakeSdk::get().value_tables.push_back(std::move(t));
    return 0;
}

std::int32_t evt_log_at(void*, std::int64_t time_ns, const sdk_sink::StackCell* cells,
                        std::size_t count) {
    if (auto f = enter("evt_log_at")) return f->status;
    FakeRow row{time_ns, {}};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cells);
    for (std::size_t i = 0; i < count; ++i) {
        // Each cell is read as a 24-byte record: field id in bytes 0 to 3, kind in byte 4, and an
        // 8-byte payload from byte 8.
        const std::uint8_t* c = bytes + 24 * i;
        FakeCell cell{};
        std::memcpy(&cell.field_id, c, 4);
        cell.kind = c[4];
        cell.raw.assign(c, c + 24);
        // For kinds 13 and 14 the payload is a pointer at byte 8 and a 32-bit length at byte 16,
        // and the pointed-to bytes are copied during the call.
        if (cell.kind == 13 || cell.kind == 14) {
            std::uintptr_t address;
            std::uint32_t n;
            std::memcpy(&address, c + 8, 8);
            std::memcpy(&n, c + 16, 4);
            cell.bytes = text_of(reinterpret_cast<const std::uint8_t*>(address), n);
        } else {
            std::memcpy(&cell.value, c + 8, 8);
        }
        row.cells.push_back(std::move(cell));
    }
    FakeSdk::get().rows.push_back(std::move(row));
    return 0;
}

void last_error(const std::uint8_t** message, std::size_t* len) {
    FakeSdk& sdk = FakeSdk::get();
    sdk.calls.emplace_back("last_error");
    // last_error is recorded but bypasses enter, so it cannot be scripted to fail; with no error
    // set it leaves both outputs untouched.
    if (sdk.error.empty()) return;
    *message = reinterpret_cast<const std::uint8_t*>(sdk.error.data());
    *len = sdk.error.size();
}

std::int32_t evt_flush(void*) {
    if (auto f = enter("evt_flush")) return f->status;
    return 0;
}

std::int32_t evt_log_batch(void*, const std::uint8_t* ipc, std::size_t len) {
    if (auto f = enter("evt_log_batch")) return f->status;
    std::shared_ptr<arrow::Buffer> buffer = arrow::Buffer::FromString(text_of(ipc, len));
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(
        std::make_shared<arrow::io::BufferReader>(buffer));
    if (!reader.ok()) return 7;
    std::shared_ptr<arrow::RecordBatch> batch, extra;
    // The stream must hold exactly one batch: none returns 8, and a second one returns 9.
    if (!(*reader)->ReadNext(&batch).ok() || !batch) return 8;
    if (!(*reader)->ReadNext(&extra).ok() || extra) return 9;
    FakeSdk::get().batches.push_back(batch);
    return 0;
}

sdk_sink::SdkAbiTable g_table = [] {
    sdk_sink::SdkAbiTable t{};
    t.abi_version = 1;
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
}();

}  // namespace

FakeSdk& FakeSdk::get() {
    static FakeSdk sdk;
    return sdk;
}

void FakeSdk::reset() {
    *this = FakeSdk{};
    set_fake_optional_slots(true, true);
}

std::size_t FakeSdk::count(const std::string& slot) const {
    std::size_t n = 0;
    // Counts exact name matches over the whole call list.
    for (const auto& c : calls) n += c == slot;
    return n;
}

sdk_sink::SdkAbiTable& fake_table() {
    return g_table;
}

void set_fake_optional_slots(bool flush, bool log_batch) {
    // The change is made to the single table every test shares, and it lasts until the next reset
    // or call.
    g_table.evt_flush = flush ? evt_flush : nullptr;
    g_table.evt_log_batch = log_batch ? evt_log_batch : nullptr;
}

sdk_sink::AbiResult<const sdk_sink::SdkAbiTable*> locate_fake() {
    return &g_table;
}

}  // namespace tavro::sdk_sink::test_support
