/*
 * Tests SdkAbiSink against the fake SDK for registration, row emission, error texts and handle
 * release. Registration enforces a 48-column budget and records field ids in schema order. It
 * sends a probe batch only for packet events. Row-by-row emission is checked cell by cell: field
 * id, kind code, value and zero padding. Many tests call set_fake_optional_slots(true, false) to
 * remove evt_log_batch, so packet rows go through evt_log_at and land in the fake's row list. The
 * file also covers value-table flattening, flush, SdkAbiError texts, the ABI version check and
 * forced thread unwinds inside release slots.
 */
#include "sdk_sink/sdk_abi_sink.hpp"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "decode/packet_schema.hpp"
#include "sdk_sink/row_writer.hpp"
#include "support/fake_sdk.hpp"
#include "support/log_capture.hpp"
#include "trace/event_metadata.hpp"

namespace tavro::sdk_sink {
namespace {

using test_support::FakeFailure;
using test_support::FakeSdk;
using test_support::set_fake_optional_slots;
using ::testing::ElementsAre;

// The shared FakeSdk is reset before and after each test, so ids, rows and failures start empty.
class SdkSinkTest : public ::testing::Test {
  protected:
    void SetUp() override { FakeSdk::get().reset(); }
    void TearDown() override { FakeSdk::get().reset(); }

    static FakeSdk& sdk() { return FakeSdk::get(); }

    // A failed acquisition is reported through EXPECT_TRUE with the error text.
    static SdkAbiSink sink() {
        Result<SdkAbiSink> s =
            SdkAbiSink::acquire_source(test_support::locate_fake, test_support::fake_py_source());
        EXPECT_TRUE(s) << s.error().to_string();
        return std::move(*s);
    }

    // Looks up the id the fake assigned to a field name when that field was resolved.
    static std::uint32_t id_of(const std::string& field) { return sdk().ids.at(field); }
};

// A schema of `n` UInt8 columns after time_ns, of the given event type.
std::shared_ptr<arrow::Schema> wide_schema(int n, std::string_view event_type = "test.v1") {
    // Builds time_ns followed by n UInt8 columns c0 to c(n-1). For example, n = 48 gives 49 fields
    // but only 48 emittable columns.
    arrow::FieldVector fields{
        arrow::field("time_ns", arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), false)};
    for (int i = 0; i < n; ++i)
        fields.push_back(arrow::field("c" + std::to_string(i), arrow::uint8()));
    return arrow::schema(fields, trace::schema_metadata_with_event_type(event_type));
}

// Sets only the fields every packet row carries, so a bare row has six cells.
dissect::DissectedPacket bare_packet() {
    dissect::DissectedPacket p;
    p.frame_no = 7;
    p.link_type = 1;
    p.orig_len = 60;
    p.cap_len = 60;
    p.truncated = false;
    p.proto = "Ethernet";
    return p;
}

// Adds nine optional fields to the bare packet; together with a frame, the row has 15 cells.
dissect::DissectedPacket full_packet(std::uint64_t frame_no) {
    dissect::DissectedPacket p = bare_packet();
    p.frame_no = frame_no;
    p.iface = "eth0";
    p.eth_src = dissect::MacText("00:11:22:33:44:55");
    p.ip_version = 4;
    p.src_ip = dissect::IpText("10.0.0.1");
    p.src_port = 1234;
    p.tcp_seq = 0xdeadbeef;
    p.flow_id = 0x0123456789abcdefULL;
    p.proto = "TCP";
    p.info = dissect::InfoText("1234 → 80 [SYN]");
    return p;
}

// Forty-eight emittable columns register with 48 field ids. Forty-nine are refused before any ABI
// call, which is why the call log stays empty.
TEST_F(SdkSinkTest, ColumnBudgetIs48EmittableColumns) {
    SdkAbiSink s = sink();
    sdk().calls.clear();
    // time_ns does not count, wherever it stands.
    Result<SdkEvent> ok = s.add_event_now("capture/packets", wide_schema(48));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->field_ids().size(), 48u);

