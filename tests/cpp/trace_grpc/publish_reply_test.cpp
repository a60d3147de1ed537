// Replies read field by field: the fields protobuf's own parser reads for an
// ordinary reply, in whatever slices gRPC hands the bytes over; a long
// last_error cut on a character boundary without reading the rest; bytes
// that are no reply refused.

#include "trace_grpc/publish_reply.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavro::trace_grpc {
namespace {

// The bytes as a ByteBuffer of slices of at most `slice` bytes each.
grpc::ByteBuffer buffer_of(const std::string& bytes, std::size_t slice) {
    std::vector<grpc::Slice> slices;
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        slices.emplace_back(bytes.substr(at, slice));
    }
    if (slices.empty()) slices.emplace_back(std::string{});
    return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string describe(const std::optional<pb::PublishResponse>& r) {
    if (!r) return "not a reply";
    if (!r->has_status()) return "no status";
    const auto& s = r->status();
    return fmt::format("total={} ok={} failed={} error={}:{}", s.total_messages(),
                       s.successful_messages(), s.failed_messages(), s.last_error().size(),
                       s.last_error().substr(0, 12));
}

pb::PublishResponse reply(std::uint64_t total, std::string error) {
    pb::PublishResponse r;
    r.mutable_status()->set_total_messages(total);
    r.mutable_status()->set_successful_messages(total - 1);
    r.mutable_status()->set_failed_messages(1);
    r.mutable_status()->set_last_error(std::move(error));
    return r;
}

// A varint field (wire type 0) of `field`, or a length-delimited one.
std::string varint_field(int field, std::uint8_t value) {
    return std::string{static_cast<char>(field << 3), static_cast<char>(value)};
}
std::string bytes_field(int field, const std::string& body) {
    return std::string{static_cast<char>((field << 3) | 2), static_cast<char>(body.size())} + body;
}

TEST(PublishReply, OrdinaryRepliesReadAsProtobufReadsThemInAnySlicing) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string status_body = reply(7, "bad row").status().SerializeAsString();
    const Case cases[] = {
        {"no status", ""},
        {"empty status", bytes_field(1, "")},
        {"every field", reply(7, "bad row").SerializeAsString()},
        {"unknown fields around and inside the status",
         varint_field(9, 3) +
             bytes_field(1, varint_field(6, 1) + status_body + bytes_field(12, "xyz") +
                                std::string("\x3d\x01\x02\x03\x04", 5)) +
             bytes_field(10, "abc")},
        // A repeated message field merges, as protobuf's parser does.
        {"two statuses merged",
         bytes_field(1, varint_field(1, 3)) + bytes_field(1, varint_field(2, 4))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pb::PublishResponse expected;
        ASSERT_TRUE(expected.ParseFromString(c.bytes));
        for (const std::size_t slice : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            SCOPED_TRACE(slice);
            grpc::ByteBuffer buffer = buffer_of(c.bytes, slice);
            const auto got = decode_publish_response(buffer);
            // Unknown fields are not kept.
            EXPECT_EQ(describe(got), describe(expected));
        }
    }
}

TEST(PublishReply, ALongErrorIsCutOnACharacterBoundaryAndTheCountsKept) {
    struct Case {
        const char* name;
        std::string error;
        std::string kept;
    };
    const std::string ascii(kReplyErrorKept - 1, 'a');
    const Case cases[] = {
        {"near the message limit", std::string(99u << 20, 'e'), std::string(kReplyErrorKept, 'e')},
        {"exactly the kept length", std::string(kReplyErrorKept, 'k'),
         std::string(kReplyErrorKept, 'k')},
        // A two-byte character that the cut would split goes whole.
        {"a character across the cut", ascii + "\xc3\xa9" + "tail", ascii},
        // A four-byte one whose first bytes fit goes too.
        {"a long character across the cut",
         std::string(kReplyErrorKept - 2, 'a') + "\xf0\x9f\x98\x80" + "tail",
         std::string(kReplyErrorKept - 2, 'a')},
        // Characters that end right at the cut fit whole and stay, of
        // every length.
        {"a two-byte character ending at the cut",
         std::string(kReplyErrorKept - 2, 'a') + "\xc3\xa9" + "tail",
         std::string(kReplyErrorKept - 2, 'a') + "\xc3\xa9"},
        {"a three-byte character ending at the cut",
         std::string(kReplyErrorKept - 3, 'a') + "\xe2\x82\xac" + "tail",
         std::string(kReplyErrorKept - 3, 'a') + "\xe2\x82\xac"},
        {"a four-byte character ending at the cut",
         std::string(kReplyErrorKept - 4, 'a') + "\xf0\x9f\x98\x80" + "tail",
         std::string(kReplyErrorKept - 4, 'a') + "\xf0\x9f\x98\x80"},
        // One byte short of whole goes.
        {"a three-byte character one byte past the cut",
         std::string(kReplyErrorKept - 2, 'a') + "\xe2\x82\xac" + "tail",
         std::string(kReplyErrorKept - 2, 'a')},
        {"a lead byte as the last kept byte", ascii + "\xe2\x82\xac", ascii},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = reply(42, c.error).SerializeAsString();
        grpc::ByteBuffer buffer = buffer_of(bytes, 1u << 20);
        const auto got = decode_publish_response(buffer);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status().total_messages(), 42u);
        EXPECT_EQ(got->status().successful_messages(), 41u);
        EXPECT_EQ(got->status().failed_messages(), 1u);
        EXPECT_EQ(got->status().last_error(), c.kept);
    }
}

TEST(PublishReply, BytesThatAreNoReplyAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string whole = reply(7, "bad row").SerializeAsString();
    const Case cases[] = {
        {"cut inside the status", whole.substr(0, whole.size() - 2)},
        {"a varint without its end", std::string("\x08\xff", 2)},
        {"a status longer than the reply", std::string("\x0a\x10\x08\x01", 4)},
        {"a status field cut by the status's end", std::string("\x0a\x02\x22\x05", 4) + "abcde"},
        {"a group", std::string("\x0b\x0c", 2)},
        {"field zero", std::string("\x00\x01", 2)},
        {"a length past the largest message", std::string("\x12\xff\xff\xff\xff\x0f", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        grpc::ByteBuffer buffer = buffer_of(c.bytes, 2);
        EXPECT_EQ(describe(decode_publish_response(buffer)), "not a reply");
    }
}

}  // namespace
}  // namespace tavro::trace_grpc
