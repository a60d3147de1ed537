/*
 * Splits pcap and pcapng captures into blocks, reading from a window over either caller memory or
 * a buffer that a ByteSource fills. over_memory and over_stream choose the format and byte order
 * from the first bytes. The caller then repeats next, which parses the block at the window's start
 * without advancing, and consume with that block's length, which advances and applies any
 * byte-order change. On Incomplete, refill brings more bytes; on BufferTooSmall, grow enlarges the
 * window. Fixed-field structs read each layout's header in the current byte order, and
 * PcapngOptions walks option lists.
 */
#include "capture_file/capture_block_parser.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "base/endian.hpp"

namespace tavro::capture_file {
namespace {

// These magics are as read little-endian from the first four bytes; the swapped forms mark files
// written big-endian.
constexpr std::uint32_t kPcapMicros = 0xA1B2C3D4;
constexpr std::uint32_t kPcapNanos = 0xA1B23C4D;
constexpr std::uint32_t kPcapModified = 0xA1B2CD34;
constexpr std::uint32_t kPcapMicrosSwapped = 0xD4C3B2A1;
constexpr std::uint32_t kPcapNanosSwapped = 0x4D3CB2A1;
constexpr std::size_t kPcapFileHeaderLen = 24;
// The link-type field's top six bits carry the FCS length, not the link type.
constexpr std::uint32_t kPcapLinkTypeMask = 0x03FFFFFF;

// The pcapng block types this parser tells apart; any other type is passed on as an OtherBlock.
constexpr std::uint32_t kSectionHeaderType = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescriptionType = 1;
constexpr std::uint32_t kSimplePacketType = 3;
constexpr std::uint32_t kInterfaceStatisticsType = 5;
constexpr std::uint32_t kEnhancedPacketType = 6;
constexpr std::uint16_t kOptEndOfOpt = 0;
constexpr std::uint16_t kOptIfTsresol = 9;
constexpr std::size_t kSectionPrologueLen = 12;  // type, length, byte-order magic
constexpr std::size_t kTrailerLen = 4;           // the block length's copy

// Callers pass the current file's or section's byte order, except the magic checks, which always
// read little-endian.
std::uint16_t load16(const std::uint8_t* p, bool big_endian) {
    return load<std::uint16_t>(p, big_endian);
}
std::uint32_t load32(const std::uint8_t* p, bool big_endian) {
    return load<std::uint32_t>(p, big_endian);
}

// The fixed fields at the front of a block or record, in one byte order.
class FixedFields {
  public:
    // Holds only a pointer: each read is at an offset from the block's start, so a caller first
    // checks that the block reaches that offset.
    FixedFields(std::span<const std::uint8_t> bytes, bool big_endian)
        : p_(bytes.data()), big_endian_(big_endian) {}
    std::uint16_t u16(std::size_t offset) const { return load16(p_ + offset, big_endian_); }
    std::uint32_t u32(std::size_t offset) const { return load32(p_ + offset, big_endian_); }