    sdk().calls.clear();
    Result<SdkEvent> over = s.add_event_now("capture/packets", wide_schema(49));
    ASSERT_FALSE(over);
    EXPECT_EQ(
        over.error().to_string(),
        "event 'capture/packets' has 49 emittable columns, over the 48-column stack row budget");
    EXPECT_TRUE(sdk().calls.empty());
}

// The stats schema reaches the fake unchanged, metadata included. field_ids holds the resolved ids
// of every field except time_ns, in schema order.
TEST_F(SdkSinkTest, RegistrationSendsTheSchemaWithItsMetadataAndResolvesIdsInOrder) {
    SdkAbiSink s = sink();
    Result<SdkEvent> e = s.add_event_now("capture/stats", decode::build_packet_stats_schema());
    ASSERT_TRUE(e);
    ASSERT_EQ(sdk().schemas.size(), 1u);
    EXPECT_TRUE(
        sdk().schemas[0]->Equals(*decode::build_packet_stats_schema(), /*check_metadata=*/true));
    std::vector<std::uint32_t> want;
    const auto schema = decode::build_packet_stats_schema();
    for (const auto& f : schema->fields()) {
        if (f->name() != "time_ns") want.push_back(id_of(f->name()));
    }
    EXPECT_EQ(std::vector<std::uint32_t>(e->field_ids().begin(), e->field_ids().end()), want);
    // A stats event is never batched: no probe.
    EXPECT_EQ(e->batch(), nullptr);
    EXPECT_EQ(sdk().count("evt_log_batch"), 0u);
}

// Bare cells arrive in schema order with the kind codes the test expects: 8 for frame_no, 6 for
// link_type, 7 for the two lengths, 11 for truncated and 13 for the text proto.
TEST_F(SdkSinkTest, CellLayoutOfABarePacketRow) {
    set_fake_optional_slots(true, false);
    SdkAbiSink s = sink();
    Result<SdkEvent> e = s.add_event_now("capture/packets", decode::build_packet_schema());
    ASSERT_TRUE(e);
    ASSERT_TRUE(s.emit_pkt_row_now(*e, 42, bare_packet(), std::nullopt));
    ASSERT_EQ(sdk().rows.size(), 1u);
    const test_support::FakeRow& row = sdk().rows[0];
    EXPECT_EQ(row.time_ns, 42);
    ASSERT_EQ(row.cells.size(), 6u);
    struct Want {
        const char* field;
        std::uint8_t kind;
        std::uint64_t value;
    };
    const Want want[] = {{"frame_no", 8, 7}, {"link_type", 6, 1},  {"orig_len", 7, 60},
                         {"cap_len", 7, 60}, {"truncated", 11, 0}, {"proto", 13, 0}};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(want[i].field);
        const test_support::FakeCell& c = row.cells[i];
        EXPECT_EQ(c.field_id, id_of(want[i].field));
        EXPECT_EQ(c.kind, want[i].kind);
        // Bytes 5-7 and every payload byte the kind does not use are zero.
        EXPECT_EQ(c.raw[5] | c.raw[6] | c.raw[7], 0);
        if (c.kind == 13) {
            EXPECT_EQ(c.bytes, "Ethernet");
            EXPECT_EQ(c.raw[20] | c.raw[21] | c.raw[22] | c.raw[23], 0);
        } else {
            EXPECT_EQ(c.value, want[i].value);
            // Payload width by kind: 8 bytes for kind 8, 4 for kind 7, 2 for kind 6, otherwise 1.
            // Everything from byte 8 + width through byte 23 must be zero; for kind 6, that is
            // bytes 10 to 23.
            const std::size_t used = c.kind == 8 ? 8 : c.kind == 7 ? 4 : c.kind == 6 ? 2 : 1;
            for (std::size_t b = 8 + used; b < 24; ++b) EXPECT_EQ(c.raw[b], 0) << "byte " << b;
        }
    }
}

