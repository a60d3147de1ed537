#pragma once
// The packet sink that writes into the outside trace SDK through its capsule
// table: registers each event's schema, resolves its field names to ids
// once, and hands rows over as StackRows (evt_log_at) or, for a packet event
// whose SDK takes batches, as Arrow IPC batches of up to 256 rows.
//
// Every operation completes without suspending. A sink and its events are
// used by one thread at a time (the decoder's lock); acquire_source runs with
// the interpreter lock held, everything else with it released: the SDK's
// slots take it themselves when they need Python. The sink is dropped before
// its events, so the SDK sees src_release before their evt_release.

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "decode/packet_row.hpp"
#include "decode/stats_sample.hpp"
#include "decode/value_tables.hpp"
#include "dissect/dissected_packet.hpp"
#include "sdk_sink/packet_batch.hpp"
#include "sdk_sink/sdk_abi.hpp"

namespace tavro::sdk_sink {

// Rows are filled into a StackRow of this many cells; registration refuses
// an event with more emittable columns.
inline constexpr std::size_t kStackRowBudget = kStackRowCells;

// A registered event; releases its SDK handle when dropped, and drops the
// rows its batch still holds unsent.
class SdkEvent {
  public:
    SdkEvent(std::string name, AbiHandle handle,
             std::shared_ptr<const std::vector<std::uint32_t>> field_ids,
             std::unique_ptr<PacketBatch> batch)
        : name_(std::move(name)),
          handle_(handle),
          field_ids_(std::move(field_ids)),
          batch_(std::move(batch)) {}
    SdkEvent(SdkEvent&& other) noexcept;
    SdkEvent& operator=(SdkEvent&& other) noexcept;
    SdkEvent(const SdkEvent&) = delete;
    SdkEvent& operator=(const SdkEvent&) = delete;
    ~SdkEvent();

    const std::string& name() const { return name_; }
    AbiHandle handle() const { return handle_; }
    std::span<const std::uint32_t> field_ids() const { return *field_ids_; }
    PacketBatch* batch() const { return batch_.get(); }

  private:
    std::string name_;
    AbiHandle handle_;
    std::shared_ptr<const std::vector<std::uint32_t>> field_ids_;
    std::unique_ptr<PacketBatch> batch_;
};

class SdkAbiSink {
  public:
    using Event = SdkEvent;

    // Binds to the trace source `py_source` (a borrowed Python object),
    // finding the SDK's table with `locate`. Interpreter lock held.
    static Result<SdkAbiSink> acquire_source(SdkAbiLocator locate, void* py_source);

    SdkAbiSink(SdkAbiSink&& other) noexcept : source_(std::exchange(other.source_, AbiHandle{})) {}
    SdkAbiSink& operator=(SdkAbiSink&& other) noexcept;
    SdkAbiSink(const SdkAbiSink&) = delete;
    SdkAbiSink& operator=(const SdkAbiSink&) = delete;
    ~SdkAbiSink();

    // The SyncPacketSink operations.
    Result<SdkEvent> add_event_now(std::string_view name,
                                   const std::shared_ptr<arrow::Schema>& schema);
    Status add_value_table_now(SdkEvent& event, std::string_view field,
                               std::span<const decode::ValueLabel> entries);
    Status emit_pkt_row_now(SdkEvent& event, std::int64_t time_ns,
                            const dissect::DissectedPacket& packet, decode::StoredFrame stored);
    Status emit_pkt_stats_row_now(SdkEvent& event, std::int64_t time_ns,
                                  const decode::StatsSample& sample);
    // Hands the event's pending batch rows over, then asks the SDK to flush it.
    Status flush_now(SdkEvent& event);
    // Whether the next packet emit on `event` calls the SDK (which may block):
    // every row of a row-by-row event, the row that fills a batch.
    bool emit_may_wait(const SdkEvent& event) const {
        const PacketBatch* batch = event.batch();
        return batch == nullptr || batch->pending() + 1 >= PacketBatch::kRows;
    }

    AbiHandle source() const { return source_; }

  private:
    explicit SdkAbiSink(AbiHandle source) : source_(source) {}
    AbiHandle source_;
};

}  // namespace tavro::sdk_sink
