/*
 * Checks how trace messages encode into pb::PublishRequest bytes. Golden hex strings cover each
 * message kind and each cell value type. Further tests check that from_ipc copies every field out
 * of a shared message, check PublishStatus's text form, and round-trip a request through Python's
 * protobuf runtime. encode_one is the common path: it wraps one message in a request, encodes it,
 * and checks the size against encoded_len and against a protobuf reparse before returning hex. The
 * golden strings fix the exact byte order, while the reparse only demands equal content.
 */
#include "trace_grpc/trace_message.hpp"

#include <arrow/buffer.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "support/run_python.hpp"
#include "trace_grpc/publish_request_codec.hpp"
#include "trace_grpc/publish_status_text.hpp"

namespace tavro::trace_grpc {
namespace {

using trace::CellValue;
using trace::DataType;
using trace::IpcMessageWithId;

// Two lowercase hex digits per byte, so a golden mismatch prints as readable bytes.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// Uuid bytes 0 to 15; the round-trip test compares segment_id against exactly that hex.
trace::Uuid counting_id() {
    trace::Uuid::Bytes b{};
    for (std::uint8_t i = 0; i < 16; ++i) b[i] = i;
    return trace::Uuid(b);
}

// Takes the message by value so from_ipc can move out of it.
std::string encode_one(IpcMessageWithId message) {
    pb::PublishRequest request;
    *request.add_messages() = from_ipc(std::move(message));
    const std::string bytes = encode_publish_request(request);
    // encoded_len must predict the encoder's output size exactly, not just bound it.
    EXPECT_EQ(bytes.size(), encoded_len(request));
    // Whatever the field order, protobuf itself reads back the same message.
    pb::PublishRequest back;
    EXPECT_TRUE(back.ParseFromString(bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, request));
    return hex(bytes);
}

// Hex prefix shared by every case built with a default Uuid; each case appends its own fields
// after it.
const std::string kZeroId = "0a10" + std::string(32, '0');

TEST(TraceMessageBytes, GoldenMessages) {
    struct Case {
        const char* what;
        IpcMessageWithId message;
        std::string want;
    };
    // An event whose only field is null, to show a null cell still writes its entry.
    trace::TraceEvent null_event{0, "e", {}};
    null_event.fields.emplace("f", CellValue::null());
    trace::TraceEventFieldNamedValues table{"e", "f", {}};
    table.values.emplace(CellValue::uint8(6), "tcp");
    const Case cases[] = {
        // The zero time is not written: field 3 holds an empty message.
        {"segment end at 0",
         {counting_id(), "s", trace::TraceSegmentEnd{0}},
         "0a17"
         "0a10000102030405060708090a0b0c0d0e0f"
         "1a00"
         "3a0173"},
        {"segment start",
         {trace::Uuid(), "s", trace::TraceSegmentStart{1, "s"}},
         "0a23" + kZeroId +
             "120c"
             "090100000000000000"
             "120173"
             "3a0173"},
        // A present but empty unit is written; an absent one is not. TimestampNs is 11, Int8 is 1.
        {"schema",
         {trace::Uuid(), "s",
          trace::TraceEventSchema{
              "e",
              {{"a", DataType::Int8, ""}, {"t", DataType::TimestampNs, std::nullopt}},
              std::nullopt}},
         "0a2a" + kZeroId +
             "2213"
             "0a0165"
             "1207"
             "0a0161"
             "1001"
             "1a00"
             "1205"
             "0a0174"
             "100b"
             "3a0173"},
        {"schema with event type",
         {trace::Uuid(), "s", trace::TraceEventSchema{"e", {}, "t"}},
         "0a1d" + kZeroId +
             "2206"
             "0a0165"
             "1a0174"
             "3a0173"},
        // A null cell still carries its (empty) value message.
        {"event with a null cell",
         {trace::Uuid(), "s", null_event},
         "0a21" + kZeroId +
             "320a"
             "120165"
             "1a05"
             "0a0166"
             "1200"
             "3a0173"},
        {"value table",
         {trace::Uuid(), "s", table},
         "0a28" + kZeroId +
             "2a11"
             "0a0165"
             "120166"
             "1a09"
             "0a03746370"
             "12022806"
             "3a0173"},
        // Zero rows, not sorted and no bytes are not written; the one-of
        // (field 8) comes before source_name (field 7).
        {"batch",
         {trace::Uuid(), "s", trace::TraceEventBatch{"e", nullptr, -1, 5, 0, false}},
         "0a2c" + kZeroId +
             "4215"
             "0a0165"
             "19ffffffffffffffff"
             "210500000000000000"
             "3a0173"},
        {"batch with rows",
         {trace::Uuid(), "",
          trace::TraceEventBatch{"e", std::make_shared<arrow::Buffer>("AB"), 0, 0, 3, true}},
         "0a1f" + kZeroId +
             "420b"
             "0a0165"
             "12024142"
             "2803"
             "3001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Besides the hex match, encode_one applies its size and reparse checks to every case.
        EXPECT_EQ(encode_one(c.message), c.want);
    }
}

// Each CellValue goes through to_value into a lone pb::Value, so each hex string is a single
// one-of field; a null writes nothing.
TEST(TraceMessageBytes, GoldenValues) {
    struct Case {
        CellValue cell;
        std::string want;
    };
    const Case cases[] = {
        {CellValue::int8(-1), "08ffffffffffffffffff01"},  // sign-extended ten-byte varint
        {CellValue::int16(-2), "10feffffffffffffffff01"},
        {CellValue::int32(0), "1800"},  // a set one-of field is written even at 0
        {CellValue::int64(std::numeric_limits<std::int64_t>::min()), "2080808080808080808001"},
        {CellValue::uint8(255), "28ff01"},
        {CellValue::uint16(0), "3000"},
        {CellValue::uint32(4294967295u), "38ffffffff0f"},
        {CellValue::uint64(std::numeric_limits<std::uint64_t>::max()), "40ffffffffffffffffff01"},
        {CellValue::float32(1.0f), "4d0000803f"},
        {CellValue::float64(-2.0), "5100000000000000c0"},
        {CellValue::float64(0.0), "510000000000000000"},
        {CellValue::timestamp_ns(-1), "59ffffffffffffffff"},
        {CellValue::binary(std::string("\x01\x02", 2)), "62020102"},
        {CellValue::binary(""), "6200"},
        {CellValue::utf8("ab"), "6a026162"},
        {CellValue::utf8(""), "6a00"},
        {CellValue::boolean(false), "7000"},
        {CellValue::boolean(true), "7001"},
        {CellValue::null(), ""},
    };
    for (const auto& c : cases) {
        // A fresh Value per case, so no earlier one-of choice carries over.
        pb::Value v;
        to_value(c.cell, v);
        // On failure, the cell's formatted form names the case that broke.
        EXPECT_EQ(hex(v.SerializeAsString()), c.want) << fmt::format("{}", c.cell);
    }
}

TEST(TraceMessage, FromIpcMovesEveryField) {
    const auto ipc_bytes = std::make_shared<arrow::Buffer>("arrow bytes");
    const IpcMessageWithId shared{
        counting_id(), "Packet",
        trace::TraceEventBatch{"Packet/packets", ipc_bytes, 10, 30, 3, true}};
    // from_ipc gets a const lvalue here, so it must copy; the last checks confirm the source is
    // untouched.
    const pb::TraceMessage m = from_ipc(shared);  // copied from a shared message
    // segment_id carries the Uuid's 16 raw bytes, not a text form.
    EXPECT_EQ(m.segment_id(),
              std::string(reinterpret_cast<const char*>(counting_id().bytes().data()), 16));
    EXPECT_EQ(m.source_name(), "Packet");
    ASSERT_EQ(m.msg_case(), pb::TraceMessage::kEventBatch);
    EXPECT_EQ(m.event_batch().event_name(), "Packet/packets");
    EXPECT_EQ(m.event_batch().arrow_ipc(), "arrow bytes");
    EXPECT_EQ(m.event_batch().min_time_ns(), 10);
    EXPECT_EQ(m.event_batch().max_time_ns(), 30);
    EXPECT_EQ(m.event_batch().num_rows(), 3u);
    EXPECT_TRUE(m.event_batch().is_sorted());
    // The shared message is left intact.
    EXPECT_EQ(shared.source_name, "Packet");
    EXPECT_EQ(std::get<trace::TraceEventBatch>(shared.msg).event_name, "Packet/packets");
}

TEST(PublishStatusText, DebugForm) {
    pb::PublishStatus s;
    s.set_total_messages(3);
    s.set_successful_messages(2);
    s.set_failed_messages(1);
    s.set_last_error("bad \"batch\"\n");
    // Quotes and the newline in last_error come out escaped; all four fields print even at zero,
    // as the default status shows.
    EXPECT_EQ(debug_string(s),
              "PublishStatus { total_messages: 3, successful_messages: 2, failed_messages: 1, "
              "last_error: \"bad \\\"batch\\\"\\n\" }");
    EXPECT_EQ(debug_string(pb::PublishStatus()),
              "PublishStatus { total_messages: 0, successful_messages: 0, failed_messages: 0, "
              "last_error: \"\" }");
}

// Our bytes, decoded and re-encoded by the Python protobuf runtime built
// from the same .proto, decode back to the same request.
TEST(TraceMessage, RoundTripThroughPythonProtobuf) {
    // Fields are added in one order, but the expected output lists them by name.
    trace::TraceEvent event{-7, "Packet/stats", {}};
    event.fields.emplace("drops", CellValue::uint64(0));
    event.fields.emplace("rate", CellValue::float64(1.5));
    event.fields.emplace("iface", CellValue::utf8("eth0"));
    event.fields.emplace("missing", CellValue::null());
    trace::TraceEventFieldNamedValues table{"Packet/packets", "ip_proto", {}};
    table.values.emplace(CellValue::uint8(6), "tcp");
    table.values.emplace(CellValue::uint8(17), "udp");
    const IpcMessageWithId messages[] = {
        {counting_id(), "Packet", trace::TraceSegmentStart{1700000000000000000, "Packet"}},
        {counting_id(), "Packet",
         trace::TraceEventSchema{
             "Packet/packets",
             {{"orig_len", DataType::UInt32, "B"}, {"proto", DataType::String, std::nullopt}},
             "tavro.packet.v1"}},
        {counting_id(), "Packet", table},
        {counting_id(), "Packet", event},
        {counting_id(), "Packet",
         trace::TraceEventBatch{
             "Packet/packets",
             std::shared_ptr<arrow::Buffer>(arrow::Buffer::FromString(std::string("\0\xff", 2))), 5,
             9, 2, true}},
        {counting_id(), "Packet", trace::TraceSegmentEnd{0}},
    };
    pb::PublishRequest request;
    for (const auto& m : messages) *request.add_messages() = from_ipc(m);

    // The request passes to Python through files in a temporary directory, request.bin in and
    // python.bin out; JSON for each message comes back on stdout.
    test_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto in = dir.write("request.bin", encode_publish_request(request));
    const auto out = dir.path() / "python.bin";
    // The script gets the .proto directory so its runtime comes from the same definitions as ours.
    const auto run = test_support::run_python(
        std::string(TAVRO_SOURCE_DIR) + "/tests/cpp/trace_grpc/proto_roundtrip.py",
        {std::string(TAVRO_SOURCE_DIR) + "/src/trace_grpc/proto", in.string(), out.string()}, dir);
    // On a nonzero exit, run.out carries the script's output for diagnosis.
    ASSERT_EQ(run.exit_code, 0) << run.out;

    // Hex of counting_id's bytes, the form the script prints segment_id in.
    const std::string id = "000102030405060708090a0b0c0d0e0f";
    // Only the keys listed here are compared for each message, so the script may print more.
    const auto want = nlohmann::json::parse(R"([
      {"kind": "segment_start", "time_ns": 1700000000000000000, "inner_source": "Packet"},
      {"kind": "event_schema", "name": "Packet/packets", "event_type": "tavro.packet.v1",
       "fields": [["orig_len", 7, "B"], ["proto", 13, null]]},
      {"kind": "event_field_named_values", "event_name": "Packet/packets", "field_name": "ip_proto",
       "values": [["tcp", true, ["uint8", 6]], ["udp", true, ["uint8", 17]]]},
      {"kind": "event", "time_ns": -7, "name": "Packet/stats",
       "fields": [["drops", true, ["uint64", 0]], ["iface", true, ["string", "eth0"]],
                  ["missing", true, null], ["rate", true, ["float64", 1.5]]]},
      {"kind": "event_batch", "event_name": "Packet/packets", "arrow_ipc": "00ff", "min_time_ns": 5,
       "max_time_ns": 9, "num_rows": 2, "is_sorted": true},
      {"kind": "segment_end", "time_ns": 0}
    ])");
    auto got = nlohmann::json::parse(run.out);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i]["segment_id"], id);
        EXPECT_EQ(got[i]["source_name"], "Packet");
        for (const auto& [key, value] : want[i].items()) EXPECT_EQ(got[i][key], value) << key;
    }

    // The script's re-encoded bytes must parse to the same request, so both runtimes agree on
    // content.
    pb::PublishRequest back;
    ASSERT_TRUE(back.ParseFromString(dir.read("python.bin")));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, request));
}

}  // namespace
}  // namespace tavro::trace_grpc