// Cells are matched by field id, so their order does not matter. Unset optionals such as dst_ip
// and eth_dst produce no cell at all.
TEST_F(SdkSinkTest, EveryPacketColumnByIdKindAndValue) {
    set_fake_optional_slots(true, false);
    SdkAbiSink s = sink();
    Result<SdkEvent> e = s.add_event_now("capture/packets", decode::build_packet_schema());
    ASSERT_TRUE(e);
    const std::vector<std::uint8_t> frame{1, 2, 3};
    ASSERT_TRUE(s.emit_pkt_row_now(*e, 1, full_packet(9), std::span<const std::uint8_t>(frame)));
    const test_support::FakeRow& row = sdk().rows.at(0);
    std::map<std::uint32_t, const test_support::FakeCell*> by_id;
    for (const auto& c : row.cells) by_id[c.field_id] = &c;
    // Returns nullptr when no cell carries that field's id.
    const auto cell = [&](const char* f) {
        return by_id.count(id_of(f)) ? by_id[id_of(f)] : nullptr;
    };
    EXPECT_EQ(row.cells.size(), 15u);
    EXPECT_EQ(cell("iface")->bytes, "eth0");
    EXPECT_EQ(cell("eth_src")->bytes, "00:11:22:33:44:55");
    EXPECT_EQ(cell("ip_version")->value, 4u);
    EXPECT_EQ(cell("src_ip")->bytes, "10.0.0.1");
    EXPECT_EQ(cell("src_port")->kind, 6);
    EXPECT_EQ(cell("src_port")->value, 1234u);
    EXPECT_EQ(cell("tcp_seq")->value, 0xdeadbeefu);
    EXPECT_EQ(cell("flow_id")->value, 0x0123456789abcdefULL);
    EXPECT_EQ(cell("info")->bytes, "1234 → 80 [SYN]");
    EXPECT_EQ(cell("frame")->kind, 14);
    EXPECT_EQ(cell("frame")->bytes, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(cell("dst_ip"), nullptr);
    EXPECT_EQ(cell("eth_dst"), nullptr);
}

// An empty iface still produces a text cell with empty bytes. The sample leaves two earlier
// columns unset, so the row has 8 cells, yet the later cells keep their own schema ids instead of
// shifting down.
TEST_F(SdkSinkTest, StatsRowWithoutOptionalDropsKeepsTheIdsOfLaterColumns) {
    SdkAbiSink s = sink();
    Result<SdkEvent> e = s.add_event_now("capture/stats", decode::build_packet_stats_schema());
    ASSERT_TRUE(e);
    decode::StatsSample sample;
    sample.iface = "";
    sample.packets_captured = 10;
    sample.bytes_captured = 1000;
    sample.truncated_count = 2;
    sample.emit_stall_ms = 3;
    sample.pps = 1.5;
    sample.bps = 12.0;
    ASSERT_TRUE(s.emit_pkt_stats_row_now(*e, 5, sample));
    const test_support::FakeRow& row = sdk().rows.at(0);
    ASSERT_EQ(row.cells.size(), 8u);
    EXPECT_EQ(row.cells[0].field_id, e->field_ids()[0]);
    EXPECT_EQ(row.cells[0].kind, 13);
    EXPECT_EQ(row.cells[0].bytes, "");
    for (std::size_t i = 3; i < 8; ++i)
        EXPECT_EQ(row.cells[i].field_id, e->field_ids()[i + 2]) << i;
    EXPECT_EQ(row.cells[6].kind, 10);
    double pps;
    // A kind 10 cell holds the bit pattern of a double in its value, so memcpy recovers 1.5.
    std::memcpy(&pps, &row.cells[6].value, 8);
    EXPECT_EQ(pps, 1.5);
    EXPECT_EQ(row.cells[5].kind, 7);
    EXPECT_EQ(row.cells[5].value, 3u);
}

// A failure with a message puts that message in the error; one without a message yields "(no error
// message)". Both errors name the event and the six columns sent.
TEST_F(SdkSinkTest, RowFailuresCarryTheirTexts) {
    set_fake_optional_slots(true, false);
    SdkAbiSink s = sink();
    Result<SdkEvent> packets = s.add_event_now("capture/packets", decode::build_packet_schema());
    ASSERT_TRUE(packets);
    sdk().failures["evt_log_at"] = {1, "store is closed", false};
    Status failed = s.emit_pkt_row_now(*packets, 1, bare_packet(), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "evt.log_at('capture/packets', 6 cols): tavro-sdk ABI call failed: store is closed");

    sdk().failures["evt_log_at"] = {3, std::nullopt, false};
    failed = s.emit_pkt_row_now(*packets, 1, bare_packet(), std::nullopt);
    EXPECT_EQ(
        failed.error().to_string(),
        "evt.log_at('capture/packets', 6 cols): tavro-sdk ABI call failed: (no error message)");

    // An event that resolved fewer columns than a packet row has.
    sdk().failures.clear();
    // This event carries the packet event type but resolves only five handles, fewer than the 31
    // columns a packet row writes.
    Result<SdkEvent> narrow = s.add_event_now("capture/packets", wide_schema(5, "tavro.packet.v1"));
    ASSERT_TRUE(narrow);
    sdk().calls.clear();
    failed = s.emit_pkt_row_now(*narrow, 1, bare_packet(), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "emit('capture/packets'): column 5 of a 31-column row exceeds the event's 5 "
              "pre-resolved handles");
    // The overflow is caught while the row is being built, before any ABI call.
    EXPECT_TRUE(sdk().calls.empty());
}

// Finish refuses a row with fewer columns than ids. A null u8 counts as a written column but adds
// no cell, so two columns are counted and row.count is 1.
TEST_F(SdkSinkTest, RowWriterFinishCountsColumns) {
    StackRow row;
    const std::uint32_t ids[3] = {1, 2, 3};
    RowWriter w(ids, "e", row, 3);
    ASSERT_TRUE(w.u8(1));
    ASSERT_TRUE(w.u8(std::nullopt));
    Status short_row = w.finish();
    ASSERT_FALSE(short_row);
    EXPECT_EQ(short_row.error().to_string(), "emit('e'): wrote 2 columns, schema has 3");
    EXPECT_EQ(row.count, 1u);
}

// The release count shows ownership. A failed evt_add_event leaves no event to release. A failure
// at field resolution or at the probe releases the new event once.
TEST_F(SdkSinkTest, RegistrationFailureTexts) {
    struct Case {
        const char* slot;
        FakeFailure failure;
        const char* want;
        std::size_t releases;
    };
    const Case cases[] = {
        {"evt_add_event",
         {1, "name taken", false},
         "add_event('capture/packets'): tavro-sdk ABI call failed: name taken",
         0},
        {"evt_add_event",
         {0, std::nullopt, true},
         "add_event('capture/packets'): tavro-sdk ABI call failed: evt_add_event returned null "
         "without error",
         0},
        {"evt_resolve_field",
         {1, "no such field", false},
         "resolve_field('frame_no'): tavro-sdk ABI call failed: no such field",
         1},
        {"evt_log_batch",
         {1, "batches refused", false},
         "probe evt_log_batch: tavro-sdk ABI call failed: batches refused",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        sdk().reset();
        SdkAbiSink s = sink();
        sdk().failures[c.slot] = c.failure;
        Result<SdkEvent> e = s.add_event_now("capture/packets", decode::build_packet_schema());
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().to_string(), c.want);
        EXPECT_EQ(sdk().count("evt_release"), c.releases);
    }
}

// A null source handle without an error, and a locator that finds no capsule, each produce an
// "acquire source handle" error with its own text.
TEST_F(SdkSinkTest, AcquireSourceFailureTexts) {
    sdk().failures["src_handle_from_py"] = {0, std::nullopt, true};
    Result<SdkAbiSink> s =
        SdkAbiSink::acquire_source(test_support::locate_fake, test_support::fake_py_source());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(),
              "acquire source handle: tavro-sdk ABI call failed: src_handle_from_py returned null "
              "without an error");

    const auto missing = []() -> AbiResult<const SdkAbiTable*> {
        return std::unexpected(SdkAbiError::capsule_not_found("tavro_sdk_abi_v1"));
    };
    s = SdkAbiSink::acquire_source(missing, test_support::fake_py_source());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(),
              "acquire source handle: tavro-sdk ABI capsule 'tavro_sdk_abi_v1' not found in "
              "sys.modules — is "
              "tavro-sdk installed and imported?");
}

