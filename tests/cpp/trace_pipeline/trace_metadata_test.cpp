/*
 * Checks TraceMetadata, which folds IPC messages keyed by segment id into a per-segment record,
 * and MetadataOnlyStore, which keeps the same record. as_ipc replays each segment as start,
 * schema, value tables, then end, and snapshot exposes the stored map itself. The helpers msg,
 * field and batch build messages, and describe flattens a replay into one string per message so
 * whole sequences compare at once. The cases cover the merge rules: rows leave the record alone,
 * the earliest start and the last end win, schemas and tables merge, and tables for unknown events
 * or fields are dropped.
 */
#include "trace_pipeline/trace_metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace_pipeline/store.hpp"

namespace tavro::trace_pipeline {
namespace {

// Two distinct segment ids. Every test keys its messages by one of them.
const trace::Uuid kSegA = trace::Uuid::v7_from_parts(1000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
const trace::Uuid kSegB = trace::Uuid::v7_from_parts(2000, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9});

// The source name defaults to "Packet", which describe puts at the front of each line.
trace::IpcMessageWithId msg(const trace::Uuid& id, trace::IpcMessage m,
                            std::string source = "Packet") {
    return trace::IpcMessageWithId{id, std::move(source), std::move(m)};
}

trace::TraceEventFieldMetadata field(std::string name, trace::DataType type,
                                     std::optional<std::string> unit = std::nullopt) {
    return trace::TraceEventFieldMetadata{std::move(name), type, std::move(unit)};
}

// Only the name and a row count are set. The record never reads a batch's contents.
trace::TraceEventBatch batch(std::string event) {
    trace::TraceEventBatch b;
    b.event_name = std::move(event);
    b.num_rows = 1;
    return b;
}

// A compact text of a replay, to compare whole sequences at once.
std::vector<std::string> describe(const std::vector<trace::IpcMessageWithId>& replay) {
    std::vector<std::string> out;
    for (const auto& m : replay) {
        // Every line starts with the replayed message's own source_name, so a test can see which
        // source name a segment took.
        std::string d = m.source_name + " ";
        if (const auto* s = std::get_if<trace::TraceSegmentStart>(&m.msg)) {
            d += fmt::format("start {} {}", s->time_ns, s->source_name);
        } else if (const auto* e = std::get_if<trace::TraceSegmentEnd>(&m.msg)) {
            d += fmt::format("end {}", e->time_ns);
        } else if (const auto* sc = std::get_if<trace::TraceEventSchema>(&m.msg)) {
            d += "schema " + sc->name;
            for (const auto& f : sc->fields)
                d += fmt::format(" {}:{}{}", f.name, f.data_type, f.unit ? "/" + *f.unit : "");
            if (sc->event_type) d += " type=" + *sc->event_type;
        } else if (const auto* t = std::get_if<trace::TraceEventFieldNamedValues>(&m.msg)) {
            d += fmt::format("table {}.{}", t->event_name, t->field_name);
            for (const auto& [k, v] : t->values) d += fmt::format(" {}={}", k, v);
        } else {
            // Batches and single events both read as row.
            d += "row";
        }
        out.push_back(d);
    }
    return out;
}

TEST(TraceMetadata, ReplayOfASegmentIsStartSchemaTablesEnd) {
    TraceMetadata md;
    md.update(msg(kSegA, trace::TraceSegmentStart{100, "Packet"}));
    md.update(msg(kSegA, trace::TraceEventSchema{"p/packets",
                                                 {field("len", trace::DataType::UInt32, "B"),
                                                  field("proto", trace::DataType::UInt8)},
                                                 "tavro.packet.v1"}));
    md.update(msg(kSegA, trace::TraceEventFieldNamedValues{
                             "p/packets", "proto", {{trace::CellValue::uint8(6), "tcp"}}}));
    md.update(msg(
        kSegA, trace::TraceEventFieldNamedValues{"p/packets", "len", {}}));  // empty: not replayed
    // The batch is left out of the replay as well: rows do not enter the record.
    md.update(msg(kSegA, batch("p/packets")));
    md.update(msg(kSegA, trace::TraceSegmentEnd{900}));
    EXPECT_EQ(describe(md.as_ipc()),
              (std::vector<std::string>{
                  "Packet start 100 Packet",
                  "Packet schema p/packets len:UInt32/B proto:UInt8 type=tavro.packet.v1",
                  "Packet table p/packets.proto 6=tcp",
                  "Packet end 900",
              }));
    for (const auto& m : md.as_ipc()) EXPECT_EQ(m.segment_id, kSegA);
}

TEST(TraceMetadata, RowsOfAnUnseenSegmentOpenItWithoutAStart) {
    TraceMetadata md;
    // A batch from a segment never seen before adds an entry to the map, yet as_ipc yields nothing
    // until that segment has a schema.
    md.update(msg(kSegB, batch("e"), "Late"));
    EXPECT_EQ(md.snapshot()->size(), 1u);
    EXPECT_TRUE(md.as_ipc().empty()) << "no start, no schema yet";
    md.update(msg(kSegB,
                  trace::TraceEventSchema{"e", {field("x", trace::DataType::Int64)}, std::nullopt},
                  "Late"));
    EXPECT_EQ(describe(md.as_ipc()), (std::vector<std::string>{"Late schema e x:Int64"}));

    // A single row that opens a segment sets its end; later rows of a known
    // segment change nothing.
    TraceMetadata single;
    // A single event opening a segment sets its end time to 500, while a batch does not. The event
    // at 700 finds the segment known and leaves the end alone.
    single.update(msg(kSegA, trace::TraceEvent{500, "e", {}}));
    single.update(msg(kSegA, trace::TraceEvent{700, "e", {}}));
    EXPECT_EQ(describe(single.as_ipc()), (std::vector<std::string>{"Packet end 500"}));
}

TEST(TraceMetadata, RowsLeaveTheRecordUntouched) {
    TraceMetadata md;
    md.update(msg(kSegA, trace::TraceSegmentStart{1, "Packet"}));
    const auto before = md.snapshot();
    md.update(msg(kSegA, batch("e")));
    md.update(msg(kSegA, trace::TraceEvent{5, "e", {}}));
    // Rows keep snapshot() returning the very same shared map, so readers holding the earlier
    // pointer see no change.
    EXPECT_EQ(md.snapshot(), before) << "the same map, not a copy";
}

TEST(TraceMetadata, SchemaUpsertKeepsStoredFieldsAndFirstEventType) {
    TraceMetadata md;
    md.update(msg(kSegA, trace::TraceEventSchema{"e",
                                                 {field("a", trace::DataType::UInt8, "B"),
                                                  field("b", trace::DataType::String)},
                                                 std::nullopt}));
    // Field a keeps its stored UInt8 type and unit B even though this schema gives UInt16 with no
    // unit. The new field c is added at the end, and the event type, unset before, becomes first.
    md.update(msg(kSegA, trace::TraceEventSchema{"e",
                                                 {field("a", trace::DataType::UInt16),
                                                  field("c", trace::DataType::Int64)},
                                                 "first"}));
    // Empty fields change nothing, and second does not replace the event type already set.
    md.update(msg(kSegA, trace::TraceEventSchema{"e", {}, "second"}));
    EXPECT_EQ(describe(md.as_ipc()),
              (std::vector<std::string>{"Packet schema e a:UInt8/B b:String c:Int64 type=first"}));
}

TEST(TraceMetadata, ValueTablesMergeWithTheLatestLabel) {
    TraceMetadata md;
    // A table sent before its event's schema is lost for good.
    md.update(msg(kSegA, trace::TraceEventFieldNamedValues{
                             "e", "k", {{trace::CellValue::uint8(9), "early"}}}));
    md.update(msg(
        kSegA, trace::TraceEventSchema{"e", {field("k", trace::DataType::UInt8)}, std::nullopt}));
    md.update(
        msg(kSegA,
            trace::TraceEventFieldNamedValues{
                "e", "k", {{trace::CellValue::uint8(1), "a"}, {trace::CellValue::uint8(2), "b"}}}));
    // Merging with the table before gives 1=a 2=B 3=c: key 2 takes the newer label and key 1
    // stays.
    md.update(
        msg(kSegA,
            trace::TraceEventFieldNamedValues{
                "e", "k", {{trace::CellValue::uint8(2), "B"}, {trace::CellValue::uint8(3), "c"}}}));
    // Tables for an unknown field or an unknown event are dropped, like the early table above.
    md.update(msg(kSegA, trace::TraceEventFieldNamedValues{
                             "e", "missing", {{trace::CellValue::uint8(1), "x"}}}));
    md.update(msg(kSegA, trace::TraceEventFieldNamedValues{
                             "other", "k", {{trace::CellValue::uint8(1), "x"}}}));
    EXPECT_EQ(describe(md.as_ipc()), (std::vector<std::string>{"Packet schema e k:UInt8",
                                                               "Packet table e.k 1=a 2=B 3=c"}));
}

TEST(TraceMetadata, EarliestStartAndLastEndWin) {
    TraceMetadata md;
    md.update(msg(kSegA, trace::TraceSegmentStart{50, "A"}));
    // 20 is earlier than 50, so this start wins and brings its source name, which becomes the
    // prefix of both lines in the replay.
    md.update(msg(kSegA, trace::TraceSegmentStart{20, "Renamed"}));
    // 30 is later than 20, so this start changes nothing.
    md.update(msg(kSegA, trace::TraceSegmentStart{30, "Renamed"}));
    md.update(msg(kSegA, trace::TraceSegmentEnd{90}));
    // The last end wins even though it is earlier: 70 replaces 90.
    md.update(msg(kSegA, trace::TraceSegmentEnd{70}));
    EXPECT_EQ(describe(md.as_ipc()),
              (std::vector<std::string>{"Renamed start 20 Renamed", "Renamed end 70"}));
}

TEST(TraceMetadata, SegmentsAreKeptAfterTheirEnd) {
    MetadataOnlyStore store;
    ASSERT_TRUE(store.update(msg(kSegA, trace::TraceSegmentStart{1, "A"}, "A")));
    // Segment A keeps its record after its end message, and its lines replay ahead of segment B's.
    ASSERT_TRUE(store.update(msg(kSegA, trace::TraceSegmentEnd{2}, "A")));
    ASSERT_TRUE(store.update(msg(kSegB, trace::TraceSegmentStart{3, "B"}, "B")));
    auto replay = store.metadata_as_ipc();
    ASSERT_TRUE(replay);
    EXPECT_EQ(describe(*replay),
              (std::vector<std::string>{"A start 1 A", "A end 2", "B start 3 B"}));
}

}  // namespace
}  // namespace tavro::trace_pipeline