  private:
    const std::uint8_t* p_;
    bool big_endian_;
};

// Each layout's fields, read once per block. kFixed is where its variable
// part (data or options) starts; a block holds at least that and the
// trailer.
struct PcapFileFields {
    static constexpr std::size_t kFixed = kPcapFileHeaderLen;
    std::uint32_t link_type;  // with the FCS bits
    // The link type sits at offset 20, the last field of the 24-byte header.
    static PcapFileFields read(FixedFields f) { return {f.u32(20)}; }
};

// Only the first 16 bytes are read; the modified format's extra 8 header bytes are skipped without
// being read.
struct PcapRecordFields {
    std::uint32_t ts_sec;
    std::uint32_t ts_frac;
    std::uint32_t cap_len;
    std::uint32_t wire_len;
    static PcapRecordFields read(FixedFields f) {
        return {f.u32(0), f.u32(4), f.u32(8), f.u32(12)};
    }
};

// The length covers the header, the body and the trailer.
struct BlockHeaderFields {
    static constexpr std::size_t kFixed = 8;
    std::uint32_t type;
    std::uint32_t length;
    static BlockHeaderFields read(FixedFields f) { return {f.u32(0), f.u32(4)}; }
};

struct SectionHeaderFields {
    // Byte-order magic, major and minor version, section length.
    static constexpr std::size_t kFixed = 24;
};

// The link type at offset 8 is 16 bits wide, and bytes 10 and 11 are not read; snaplen sits at 12
// and options start at 16.
struct InterfaceDescriptionFields {
    static constexpr std::size_t kFixed = 16;
    std::uint16_t link_type;
    std::uint32_t snaplen;
    static InterfaceDescriptionFields read(FixedFields f) { return {f.u16(8), f.u32(12)}; }
};

// The body runs from 28 up to the trailer and must hold the captured bytes first.
struct EnhancedPacketFields {
    static constexpr std::size_t kFixed = 28;
    std::uint32_t interface_id;
    std::uint32_t ts_high;
    std::uint32_t ts_low;
    std::uint32_t cap_len;
    std::uint32_t wire_len;
    static EnhancedPacketFields read(FixedFields f) {
        return {f.u32(8), f.u32(12), f.u32(16), f.u32(20), f.u32(24)};
    }
};

// No captured length or interface id here: only the original length, at offset 8.
struct SimplePacketFields {
    static constexpr std::size_t kFixed = 12;
    std::uint32_t wire_len;
    static SimplePacketFields read(FixedFields f) { return {f.u32(8)}; }
};

struct InterfaceStatisticsFields {
    static constexpr std::size_t kFixed = 20;  // interface id, timestamp
    std::uint32_t interface_id;
    static InterfaceStatisticsFields read(FixedFields f) { return {f.u32(8)}; }
};

// The least length of a block whose fixed part is F's.
template <typename F>
constexpr std::size_t kMinBlockLen = F::kFixed + kTrailerLen;

constexpr std::size_t kBlockHeaderLen = BlockHeaderFields::kFixed;
// 24 fixed bytes plus the 4-byte trailer give 28.
static_assert(kMinBlockLen<SectionHeaderFields> == CaptureBlockParser::kMinSectionHeaderBytes);

bool is_pcap_magic(std::uint32_t m) {
    return m == kPcapMicros || m == kPcapNanos || m == kPcapModified || m == kPcapMicrosSwapped ||
           m == kPcapNanosSwapped;
}

// The byte order a section's byte-order magic (bytes 8 to 11) announces.
std::optional<bool> section_big_endian(std::span<const std::uint8_t> block) {
    // These are compared as bytes rather than as a loaded integer, so no byte order is assumed.
    // The view must hold at least 12 bytes.
    static constexpr std::uint8_t kLittle[] = {0x4D, 0x3C, 0x2B, 0x1A};
    static constexpr std::uint8_t kBig[] = {0x1A, 0x2B, 0x3C, 0x4D};
    if (std::memcmp(block.data() + BlockHeaderFields::kFixed, kLittle, 4) == 0) return false;
    if (std::memcmp(block.data() + BlockHeaderFields::kFixed, kBig, 4) == 0) return true;
    return std::nullopt;
}

bool is_section_header(std::span<const std::uint8_t> block) {
    return load32(block.data(), false) == kSectionHeaderType;  // a palindrome in both orders
}

// At most 16 bytes are shown as two-digit hex: 20 bytes show the first 16 followed by ", ...".
std::string hex_preview(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kShown = 16;
    return fmt::format("[{:02x}{}]", fmt::join(bytes.first(std::min(bytes.size(), kShown)), ", "),
                       bytes.size() > kShown ? ", ..." : "");
}

// Internal errors carry a preview of the offending bytes, which text() puts in its message.
std::unexpected<BlockError> internal(std::string what, std::span<const std::uint8_t> input) {
    return std::unexpected(
        BlockError(BlockErrorKind::Internal, std::move(what), hex_preview(input)));
}

// Rounds up to a multiple of four for option padding: 5 gives 8, and 8 stays 8.
std::size_t pad4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

}  // namespace

std::string BlockError::text() const {
    switch (kind) {
        case BlockErrorKind::EndOfFile:
            return "End of file";
        case BlockErrorKind::BufferTooSmall:
            return "Buffer is too small";
        case BlockErrorKind::UnexpectedEndOfFile:
            return "Unexpected end of file";
        case BlockErrorKind::ReadError:
            return "Read error";
        case BlockErrorKind::Incomplete:
            return fmt::format("Incomplete read: {}", missing);
        case BlockErrorKind::HeaderNotRecognized:
            return "Header not recognized as PCAP or PCAPNG";
        case BlockErrorKind::Internal:
            return fmt::format("Internal parser error {}, input {}", what, input);
    }
    // Reached only for a kind value outside the enumerators.
    return "Internal parser error unknown, input []";
}

// Walks code, length and value records from the start of the options area, each value padded to
// four bytes, and returns the first match. The walk stops without a match at the end-of-options
// code, when fewer than 4 bytes remain, or when a length runs past the area.
std::optional<std::span<const std::uint8_t>> PcapngOptions::first(std::uint16_t code) const {
    std::size_t off = 0;
    while (area_.size() - off >= 4) {
        std::uint16_t c = load16(area_.data() + off, big_endian_);
        std::uint16_t len = load16(area_.data() + off + 2, big_endian_);
        if (c == kOptEndOfOpt) break;
        std::size_t avail = area_.size() - off - 4;
        if (len > avail) break;  // cut short by the block's end: absent, and nothing follows
        if (c == code) return area_.subspan(off + 4, len);
        // The clamp keeps off at most the area's size, so the loop test cannot wrap. A 10-byte
        // area with a 5-byte option at 0 gives 12, clamped to 10, and the loop ends.
        off = std::min(area_.size(), off + 4 + pad4(len));
    }
    return std::nullopt;
}

// Needs at least eight bytes of value; only the first eight are read, in the section's byte order.
std::optional<std::uint64_t> PcapngOptions::first_u64(std::uint16_t code) const {
    auto value = first(code);
    if (!value || value->size() < 8) return std::nullopt;
    return load<std::uint64_t>(value->data(), big_endian_);
}

// Looks only at the sniffed bytes. A pcap magic alone passes; a section-header type passes only
// when a known byte-order magic follows it.
Status CaptureBlockParser::recognize(std::span<const std::uint8_t> p) {
    if (p.size() < kSniffBytes)
        return failf("stream ended after {} bytes — not a pcap or pcapng capture", p.size());
    const std::uint32_t magic = load32(p.data(), false);
    if (is_pcap_magic(magic) || (magic == kSectionHeaderType && section_big_endian(p))) return {};
    return failf("not a pcap or pcapng capture: unrecognized magic {:#04x}",
                 fmt::join(p.first(4), " "));
}

// The size of the first block: 24 for pcap; otherwise the section header's declared length, which
// must lie between kMinSectionHeaderBytes and kMaxSectionHeaderBytes.
Result<std::size_t> CaptureBlockParser::first_block_length(std::span<const std::uint8_t> p) {
    TAVRO_TRY(recognize(p));
    const std::uint32_t magic = load32(p.data(), false);
    if (is_pcap_magic(magic)) return kPcapFileHeaderLen;
    const std::uint32_t declared =
        BlockHeaderFields::read(FixedFields(p, *section_big_endian(p))).length;
    if (declared < kMinSectionHeaderBytes || declared > kMaxSectionHeaderBytes)
        return failf(
            "section header block declares {} bytes, outside the {}..={} a capture can have",
            declared, kMinSectionHeaderBytes, kMaxSectionHeaderBytes);
    return declared;
}

// Gives the size that the block at the window's start declares, once enough of its header is
// visible, without parsing the block. A section header is read in its own byte order, since it may
// change the order; one with an unknown magic is read little-endian.
std::optional<std::uint64_t> CaptureBlockParser::next_declared_size() const {
    const auto u = unread();
    if (format_ == Format::Pcapng) {
        if (u.size() < kBlockHeaderLen) return std::nullopt;
        if (!is_section_header(u))
            return BlockHeaderFields::read(FixedFields(u, big_endian_)).length;
        if (u.size() < kSectionPrologueLen) return std::nullopt;
        return BlockHeaderFields::read(FixedFields(u, section_big_endian(u).value_or(false)))
            .length;
    }
    // Pcap: none while the 24-byte file header is pending. A record needs 12 visible bytes to
    // reach the captured length at offset 8.
    if (pcap_header_pending_ || u.size() < 12) return std::nullopt;
    // 64-bit: a captured length near 2^32 plus the header must not wrap.
    return std::uint64_t{pcap_record_header_len_} +
           PcapRecordFields::read(FixedFields(u, big_endian_)).cap_len;
}

// Chooses the format and byte order from the first bytes. Pcap needs the whole 24-byte file
// header; pcapng needs the entire first section header block present.
std::optional<BlockError> CaptureBlockParser::start(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return BlockError(BlockErrorKind::UnexpectedEndOfFile);
    const std::uint32_t m = load32(bytes.data(), false);
    if (is_pcap_magic(m)) {
        format_ = Format::Pcap;
        if (bytes.size() < kPcapFileHeaderLen)
            return BlockError(BlockErrorKind::UnexpectedEndOfFile);
        // The whole file's byte order and record header, from its magic.
        big_endian_ = (m & 0xFFFF) == 0xB2A1;
        // The modified format's records have a 24-byte header; the others have 16.
        pcap_record_header_len_ = m == kPcapModified ? 24 : 16;
        return std::nullopt;
    }
    if (m != kSectionHeaderType) return BlockError(BlockErrorKind::HeaderNotRecognized);
    format_ = Format::Pcapng;
    if (bytes.size() < kSectionPrologueLen) return BlockError(BlockErrorKind::UnexpectedEndOfFile);
    auto big = section_big_endian(bytes);
    if (!big) return BlockError(BlockErrorKind::HeaderNotRecognized);
    if (bytes.size() < BlockHeaderFields::read(FixedFields(bytes, *big)).length)
        return BlockError(BlockErrorKind::UnexpectedEndOfFile);
    return std::nullopt;
}

// Copies first_bytes into an owned buffer, enlarged to hold them when capacity is smaller. A
// failed allocation reports BufferTooSmall instead of throwing. Later bytes come from `rest`,
// which must outlive the parser, since only its address is kept.
std::expected<CaptureBlockParser, BlockError> CaptureBlockParser::over_stream(
    std::span<const std::uint8_t> first_bytes, ByteSource& rest, std::size_t capacity) {
    CaptureBlockParser p;
    if (auto e = p.start(first_bytes)) return std::unexpected(std::move(*e));
    capacity = std::max(capacity, first_bytes.size());
    p.buffer_.reset(new (std::nothrow) std::uint8_t[capacity]);
    if (!p.buffer_) return std::unexpected(BlockError(BlockErrorKind::BufferTooSmall));
    std::memcpy(p.buffer_.get(), first_bytes.data(), first_bytes.size());
    p.base_ = p.buffer_.get();
    p.end_ = first_bytes.size();
    p.capacity_ = capacity;
    p.source_ = &rest;
    return p;
}

// Parses caller memory in place without copying, so `bytes` must outlive the parser and every
// block taken from it. The window starts as the first `capacity` bytes and is exhausted at once
// when that covers all the input.
std::expected<CaptureBlockParser, BlockError> CaptureBlockParser::over_memory(
    std::span<const std::uint8_t> bytes, std::size_t capacity) {
    CaptureBlockParser p;
    p.base_ = bytes.data();
    p.memory_size_ = bytes.size();
    p.capacity_ = capacity;
    p.end_ = std::min(capacity, bytes.size());
    p.exhausted_ = p.end_ == bytes.size();
    // start sees only the window, so the first section header block must fit within capacity.
    if (auto e = p.start(p.unread())) return std::unexpected(std::move(*e));
    return p;
}

// If more input may still come, the result is Incomplete with the missing count: 10 visible bytes
// of a 30-byte block ask for 20. Once the input is exhausted, the same shortfall is an unexpected
// end of file.
BlockError CaptureBlockParser::short_block(std::uint64_t missing) const {
    if (exhausted_) return BlockError(BlockErrorKind::UnexpectedEndOfFile);
    return BlockError(BlockErrorKind::Incomplete, missing);
}

// Parses without consuming, so calling it again before consume returns the same block.
std::expected<ParsedBlock, BlockError> CaptureBlockParser::next() {
    auto u = unread();
    if (u.empty()) {
        if (exhausted_) return std::unexpected(BlockError(BlockErrorKind::EndOfFile));
        // An empty window that can still fill asks for a block header's 8 bytes, in either format.
        return std::unexpected(BlockError(BlockErrorKind::Incomplete, kBlockHeaderLen));
    }
    return format_ == Format::Pcap ? next_pcap(u) : next_pcapng(u);
}

std::expected<ParsedBlock, BlockError> CaptureBlockParser::next_pcap(
    std::span<const std::uint8_t> u) {
    const bool be = big_endian_;
    // The file header is reported until the first consume clears the pending flag.
    if (pcap_header_pending_) {
        if (u.size() < kPcapFileHeaderLen)
            return std::unexpected(short_block(kPcapFileHeaderLen - u.size()));
        const std::uint32_t m = load32(u.data(), false);
        const PcapFileFields f = PcapFileFields::read(FixedFields(u, be));
        // The nanosecond flag comes from the magic in either byte order, and the FCS bits are
        // masked off the link type.
        PcapFileHeader h{m == kPcapNanos || m == kPcapNanosSwapped,
                         f.link_type & kPcapLinkTypeMask};
        return ParsedBlock{h, PcapFileFields::kFixed};
    }
    const std::size_t rh = pcap_record_header_len_;
    if (u.size() < rh) return std::unexpected(short_block(rh - u.size()));
    const PcapRecordFields f = PcapRecordFields::read(FixedFields(u, be));
    // 64-bit: a captured length near 2^32 must not wrap into a small block.
    const std::uint64_t size = std::uint64_t{rh} + f.cap_len;
    // Checked before availability, so a record too large for the window reports BufferTooSmall,
    // and grow can follow instead of a refill into a full window. A header of 16 with cap_len
    // 0xFFFFFFFF gives 4294967311, not 15.
    if (size > capacity_) return std::unexpected(BlockError(BlockErrorKind::BufferTooSmall));
    if (u.size() < size) return std::unexpected(short_block(size - u.size()));
    // The data view points into the window; in stream mode, a later refill or grow moves those
    // bytes.
    PcapRecord r{f.ts_sec, f.ts_frac, f.cap_len, f.wire_len, u.subspan(rh, f.cap_len)};
    return ParsedBlock{r, static_cast<std::size_t>(size)};
}

std::expected<ParsedBlock, BlockError> CaptureBlockParser::next_pcapng(
    std::span<const std::uint8_t> u) {
    // Eight bytes reach the type and the length. A section header also needs its byte-order magic
    // and is read in its own order, not the current one.
    if (u.size() < kBlockHeaderLen) return std::unexpected(short_block(kBlockHeaderLen - u.size()));
    bool be = big_endian_;
    const bool section = is_section_header(u);
    if (section) {
        if (u.size() < kSectionPrologueLen)
            return std::unexpected(short_block(kSectionPrologueLen - u.size()));
        auto big = section_big_endian(u);
        if (!big) return std::unexpected(BlockError(BlockErrorKind::HeaderNotRecognized));
        be = *big;
    }
    const FixedFields fields(u, be);
    const auto [type, len] = BlockHeaderFields::read(fields);
    // Size first, so that an oversized block of any length meets the reader's limit.
    if (len > capacity_) return std::unexpected(BlockError(BlockErrorKind::BufferTooSmall));
    // 12 bytes are the header and the trailer around an empty body, so a length of 30 fails here.
    // Only the first 8 bytes are previewed, since the whole block may not be present.
    if (len < 12 || len % 4 != 0)
        return internal(fmt::format("block length {} is not a multiple of 4 of at least 12", len),
                        u.first(kBlockHeaderLen));
    if (u.size() < len) return std::unexpected(short_block(len - u.size()));
    auto block = u.first(len);
    // The trailer is read from the block's own end, in the same byte order, after the whole block
    // is known to be visible.
    if (std::uint32_t trailer = fields.u32(len - kTrailerLen); trailer != len)
        return internal(
            fmt::format("block length {} differs from its trailing copy {}", len, trailer), block);
    auto too_short = [&](const char* name) {
        return internal(
            fmt::format("{} block of {} bytes is shorter than its fixed fields", name, len), block);
    };
    // The variable part after a fixed part of `off` bytes, up to the trailer.
    auto body_from = [&](std::size_t off) { return block.subspan(off, len - kTrailerLen - off); };

    switch (type) {
        case kSectionHeaderType: {
            if (len < kMinBlockLen<SectionHeaderFields>) return too_short("section header");
            // The new byte order waits until consume, so a repeated next on an unconsumed block
            // does not switch the order early.
            pending_section_big_endian_ = be;
            return ParsedBlock{SectionHeader{be}, len};
        }
        case kInterfaceDescriptionType: {
            using F = InterfaceDescriptionFields;
            if (len < kMinBlockLen<F>) return too_short("interface description");
            const F f = F::read(fields);
            PcapngOptions opts(body_from(F::kFixed), be);
            // With no tsresol option, or an empty one, the resolution defaults to 6; only the
            // option's first byte is used.
            auto tsresol = opts.first(kOptIfTsresol);
            InterfaceDescription d{f.link_type, f.snaplen,
                                   tsresol && !tsresol->empty() ? (*tsresol)[0] : std::uint8_t{6},
                                   opts};
            return ParsedBlock{d, len};
        }
        case kEnhancedPacketType: {
            using F = EnhancedPacketFields;
            if (len < kMinBlockLen<F>) return too_short("enhanced packet");
            auto body = body_from(F::kFixed);
            const F f = F::read(fields);
            // The captured bytes must fit between the fixed part and the trailer. A 32-byte block
            // has an empty body, so any cap_len above 0 fails.
            if (f.cap_len > body.size())
                return internal(
                    fmt::format("enhanced packet block of {} bytes cannot hold {} captured bytes",
                                len, f.cap_len),
                    block);
            EnhancedPacket e{f.interface_id, f.ts_high,  f.ts_low,
                             f.cap_len,      f.wire_len, body.first(f.cap_len)};
            return ParsedBlock{e, len};
        }
        case kSimplePacketType: {
            using F = SimplePacketFields;
            if (len < kMinBlockLen<F>) return too_short("simple packet");
            // With no captured length in the block, its data is every byte between the fixed part
            // and the trailer.
            return ParsedBlock{SimplePacket{F::read(fields).wire_len, body_from(F::kFixed)}, len};
        }
        case kInterfaceStatisticsType: {
            using F = InterfaceStatisticsFields;
            if (len < kMinBlockLen<F>) return too_short("interface statistics");
            InterfaceStatistics s{F::read(fields).interface_id,
                                  PcapngOptions(body_from(F::kFixed), be)};
            return ParsedBlock{s, len};
        }
        default:
            // Other block types are passed on with only their type and length, so the caller can
            // skip them.
            return ParsedBlock{OtherBlock{type}, len};
    }
}

// Clamped to the visible bytes, so asking for more than remains just empties the window. In pcap,
// any consume ends the pending file header; in pcapng, a pending section byte order takes effect
// here for the blocks that follow.
void CaptureBlockParser::consume(std::size_t n) {
    begin_ += std::min(n, end_ - begin_);
    if (format_ == Format::Pcap) {
        pcap_header_pending_ = false;
    } else if (pending_section_big_endian_) {
        big_endian_ = *pending_section_big_endian_;
        pending_section_big_endian_.reset();
    }
}

std::expected<std::size_t, BlockError> CaptureBlockParser::refill() {
    if (!source_) {
        // In memory mode the window slides: its end moves to begin_ plus capacity, capped at the
        // input, and never moves back. With 100 bytes, capacity 40, begin 30 and end 40, the end
        // becomes 70 and 30 bytes are brought.
        std::size_t new_end = std::min(begin_ + capacity_, memory_size_);
        std::size_t brought = new_end > end_ ? new_end - end_ : 0;
        end_ = std::max(end_, new_end);
        exhausted_ = end_ == memory_size_;
        return brought;
    }
    if (exhausted_) return 0;
    // Stream mode first moves the unread bytes to the buffer's front, which also shifts any block
    // views handed out earlier.
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // A buffer that is still full after compacting gets no read and returns 0; only grow can make
    // room.
    if (end_ == capacity_) return 0;
    auto n = source_->read({buffer_.get() + end_, capacity_ - end_});
    // A source error, or a count larger than was asked for, is a read error; a zero count marks
    // the source exhausted.
    if (!n || *n > capacity_ - end_) return std::unexpected(BlockError(BlockErrorKind::ReadError));
    if (*n == 0) exhausted_ = true;
    end_ += *n;
    return *n;
}

// Only enlarges: an n at or below capacity does nothing. Memory mode just widens the window for
// the next refill. Stream mode copies the unread bytes to the front of a new buffer; if that
// allocation fails, it returns false and leaves the old buffer and window as they were.
bool CaptureBlockParser::grow(std::size_t n) {
    if (n <= capacity_) return true;
    if (!source_) {
        capacity_ = n;
        return true;
    }
    std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[n]);
    if (!bigger) return false;
    std::memcpy(bigger.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buffer_ = std::move(bigger);
    // base_ must follow the new buffer; views into the old buffer are freed along with it.
    base_ = buffer_.get();
    capacity_ = n;
    return true;
}

}  // namespace tavro::capture_file