// A value table is flattened into keys, offsets and one concatenated label string, with one more
// offset than keys, starting at 0. The direction labels give keys 0 and 1, offsets 0, 7 and 14,
// and "forwardreverse". An empty table sends no keys and the single offset 0.
TEST_F(SdkSinkTest, ValueTablesAreFlattened) {
    SdkAbiSink s = sink();
    Result<SdkEvent> e = s.add_event_now("capture/stats", decode::build_packet_stats_schema());
    ASSERT_TRUE(e);
    ASSERT_TRUE(s.add_value_table_now(*e, "direction", decode::kDirectionLabels));
    ASSERT_TRUE(s.add_value_table_now(*e, "empty", {}));
    ASSERT_EQ(sdk().value_tables.size(), 2u);
    EXPECT_THAT(sdk().value_tables[0].keys, ElementsAre(0u, 1u));
    EXPECT_THAT(sdk().value_tables[0].offsets, ElementsAre(0u, 7u, 14u));
    EXPECT_EQ(sdk().value_tables[0].labels, "forwardreverse");
    EXPECT_TRUE(sdk().value_tables[1].keys.empty());
    EXPECT_THAT(sdk().value_tables[1].offsets, ElementsAre(0u));

    sdk().failures["evt_add_value_table"] = {1, "no", false};
    Status failed = s.add_value_table_now(*e, "ip_proto", decode::kIpProtoLabels);
    EXPECT_EQ(failed.error().to_string(),
              "evt.add_value_table('ip_proto'): tavro-sdk ABI call failed: no");
}

