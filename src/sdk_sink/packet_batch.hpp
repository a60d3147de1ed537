#pragma once
// The batch road of packet rows into the SDK: the packet columns in the
// trace column writer's reusable buffers, up to 256 rows, handed to the
// SDK's evt_log_batch slot as one Arrow IPC stream written straight from
// them. Only the packet event takes this road, and only when the SDK
// accepted the zero-row probe at registration; stats rows always go row by
// row.
//
// A batch is used by one thread at a time (under the decoder's lock).

#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "decode/packet_row.hpp"
#include "dissect/dissected_packet.hpp"
#include "sdk_sink/sdk_abi.hpp"
#include "trace/column_writer.hpp"

namespace tavro::sdk_sink {

class PacketBatch {
  public:
    // Rows that make a batch; the append that reaches it sends at once.
    static constexpr std::size_t kRows = 256;

    // Empty columns over `batch_schema`. A schema whose columns differ from
    // the packet schema's in number or type still makes a batch, but every
    // send of it fails.
    explicit PacketBatch(std::shared_ptr<arrow::Schema> batch_schema);

    // Appends one row: the packet's values, nulls where it has none. False,
    // with nothing appended, when a text or bytes value does not fit its
    // column within this batch (trace::Column::kMaxBytes).
    [[nodiscard]] bool append_packet(std::int64_t time_ns, const dissect::DissectedPacket& packet,
                                     decode::StoredFrame stored);
    std::size_t pending() const { return columns_.rows(); }
    const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

    // Appends the pending rows as one Arrow IPC stream (schema message,
    // record batch in arrival order, end marker) to `out`; the batch is
    // empty afterwards, also on failure.
    Status write_pending(trace::ByteBuffer& out);

    // Drops the pending rows unsent.
    void drop_pending() { columns_.clear(); }

    // TEST-ONLY: lowers the per-column byte limit, so that tests reach it
    // without gigabytes.
    void set_byte_limit(std::size_t limit);
    std::size_t byte_limit() const { return byte_limit_; }

  private:
    std::shared_ptr<arrow::Schema> schema_;
    // Null with the reason when the schema does not fit the packet columns.
    std::optional<trace::IpcBatchEncoder> encoder_;
    std::optional<Error> unfit_;
    trace::ColumnarBatch columns_;
    std::size_t byte_limit_ = trace::Column::kMaxBytes;
    bool taken_ = false;  // single-user guard: appends and sends never nest
};

// The schema of the batches: the event schema's fields in order with their
// names, types and field metadata; time_ns keeps its nullability and every
// later field is nullable; no schema metadata.
std::shared_ptr<arrow::Schema> packet_batch_schema(const arrow::Schema& event_schema);

// Sends `batch` as one Arrow IPC stream, written into this thread's reused
// output buffer. SlotUnavailable when the table has no batch slot.
AbiResult<void> evt_log_batch(AbiHandle event, const arrow::RecordBatch& batch);

// Sends a zero-row batch of the batch schema: a PacketBatch when the SDK
// takes it, null when the SDK has no batch slot (logged at INFO), or the
// error "probe evt_log_batch: ...".
Result<std::unique_ptr<PacketBatch>> probe_log_batch(AbiHandle event,
                                                     const arrow::Schema& event_schema);

// Sends the pending rows of `batch`, if any; nothing for a null batch. The
// pending rows are gone whatever the outcome.
Status log_pending(std::string_view event_name, AbiHandle event, PacketBatch* batch);

}  // namespace tavro::sdk_sink
