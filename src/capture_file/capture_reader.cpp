/*
 * Turns a capture held in an owned vector, a borrowed span or a ByteSource into frames with
 * nanosecond timestamps, link types and interface names. Construction only sniffs the first
 * kSniffBytes into prefix_ and checks them; the block parser is built on the first next_frame,
 * once the whole first block has been read. advance() pulls blocks from the parser and hands each
 * to take_block, which either yields a frame or records pcap header, interface, section and
 * statistics state. Incomplete and too-small results drive refill and grow. Frame bytes are copied
 * into frame_bytes_, which is overwritten for every frame.
 */
#include "capture_file/capture_reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/utf8.hpp"
#include "capture_file/capture_buffer_growth.hpp"

namespace tavro::capture_file {
namespace {

// 128-bit arithmetic keeps timestamp products exact before they are clamped to 64 bits.
__extension__ typedef __int128 Int128;

// Largest chunk read at a time while gathering the first block.
constexpr std::size_t kFirstBlockReadLen = 4096;
constexpr std::uint64_t kDefaultTsUnits = 1'000'000;

constexpr std::uint16_t kOptIfName = 2;
constexpr std::uint16_t kOptIsbIfdrop = 5;
constexpr std::uint16_t kOptIfTsoffset = 14;

// Ticks per second from an if_tsresol byte: a power of ten, or of two with
// the top bit set; resolutions no 64-bit tick count could use mean microseconds.
std::uint64_t ts_units(std::uint8_t r) {
    // With the top bit set the low seven bits are a power of two: 0x8A gives 1024 ticks per
    // second. A shift of 64 or more would overflow.
    if (r & 0x80) {
        unsigned p = r & 0x7F;
        return p >= 64 ? kDefaultTsUnits : std::uint64_t{1} << p;
    }
    // 10^20 is past 2^64, so exponents from 20 up fall back to microseconds; r = 9 gives
    // 1'000'000'000 (nanoseconds).
    if (r >= 20) return kDefaultTsUnits;
    std::uint64_t u = 1;
    for (unsigned i = 0; i < r; ++i) u *= 10;
    return u;
}

std::int64_t clamp_to_i64(Int128 v) {
    constexpr Int128 lo = std::numeric_limits<std::int64_t>::min();
    constexpr Int128 hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

// Whole seconds and the offset are added before the conversion, and every
// step is exact in 128 bits.
std::int64_t pcapng_time_ns(std::uint64_t raw, std::uint64_t units, std::int64_t offset) {
    // Avoids a division by zero.
    if (units == 0) units = kDefaultTsUnits;
    // The offset counts whole seconds. Example: raw 1'500'000 at 1'000'000 units with offset 2
    // gives secs 3 and ticks 500'000, so 3'500'000'000 ns. ticks stays below units, so ticks *
    // 10^9 fits in 128 bits.
    const Int128 secs = Int128(raw / units) + offset;
    const Int128 ticks = raw % units;
    return clamp_to_i64(secs * 1'000'000'000 + ticks * 1'000'000'000 / units);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<std::string_view> name_of(const CaptureInterface& iface) {
    if (!iface.name) return std::nullopt;
    return *iface.name;
}

}  // namespace

Result<CaptureReader> CaptureReader::from_bytes(std::size_t min_capacity,
                                                std::vector<std::uint8_t> bytes,
                                                std::size_t start) {
    CaptureReader r;
    // memory_ views the vector's heap storage, which a vector move keeps in place, so the view
    // stays valid when r is returned. A start past the end leaves an empty view.
    r.owned_bytes_ = std::move(bytes);
    r.memory_ = std::span<const std::uint8_t>(r.owned_bytes_)
                    .subspan(std::min(start, r.owned_bytes_.size()));
    TAVRO_TRY(r.sniff(min_capacity));
    return r;
}

Result<CaptureReader> CaptureReader::from_borrowed_bytes(std::size_t min_capacity,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::size_t start) {
    CaptureReader r;
    // memory_ only views the caller's bytes, so they must stay alive as long as the reader.
    r.memory_ = bytes.subspan(std::min(start, bytes.size()));
    TAVRO_TRY(r.sniff(min_capacity));
    return r;
}

Result<CaptureReader> CaptureReader::open(std::size_t min_capacity,
                                          std::unique_ptr<ByteSource> source) {
    CaptureReader r;
    r.source_ = std::move(source);
    TAVRO_TRY(r.sniff(min_capacity));
    return r;
}

Result<std::size_t> CaptureReader::read_source(std::span<std::uint8_t> out) {
    if (source_) return source_->read(out);
    // Without a source, copies from memory_ at memory_cursor_; 0 means the bytes are used up.
    std::size_t n = std::min(out.size(), memory_.size() - memory_cursor_);
    if (n != 0) std::memcpy(out.data(), memory_.data() + memory_cursor_, n);
    memory_cursor_ += n;
    return n;
}

Status CaptureReader::read_prefix_to(std::size_t len) {
    auto& prefix = *prefix_;
    while (prefix.size() < len) {
        std::size_t have = prefix.size();
        // Grows prefix to make room for at most kFirstBlockReadLen more bytes, reads into that
        // room, then shrinks to what actually arrived.
        prefix.resize(have + std::min(len - have, kFirstBlockReadLen));
        auto n = read_source(std::span(prefix).subspan(have));
        if (!n) {
            // On a failed read the unread room is dropped, so prefix holds only real bytes.
            prefix.resize(have);
            return std::unexpected(std::move(n.error()).context("reading the capture file header"));
        }
        prefix.resize(have + std::min(*n, prefix.size() - have));
        // At the end of the source the prefix may stay shorter than len; later checks on the
        // prefix refuse it.
        if (*n == 0) break;
    }
    return {};
}

Status CaptureReader::sniff(std::size_t min_capacity) {
    prefix_.emplace();
    prefix_->reserve(CaptureBlockParser::kSniffBytes);
    TAVRO_TRY(read_prefix_to(CaptureBlockParser::kSniffBytes));
    // capacity_ is set only once the bytes are recognized as a capture.
    TAVRO_TRY(CaptureBlockParser::recognize(*prefix_));
    capacity_ = min_capacity;
    return {};
}

Status CaptureReader::install_parser() {
    // prefix_ is gone once a parser was attempted, so a call that follows a failed install ends
    // here.
    if (!prefix_) return fail("the capture header could not be read");
    TAVRO_ASSIGN_OR_RETURN(const std::size_t first_len,
                           CaptureBlockParser::first_block_length(*prefix_));
    TAVRO_TRY(read_prefix_to(first_len));
    std::vector<std::uint8_t> prefix = std::move(*prefix_);
    prefix_.reset();
    // Raises capacity to the power of two holding the first block: a 300-byte prefix with a
    // minimum of 256 gives 512.
    capacity_ = std::max(capacity_, std::bit_ceil(prefix.size()));
    // A stream parser starts from the prefix it was given. A memory parser reads memory_ from its
    // start, so the prefix only decided the size.
    auto parser = source_ ? CaptureBlockParser::over_stream(prefix, *source_, capacity_)
                          : CaptureBlockParser::over_memory(memory_, capacity_);
    if (!parser) return failf("not a pcap or pcapng capture: {}", parser.error().text());
    parser_.emplace(std::move(*parser));
    return {};
}

Result<std::optional<ReaderFrame>> CaptureReader::next_frame() {
    if (done_) return std::nullopt;
    if (!parser_) TAVRO_TRY(install_parser());
    auto r = advance();
    // Any error ends the reader; end of input sets done_ itself in end_input. An install failure
    // returns before this line, and the next call fails at the missing prefix.
    if (!r) done_ = true;
    return r;
}

Result<std::optional<ReaderFrame>> CaptureReader::advance() {
    for (;;) {
        auto parsed = parser_->next();
        if (parsed) {
            // The block is decoded before consume because its spans point into the parser buffer,
            // which consume may invalidate. A failed take_block leaves the block unconsumed, and
            // the reader then stops.
            TAVRO_ASSIGN_OR_RETURN(auto frame, take_block(parsed->block));
            parser_->consume(parsed->size);
            if (frame) return frame;
            continue;
        }
        const BlockError& e = parsed.error();
        switch (e.kind) {
            case BlockErrorKind::EndOfFile:
            // A capture cut off inside a block ends quietly; truncated_tail_ records the leftover
            // bytes.
            case BlockErrorKind::UnexpectedEndOfFile:
                return end_input();
            case BlockErrorKind::Incomplete: {
                // Once the source is exhausted the missing bytes can never come, so this is the
                // end of input.
                if (parser_->exhausted()) return end_input();
                auto brought = parser_->refill();
                if (!brought) return failf("refilling the pcap reader: {}", brought.error().text());
                // Nothing arrived, yet the source goes on, so the buffer is full and must grow.
                if (*brought == 0 && !parser_->exhausted()) TAVRO_TRY(grow());
                continue;
            }
            case BlockErrorKind::BufferTooSmall:
                TAVRO_TRY(grow());
                continue;
            case BlockErrorKind::ReadError:
            case BlockErrorKind::HeaderNotRecognized:
            case BlockErrorKind::Internal:
                return failf("pcap parse error: {}", e.text());
        }
    }
}

std::optional<ReaderFrame> CaptureReader::end_input() {
    // Any bytes still unread mean the capture ended partway through a block.
    truncated_tail_ = !parser_->unread().empty();
    done_ = true;
    return std::nullopt;
}

Result<std::optional<ReaderFrame>> CaptureReader::take_block(const CaptureBlock& block) {
    if (const auto* rec = std::get_if<PcapRecord>(&block)) {
        if (!legacy_link_) return fail("pcap record appeared before the file header");
        // Takes the smaller of the bytes present and cap_len.
        const std::size_t n = std::min<std::size_t>(rec->data.size(), rec->cap_len);
        frame_bytes_.assign(rec->data.begin(), rec->data.begin() + n);
        // ts_frac counts nanoseconds or microseconds: ts_sec 10 with 250 microseconds gives
        // 10'000'250'000 ns.
        const std::int64_t frac = std::int64_t{rec->ts_frac} * (legacy_nanos_ ? 1 : 1000);
        // The wire length reported is never below the captured count.
        return ReaderFrame{std::int64_t{rec->ts_sec} * 1'000'000'000 + frac, frame_bytes_,
                           std::nullopt, *legacy_link_,
                           std::max(static_cast<std::uint32_t>(n), rec->wire_len)};
    }
    if (const auto* epb = std::get_if<EnhancedPacket>(&block)) {
        auto current = current_interfaces();
        // Interface ids index only the interfaces of the current section.
        if (epb->interface_id >= current.size())
            return failf("packet block references undeclared interface {}", epb->interface_id);
        const CaptureInterface& iface = current[epb->interface_id];
        const std::size_t n = std::min<std::size_t>(epb->data.size(), epb->cap_len);
        frame_bytes_.assign(epb->data.begin(), epb->data.begin() + n);
        const std::uint64_t raw = (std::uint64_t{epb->ts_high} << 32) | epb->ts_low;
        // The captured count is capped to 32 bits for the comparison with wire_len.
        const auto counted = static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFF));
        return ReaderFrame{pcapng_time_ns(raw, iface.ts_units, iface.ts_offset), frame_bytes_,
                           name_of(iface), iface.link, std::max(counted, epb->wire_len)};
    }
    if (const auto* spb = std::get_if<SimplePacket>(&block)) {
        auto current = current_interfaces();
        if (current.empty()) return fail("simple packet block before any interface");
        const CaptureInterface& iface = current.front();
        // The body includes padding, so its length is capped by wire_len, and by snaplen when that
        // is nonzero. A simple packet carries no timestamp.
        std::size_t n = std::min<std::size_t>(spb->wire_len, spb->data.size());
        if (iface.snaplen != 0) n = std::min<std::size_t>(n, iface.snaplen);
        frame_bytes_.assign(spb->data.begin(), spb->data.begin() + n);
        return ReaderFrame{std::nullopt, frame_bytes_, name_of(iface), iface.link,
                           std::max(static_cast<std::uint32_t>(n), spb->wire_len)};
    }
    if (const auto* idb = std::get_if<InterfaceDescription>(&block)) {
        if (current_interfaces().size() >= kMaxInterfaces)
            return failf("capture declares more than {} interfaces in one section", kMaxInterfaces);
        CaptureInterface iface;
        iface.link = dissect::LinkType::from_number(idb->link_type);
        iface.snaplen = idb->snaplen;
        iface.ts_units = ts_units(idb->tsresol);
        // if_tsoffset is read as signed seconds, added in pcapng_time_ns.
        if (auto off = idb->options.first_u64(kOptIfTsoffset))
            iface.ts_offset = static_cast<std::int64_t>(*off);
        // A name that is not valid UTF-8 is dropped, leaving the interface unnamed.
        if (auto name = idb->options.first(kOptIfName); name && is_valid_utf8(as_text(*name)))
            iface.name.emplace(reinterpret_cast<const char*>(name->data()), name->size());
        interfaces_.push_back(std::move(iface));
        return std::nullopt;
    }
    if (const auto* isb = std::get_if<InterfaceStatistics>(&block)) {
        // Statistics for an interface the section did not declare are ignored. interfaces_ holds
        // every section, so the index is offset by section_start_.
        if (isb->interface_id < current_interfaces().size()) {
            if (auto drop = isb->options.first_u64(kOptIsbIfdrop))
                interfaces_[section_start_ + isb->interface_id].dropped_iface = *drop;
        }
        return std::nullopt;
    }
    if (std::holds_alternative<SectionHeader>(block)) {
        if (interfaces_.size() > kMaxInterfaces)
            return failf("capture declares more than {} interfaces across its sections",
                         kMaxInterfaces);
        // A new section numbers its interfaces from zero; earlier sections' entries stay in
        // interfaces_.
        section_start_ = interfaces_.size();
        return std::nullopt;
    }
    if (const auto* hdr = std::get_if<PcapFileHeader>(&block)) {
        legacy_link_ = dissect::LinkType::from_number(hdr->link_type);
        legacy_nanos_ = hdr->nanos;
        return std::nullopt;
    }
    return std::nullopt;  // any other block is skipped
}

Status CaptureReader::grow() {
    const std::optional<std::uint64_t> declared = parser_->next_declared_size();
    // Fails for a declared size past the limit, or one the buffer already holds.
    TAVRO_ASSIGN_OR_RETURN(const std::size_t grown, next_block_capacity(declared, capacity_));
    if (!parser_->grow(grown))
        return failf("failed to grow the pcap reader buffer to {} bytes", grown);
    // capacity_ changes only after the parser has really grown.
    capacity_ = grown;
    return {};
}

}  // namespace tavro::capture_file
