#pragma once
// The outside trace SDK's function table, as the SDK publishes it in its
// capsule, and the fixed row buffer its evt_log_at slot reads. The SDK owns
// the table and every handle; the extension reads the table in place and
// never copies it. Memory handed to a slot (names, cells, stream bytes) is
// valid only during the call.
//
// Status results: 0 is success; anything else is a failure that last_error
// then describes for the calling thread. Out arguments are preset by the
// caller (null handles, 0 ids). Only evt_flush and evt_log_batch may be null.

#include <cstddef>
#include <cstdint>

namespace tavro::sdk_sink {

inline constexpr std::uint32_t kSdkAbiVersion = 1;

struct StackCell;

extern "C" {
using SdkSrcHandleFromPy = std::int32_t (*)(void* py_source, void** out_source);
using SdkSrcRelease = void (*)(void* source);
using SdkEvtAddEvent = std::int32_t (*)(void* source, const std::uint8_t* name,
                                        std::size_t name_len, const std::uint8_t* schema_ipc,
                                        std::size_t ipc_len, void** out_event);
using SdkEvtRelease = void (*)(void* event);
using SdkEvtResolveField = std::int32_t (*)(void* event, const std::uint8_t* name,
                                            std::size_t name_len, std::uint32_t* out_id);
using SdkEvtAddValueTable = std::int32_t (*)(void* event, const std::uint8_t* field,
                                             std::size_t field_len, const std::uint64_t* keys,
                                             std::size_t n, const std::uint8_t* labels,
                                             const std::uint32_t* label_offsets);
using SdkEvtLogAt = std::int32_t (*)(void* event, std::int64_t time_ns, const StackCell* cells,
                                     std::size_t count);
using SdkLastError = void (*)(const std::uint8_t** out_message, std::size_t* out_len);
using SdkEvtFlush = std::int32_t (*)(void* event);
using SdkEvtLogBatch = std::int32_t (*)(void* event, const std::uint8_t* ipc, std::size_t ipc_len);
}

struct SdkAbiTable {
    std::uint32_t abi_version;
    std::uint32_t reserved_4;
    void* reserved_8;
    void* reserved_16;
    void* reserved_24;
    SdkSrcHandleFromPy src_handle_from_py;
    SdkSrcRelease src_release;
    SdkEvtAddEvent evt_add_event;
    SdkEvtRelease evt_release;
    SdkEvtResolveField evt_resolve_field;
    SdkEvtAddValueTable evt_add_value_table;
    void* reserved_80;
    SdkEvtLogAt evt_log_at;
    SdkLastError last_error;
    void* reserved_104;
    SdkEvtFlush evt_flush;         // may be null
    SdkEvtLogBatch evt_log_batch;  // may be null
};

static_assert(sizeof(void*) == 8, "the SDK table is laid out for 64-bit pointers");
static_assert(offsetof(SdkAbiTable, abi_version) == 0);
static_assert(offsetof(SdkAbiTable, src_handle_from_py) == 32);
static_assert(offsetof(SdkAbiTable, src_release) == 40);
static_assert(offsetof(SdkAbiTable, evt_add_event) == 48);
static_assert(offsetof(SdkAbiTable, evt_release) == 56);
static_assert(offsetof(SdkAbiTable, evt_resolve_field) == 64);
static_assert(offsetof(SdkAbiTable, evt_add_value_table) == 72);
static_assert(offsetof(SdkAbiTable, evt_log_at) == 88);
static_assert(offsetof(SdkAbiTable, last_error) == 96);
static_assert(offsetof(SdkAbiTable, evt_flush) == 112);
static_assert(offsetof(SdkAbiTable, evt_log_batch) == 120);
static_assert(sizeof(SdkAbiTable) == 128);

// The column type of a cell, and so how its payload reads.
enum class CellKind : std::uint8_t {
    UInt8 = 5,     // payload byte 0
    UInt16 = 6,    // bytes 0-1
    UInt32 = 7,    // bytes 0-3
    UInt64 = 8,    // bytes 0-7
    Float64 = 10,  // bytes 0-7, IEEE 754
    Boolean = 11,  // byte 0: 0 or 1
    Text = 13,     // bytes 0-7 address of UTF-8 bytes, 8-11 length
    Bytes = 14,    // as Text
};

// One cell of a row: 24 bytes at 4-byte alignment, so the 8-byte payload
// values need not be aligned. Payloads are copied in and out with memcpy,
// never loaded in place. Bytes the kind does not use are zero.
struct StackCell {
    std::uint32_t field_id;
    CellKind kind;
    std::uint8_t zero[3];
    std::uint8_t payload[16];
};

static_assert(sizeof(StackCell) == 24);
static_assert(alignof(StackCell) == 4);
static_assert(offsetof(StackCell, kind) == 4);
static_assert(offsetof(StackCell, payload) == 8);

inline constexpr std::size_t kStackRowCells = 48;

// The row handed to evt_log_at: a count, then the cells; the slot gets the
// address of the first cell. Lives on the stack, filled anew for each row.
struct StackRow {
    std::uint32_t count;
    StackCell cells[kStackRowCells];
};

static_assert(offsetof(StackRow, cells) == 4);
static_assert(sizeof(StackRow) == 4 + kStackRowCells * 24);

}  // namespace tavro::sdk_sink
