#pragma once
// A pure C++ stand-in for the SDK's function table: records every slot call
// with copies of what it was handed, and fails a slot on request. One
// process-wide instance (the slots are plain function pointers); tests reset
// it in their fixture.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk_sink/sdk_abi.hpp"

namespace tavro::sdk_sink::test_support {

struct FakeCell {
    std::uint32_t field_id;
    std::uint8_t kind;
    std::uint64_t value = 0;        // integer, boolean and float bits
    std::string bytes;              // text and byte payloads
    std::vector<std::uint8_t> raw;  // all 24 bytes as handed over
};

struct FakeRow {
    std::int64_t time_ns;
    std::vector<FakeCell> cells;
};

struct FakeValueTable {
    std::string field;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> offsets;
    std::string labels;
};

// What a slot does when asked to fail.
struct FakeFailure {
    std::int32_t status = 1;
    std::optional<std::string> message;  // none: last_error gives null
    bool null_out = false;               // status 0 with a null handle instead
};

struct FakeSdk {
    std::vector<std::string> calls;  // slot names in order
    std::map<std::string, FakeFailure> failures;
    std::vector<FakeRow> rows;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    std::vector<FakeValueTable> value_tables;
    std::vector<std::shared_ptr<arrow::Schema>> schemas;
    std::map<std::string, std::uint32_t> ids;  // field name -> id handed out
    std::string error;

    static FakeSdk& get();
    void reset();
    std::size_t count(const std::string& slot) const;
};

// The table, with or without its optional slots, and its version word.
sdk_sink::SdkAbiTable& fake_table();
void set_fake_optional_slots(bool flush, bool log_batch);
sdk_sink::AbiResult<const sdk_sink::SdkAbiTable*> locate_fake();
// A Python object stand-in: any non-null pointer.
inline void* fake_py_source() {
    static int object = 0;
    return &object;
}

}  // namespace tavro::sdk_sink::test_support