// A stats event has no batch, so flush makes only the evt_flush call. With the fake's optional
// slots set so evt_flush is missing, flush returns the slot-unavailable text.
TEST_F(SdkSinkTest, FlushTexts) {
    SdkAbiSink s = sink();
    Result<SdkEvent> stats = s.add_event_now("capture/stats", decode::build_packet_stats_schema());
    ASSERT_TRUE(stats);
    sdk().calls.clear();
    ASSERT_TRUE(s.flush_now(*stats));
    EXPECT_THAT(sdk().calls, ElementsAre("evt_flush"));

    set_fake_optional_slots(false, true);
    Status failed = s.flush_now(*stats);
    EXPECT_EQ(failed.error().to_string(),
              "evt.flush('capture/stats'): tavro-sdk ABI slot 'evt_flush' is not available — the "
              "installed "
              "tavro-sdk predates it; upgrade tavro-sdk");
}

// Only one evt_release is recorded for the moved event, so a moved-from SdkEvent releases nothing.
TEST_F(SdkSinkTest, SinkReleasesItsSourceAndEventsTheirHandles) {
    {
        SdkAbiSink s = sink();
        Result<SdkEvent> e = s.add_event_now("capture/stats", decode::build_packet_stats_schema());
        ASSERT_TRUE(e);
        SdkEvent moved = std::move(*e);
        sdk().calls.clear();
    }
    // Events are destroyed first here only because of declaration order; the
    // decoder's order is tested with the decoder.
    EXPECT_THAT(sdk().calls, ElementsAre("evt_release", "src_release"));
}

