/*
 * Tests RequestBatch, which gathers trace messages into one publish request until a message count
 * or an encoded-byte limit is reached, then hands the encoded request out through take(). Each
 * test checks the batch's bytes against encode_publish_request of an equivalent
 * pb::PublishRequest, so the batch's running encoding must match protobuf's own form. The tests
 * also pin down four behaviours. A message that would pass the byte limit is held back to head the
 * next request. Budget claims leave with the request that carries them. A released request's
 * buffer is reused. An oversize message still goes out alone.
 */
#include "trace_grpc/request_batch.hpp"

#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <string>

#include "trace_grpc/publish_request_codec.hpp"

namespace tavro::trace_grpc {
namespace {

using Clock = RequestBatch::Clock;

// Builds an event-batch TraceMessage whose arrow_ipc body is arrow_bytes copies of fill, so a test
// controls its encoded size and can tell messages apart by the first body byte.
pb::TraceMessage batch_message(std::size_t arrow_bytes, char fill = 'x') {
    pb::TraceMessage m;
    m.set_segment_id(std::string(16, '\1'));
    m.set_source_name("s");
    m.mutable_event_batch()->set_event_name("e");
    m.mutable_event_batch()->set_arrow_ipc(std::string(arrow_bytes, fill));
    return m;
}

// Flattens a taken request into a string; the EXPECT fails if the batch's buffer is not one
// contiguous slice.
std::string bytes_of(grpc::ByteBuffer buffer) {
    grpc::Slice slice;
    EXPECT_TRUE(buffer.TrySingleSlice(&slice).ok());
    return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
}

TEST(RequestBatch, FullAtTheMessageLimitAndTakenInTheProtocolEncoding) {
    // Three messages at most and 1 MiB of room, so only the count can make this batch full.
    RequestBatch batch(3, 1 << 20);
    const auto t0 = Clock::now();
    pb::PublishRequest expected;
    for (int i = 0; i < 3; ++i) {
        // Not full before the third add; the expected request is built in step with the batch,
        // message for message.
        EXPECT_FALSE(batch.full());
        *expected.add_messages() = batch_message(10, static_cast<char>('a' + i));
        // Arrival times rise by 1 ms each, yet first_arrival must stay t0, the earliest.
        batch.add(batch_message(10, static_cast<char>('a' + i)), t0 + std::chrono::milliseconds(i));
    }
    EXPECT_TRUE(batch.full());
    EXPECT_EQ(batch.first_arrival(), t0);
    // The running size equals protobuf's own encoded length for the same three messages.
    EXPECT_EQ(batch.encoded_bytes(), encoded_len(expected));

    // take() returns the encoded request and resets the batch: empty, not full, zero bytes.
    EXPECT_EQ(bytes_of(batch.take().bytes), encode_publish_request(expected));
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(batch.full());
    EXPECT_EQ(batch.encoded_bytes(), 0u);
}

TEST(RequestBatch, AMessagePastTheByteLimitOpensTheNextRequest) {
    // Measures what one 1000-byte-body message adds to a roomy batch, so the limit below is exact
    // whatever the framing costs.
    const std::size_t one = [] {
        RequestBatch probe(10, 1 << 20);
        probe.add(batch_message(1000), Clock::now());
        return probe.encoded_bytes();
    }();
    // Room for two messages, not three.
    RequestBatch batch(10, 2 * one + one / 2);
    const auto t0 = Clock::now();
    batch.add(batch_message(1000, 'a'), t0);
    batch.add(batch_message(1000, 'b'), t0);
    EXPECT_FALSE(batch.full());
    const auto t1 = t0 + std::chrono::milliseconds(5);
    // Three messages would need about 3 × one, past the 2.5 × one limit, so the third does not
    // join: the batch turns full and keeps two.
    batch.add(batch_message(1000, 'c'), t1);
    EXPECT_TRUE(batch.full());
    EXPECT_EQ(batch.size(), 2u);

    pb::PublishRequest first;
    // The first request holds the two that fit, in order; the second one's body starts with 'b'.
    ASSERT_TRUE(first.ParseFromString(bytes_of(batch.take().bytes)));
    ASSERT_EQ(first.messages_size(), 2);
    EXPECT_EQ(first.messages(1).event_batch().arrow_ipc()[0], 'b');

    // The message that did not fit heads the next request, with its own
    // arrival time.
    EXPECT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch.first_arrival(), t1);
    pb::PublishRequest second;
    // A second take() sends the held-back message alone, though the batch never filled again.
    ASSERT_TRUE(second.ParseFromString(bytes_of(batch.take().bytes)));
    ASSERT_EQ(second.messages_size(), 1);
    EXPECT_EQ(second.messages(0).event_batch().arrow_ipc()[0], 'c');
}

// Uuid bytes 1 to 16, so every segment id here is non-zero.
trace::Uuid counting_id() {
    trace::Uuid::Bytes b{};
    for (std::uint8_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    return trace::Uuid(b);
}

// Every kind, and event batches with each field at and off its default:
// encoded straight from the message, the bytes are those of its protobuf
// form in the protocol's order.
TEST(RequestBatch, MessagesEncodeAsTheirProtobufForm) {
    // Both Arrow buffers wrap memory they do not own. The literal and the static string outlive
    // every case. The 300-byte body is past 127, so its length prefix needs a two-byte varint.
    const auto arrow = std::make_shared<arrow::Buffer>(
        reinterpret_cast<const std::uint8_t*>("arrow-ipc-bytes"), 15);
    static const std::string large(300, 'z');
    const auto large_buffer =
        std::make_shared<arrow::Buffer>(reinterpret_cast<const std::uint8_t*>(large.data()),
                                        static_cast<std::int64_t>(large.size()));
    trace::TraceEvent event{5, "e", {}};
    event.fields.emplace("f", trace::CellValue::uint16(7));
    trace::TraceEventFieldNamedValues table{"e", "f", {}};
    table.values.emplace(trace::CellValue::uint8(6), "tcp");
    const std::vector<std::pair<const char*, trace::IpcMessageWithId>> cases = {
        {"full batch",
         {counting_id(), "Packet",
          trace::TraceEventBatch{"x/packets", arrow, -5, 1700000000, 300, true}}},
        {"batch at its defaults",
         {counting_id(), "", trace::TraceEventBatch{"", nullptr, 0, 0, 0, false}}},
        {"batch of one row, unsorted",
         {counting_id(), "s", trace::TraceEventBatch{"e", arrow, 3, 3, 1, false}}},
        {"batch with a long body",
         {counting_id(), "s", trace::TraceEventBatch{"e", large_buffer, 1, 2, 2, true}}},
        {"segment start", {counting_id(), "s", trace::TraceSegmentStart{9, "s"}}},
        {"segment end", {counting_id(), "s", trace::TraceSegmentEnd{0}}},
        {"event", {counting_id(), "s", event}},
        {"value table", {counting_id(), "s", table}},
    };
    for (const auto& [what, message] : cases) {
        SCOPED_TRACE(what);
        // A fresh batch per case, so encoded_bytes and the output cover that message alone.
        RequestBatch direct(10, 1 << 20);
        direct.add(message, Clock::now());
        pb::PublishRequest expected;
        *expected.add_messages() = from_ipc(message);
        EXPECT_EQ(direct.encoded_bytes(), encoded_len(expected));
        EXPECT_EQ(bytes_of(direct.take().bytes), encode_publish_request(expected));
    }
}

// A message's budget claim leaves the batch with the request that carries
// it, the message that opened the next request with the next one; the
// request's bytes, which gRPC may keep until the call's next write, hold
// none of it.
TEST(RequestBatch, AMessagesBudgetClaimLeavesWithItsRequest) {
    // A 600-byte body: one such message fits the 700-byte limit below, two do not.
    static const std::string body(600, 'b');
    const auto arrow = std::make_shared<arrow::Buffer>(
        reinterpret_cast<const std::uint8_t*>(body.data()), static_cast<std::int64_t>(body.size()));
    // A local Granted type lets the test create claims and watch their lifetime through weak_ptrs.
    struct Granted final : BudgetClaim::Granted {};
    // The lambda's shared_ptr moves into the claim, so once it returns the message is the claim's
    // only owner.
    const auto message = [&](std::weak_ptr<const BudgetClaim::Granted>& watch) {
        trace::IpcMessageWithId m{counting_id(), "s",
                                  trace::TraceEventBatch{"e", arrow, 1, 1, 1, true}};
        auto granted = std::make_shared<const Granted>();
        watch = granted;
        m.claim = BudgetClaim(std::move(granted));
        return m;
    };
    std::weak_ptr<const BudgetClaim::Granted> first;
    std::weak_ptr<const BudgetClaim::Granted> second;
    // Room for one such message only: the second opens the next request.
    RequestBatch batch(10, 700);
    batch.add(message(first), Clock::now());
    batch.add(message(second), Clock::now());
    ASSERT_TRUE(batch.full());
    EXPECT_FALSE(first.expired()) << "the batch holds the first";
    EXPECT_FALSE(second.expired()) << "the overflow holds the second";

    // take() moves the carried messages' claims into Request::claims, one per message.
    RequestBatch::Request sent = batch.take();
    ASSERT_EQ(sent.claims.size(), 1u);
    // Clearing them must free the first claim, showing that neither the batch nor the encoded
    // bytes kept another reference.
    sent.claims.clear();  // its write completed
    EXPECT_TRUE(first.expired()) << "the request's bytes still hold the first";
    EXPECT_FALSE(second.expired()) << "the next request holds the second";

    RequestBatch::Request next = batch.take();
    EXPECT_EQ(next.claims.size(), 1u);
    EXPECT_FALSE(second.expired());
    next.claims.clear();
    EXPECT_TRUE(second.expired());
}

TEST(RequestBatch, ASentRequestsBufferIsReused) {
    RequestBatch batch(10, 1 << 20);
    // A 4000-byte body, then a smaller 3000-byte one, so the second request fits the first one's
    // buffer.
    batch.add(batch_message(4000), Clock::now());
    const std::uint8_t* first = nullptr;
    {
        grpc::ByteBuffer sent = batch.take().bytes;
        grpc::Slice slice;
        ASSERT_TRUE(sent.TrySingleSlice(&slice).ok());
        // Only the address is kept after the ByteBuffer goes out of scope, for comparison; nothing
        // reads through it.
        first = slice.begin();
    }  // gRPC is done with it
    batch.add(batch_message(3000), Clock::now());
    grpc::ByteBuffer next = batch.take().bytes;
    grpc::Slice slice;
    ASSERT_TRUE(next.TrySingleSlice(&slice).ok());
    // Same start address: the batch took the released buffer back instead of allocating a new one.
    EXPECT_EQ(slice.begin(), first);
    pb::PublishRequest back;
    ASSERT_TRUE(back.ParseFromString(bytes_of(std::move(next))));
    // The reused buffer holds exactly the new request, with no leftover bytes from the larger one.
    EXPECT_EQ(back.messages(0).event_batch().arrow_ipc().size(), 3000u);
}

TEST(RequestBatch, AMessageLargerThanTheLimitStillGoesAlone) {
    // A 100-byte limit that a 500-byte body passes on its own.
    RequestBatch batch(10, 100);
    batch.add(batch_message(500), Clock::now());
    EXPECT_EQ(batch.size(), 1u);
    // An empty batch still accepts the oversize message rather than refusing it, and is not yet
    // full.
    EXPECT_FALSE(batch.full());
    batch.add(batch_message(1), Clock::now());
    // The next message cannot join it, so it is held for the next request; the batch reports full
    // with one message.
    EXPECT_TRUE(batch.full());
    EXPECT_EQ(batch.size(), 1u);
}

}  // namespace
}  // namespace tavro::trace_grpc
