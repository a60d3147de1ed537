#pragma once
// Thin wrappers around the slots of the SDK's table, each returning its
// result or an SdkAbiError, and the process-wide cell that keeps the table
// once it was found.
//
// The wrappers hold no lock and take no interpreter lock: which thread calls
// them, and under which lock, is the sink's affair. Every call is
// synchronous. A failed call is explained by last_error, asked at once on
// the same thread.

#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "decode/value_tables.hpp"
#include "sdk_sink/sdk_abi_error.hpp"
#include "sdk_sink/sdk_abi_table.hpp"

namespace tavro::sdk_sink {

inline constexpr std::string_view kSdkAbiCapsuleKey = "tavro_sdk_abi_v1";

// An SDK handle with the table it came from; every call on it goes through
// that table. Plain data: ownership is the holder's (the sink and its events).
struct AbiHandle {
    void* handle = nullptr;
    const SdkAbiTable* table = nullptr;
};

// The table address once a lookup succeeded; null before. Readers take no lock.
const SdkAbiTable* cached_sdk_abi();
// Stores `table` unless another thread stored one first; returns the stored one.
const SdkAbiTable* cache_sdk_abi(const SdkAbiTable* table);
// Checks the version word of the table a capsule points at.
AbiResult<const SdkAbiTable*> check_sdk_abi_version(const void* table);

// How the table is found: the capsule lookup in the extension, a fake in tests.
using SdkAbiLocator = AbiResult<const SdkAbiTable*> (*)();

// A thread's runtime may end it by a forced unwind from inside a slot (an
// exiting interpreter ends a thread that asks for its lock back so). The
// slots that run in destructors or with the caller's own frames unable to
// let it through (src_handle_from_py with the last_error that explains it,
// src_release, evt_release) call this handler first: it may end the
// thread's run for good (never return); when it returns, or none is set,
// the unwind goes on.
using SlotUnwindHandler = void (*)();
void set_slot_unwind_handler(SlotUnwindHandler handler);

// Looks the table up, then asks the SDK for the handle of `py_source` (a
// borrowed Python object). Called with the interpreter lock held.
AbiResult<AbiHandle> src_handle_from_py(SdkAbiLocator locate, void* py_source);
void src_release(AbiHandle source);

// Registers `name` on the source with `schema` sent as a schema-only Arrow
// IPC stream.
AbiResult<AbiHandle> evt_add_event(AbiHandle source, std::string_view name,
                                   const arrow::Schema& schema);
void evt_release(AbiHandle event);
AbiResult<std::uint32_t> evt_resolve_field(AbiHandle event, std::string_view field);
AbiResult<void> evt_add_value_table(AbiHandle event, std::string_view field,
                                    std::span<const decode::ValueLabel> entries);
AbiResult<void> evt_log_at(AbiHandle event, std::int64_t time_ns, const StackCell* cells,
                           std::size_t count);
// SlotUnavailable, without a call, when the table has no flush slot.
AbiResult<void> evt_flush(AbiHandle event);
// The failure the SDK just reported to this thread, as a Call error.
SdkAbiError last_error(const SdkAbiTable& table);

// A schema as an Arrow IPC stream of the schema message and the end marker.
AbiResult<std::shared_ptr<arrow::Buffer>> encode_schema_stream(const arrow::Schema& schema);

}  // namespace tavro::sdk_sink