// Each SdkAbiError kind has a user-facing display text and a debug text that names the kind and
// its fields.
TEST(SdkAbiErrorTest, DisplayAndDebugTexts) {
    struct Case {
        SdkAbiError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {SdkAbiError::capsule_not_found("tavro_sdk_abi_v1"),
         "tavro-sdk ABI capsule 'tavro_sdk_abi_v1' not found in sys.modules — is tavro-sdk "
         "installed and imported?",
         "CapsuleNotFound(\"tavro_sdk_abi_v1\")"},
        {SdkAbiError::version_mismatch(2, 1),
         "tavro-sdk ABI version mismatch: capsule advertises v2, consumer compiled for v1. "
         "Reinstall packages to "
         "matching versions.",
         "VersionMismatch { found: 2, expected: 1 }"},
        {SdkAbiError::call("boom"), "tavro-sdk ABI call failed: boom", "Call(\"boom\")"},
        {SdkAbiError::slot_unavailable("evt_log_batch"),
         "tavro-sdk ABI slot 'evt_log_batch' is not available — the installed tavro-sdk predates "
         "it; upgrade "
         "tavro-sdk",
         "SlotUnavailable(\"evt_log_batch\")"},
        {SdkAbiError::arrow_ipc("Invalid: x"), "arrow ipc error: Invalid: x",
         "ArrowIpc(\"Invalid: x\")"},
        {SdkAbiError::python("KeyError: 'a'"),
         "python error during capsule discovery: KeyError: 'a'", "Python(\"KeyError: 'a'\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Only ABI version 1 passes. Version 2 is refused with version_mismatch(2, 1), giving the found
// version first and the expected one second.
TEST(SdkAbiVersionTest, OnlyVersionOneIsAccepted) {
    SdkAbiTable table{};
    table.abi_version = 1;
    EXPECT_TRUE(check_sdk_abi_version(&table));
    table.abi_version = 2;
    auto refused = check_sdk_abi_version(&table);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SdkAbiError::version_mismatch(2, 1));
}

// A thread ended inside a slot that runs in a destructor (pthread_exit, as
// an exiting interpreter ends a thread) hands its unwind to the handler,
// which may park it for good; when the handler returns the unwind goes on.
TEST(SlotUnwindTest, AForcedUnwindOutOfAReleaseSlotReachesTheHandlerFirst) {
    // These are static because the thread body is a captureless lambda converted to a function
    // pointer, so it cannot capture locals.
    static std::atomic<int> handled{0};
    static SdkAbiTable table{};
    table.abi_version = kSdkAbiVersion;
    table.src_release = [](void*) { ::pthread_exit(nullptr); };
    table.evt_release = [](void*) { ::pthread_exit(nullptr); };
    // The handler only counts calls, so each forced unwind that reaches it adds one.
    set_slot_unwind_handler([] { handled.fetch_add(1); });
    static void (*release)(AbiHandle) = nullptr;
    // Each wrapper, src_release and then evt_release, runs on its own thread whose slot calls
    // pthread_exit. A join result of 0 shows that the thread ended after the handler returned.
    for (auto* slot : {&src_release, &evt_release}) {
        release = slot;
        pthread_t thread{};
        ASSERT_EQ(::pthread_create(
                      &thread, nullptr,
                      [](void*) -> void* {
                          release(AbiHandle{&table, &table});
                          return nullptr;
                      },
                      nullptr),
                  0);
        ASSERT_EQ(::pthread_join(thread, nullptr), 0);
    }
    // Clearing the handler keeps it from firing in later tests.
    set_slot_unwind_handler(nullptr);
    EXPECT_EQ(handled.load(), 2);
}

}  // namespace
}  // namespace tavro::sdk_sink
