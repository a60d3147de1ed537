#pragma once
// Splits a classic pcap or pcapng byte stream into blocks and decodes each
// block's fixed fields. It works over a bounded buffer: a window onto bytes
// already in memory, or its own buffer refilled from a ByteSource. Blocks are
// views into that buffer and stay valid until the next consume, refill or
// grow. The capture reader drives it; see capture_reader.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "capture_file/byte_source.hpp"

namespace tavro::capture_file {

enum class BlockErrorKind : std::uint8_t {
    EndOfFile,            // nothing left and the source has ended
    BufferTooSmall,       // the next block is larger than the buffer
    UnexpectedEndOfFile,  // the source ended inside a block
    ReadError,            // the source failed
    Incomplete,           // the next block is not all in the buffer yet
    HeaderNotRecognized,  // not a pcap or pcapng header / byte-order magic
    Internal,             // a block whose fields contradict each other
};

struct BlockError {
    explicit BlockError(BlockErrorKind k, std::uint64_t missing_bytes = 0)
        : kind(k), missing(missing_bytes) {}
    BlockError(BlockErrorKind k, std::string what_text, std::string input_text)
        : kind(k), what(std::move(what_text)), input(std::move(input_text)) {}

    BlockErrorKind kind;
    std::uint64_t missing = 0;  // Incomplete: bytes still needed
    std::string what;           // Internal: what is wrong
    std::string input;          // Internal: the start of the unparsed input

    std::string text() const;
};

// The options of a pcapng block, in the block's byte order.
class PcapngOptions {
  public:
    PcapngOptions() = default;
    PcapngOptions(std::span<const std::uint8_t> area, bool big_endian)
        : area_(area), big_endian_(big_endian) {}

    // The value (its declared length, without padding) of the first option
    // with `code`. An option cut short by the end of the block is absent.
    std::optional<std::span<const std::uint8_t>> first(std::uint16_t code) const;
    // The first option with `code` read as a 64-bit number; absent when
    // shorter than 8 bytes.
    std::optional<std::uint64_t> first_u64(std::uint16_t code) const;
    bool big_endian() const { return big_endian_; }

  private:
    std::span<const std::uint8_t> area_;
    bool big_endian_ = false;
};

struct PcapFileHeader {
    bool nanos;               // record timestamps count nanoseconds, not microseconds
    std::uint32_t link_type;  // without the FCS bits of the field's top six
};

struct PcapRecord {
    std::uint32_t ts_sec;
    std::uint32_t ts_frac;
    std::uint32_t cap_len;
    std::uint32_t wire_len;
    std::span<const std::uint8_t> data;
};

struct SectionHeader {
    bool big_endian;
};

struct InterfaceDescription {
    std::uint32_t link_type;
    std::uint32_t snaplen;
    std::uint8_t tsresol;  // if_tsresol, 6 without the option
    PcapngOptions options;
};

struct EnhancedPacket {
    std::uint32_t interface_id;
    std::uint32_t ts_high;
    std::uint32_t ts_low;
    std::uint32_t cap_len;
    std::uint32_t wire_len;
    std::span<const std::uint8_t> data;
};

struct SimplePacket {
    std::uint32_t wire_len;
    std::span<const std::uint8_t> data;  // the whole body, padding included
};

struct InterfaceStatistics {
    std::uint32_t interface_id;
    PcapngOptions options;
};

struct OtherBlock {
    std::uint32_t type;
};

using CaptureBlock = std::variant<PcapFileHeader, PcapRecord, SectionHeader, InterfaceDescription,
                                  EnhancedPacket, SimplePacket, InterfaceStatistics, OtherBlock>;

struct ParsedBlock {
    CaptureBlock block;
    std::size_t size;  // bytes to consume
};

class CaptureBlockParser {
  public:
    // Bytes that tell pcap from pcapng: a pcapng section header's type,
    // length and byte-order magic.
    static constexpr std::size_t kSniffBytes = 12;
    static constexpr std::uint32_t kMinSectionHeaderBytes = 28;
    static constexpr std::uint32_t kMaxSectionHeaderBytes = 65536;

    // Whether the first kSniffBytes bytes start a pcap or pcapng capture.
    static Status recognize(std::span<const std::uint8_t> first_bytes);
    // The length of the first block (pcap file header or pcapng section
    // header), which must be whole before a parser can start; an error for
    // bytes recognize() refuses or a section header of implausible size.
    static Result<std::size_t> first_block_length(std::span<const std::uint8_t> first_bytes);

    // A parser whose buffer of `capacity` bytes starts with `first_bytes` and
    // is refilled from `rest`, which must outlive the parser. The first block
    // must be whole in `first_bytes`.
    static std::expected<CaptureBlockParser, BlockError> over_stream(
        std::span<const std::uint8_t> first_bytes, ByteSource& rest, std::size_t capacity);
    // A parser over bytes that stay in memory for its life; its buffer is a
    // window of `capacity` bytes onto them, so nothing is copied.
    static std::expected<CaptureBlockParser, BlockError> over_memory(
        std::span<const std::uint8_t> bytes, std::size_t capacity);

    CaptureBlockParser(CaptureBlockParser&&) noexcept = default;
    CaptureBlockParser& operator=(CaptureBlockParser&&) noexcept = default;

    // The next block and its size, without consuming it.
    std::expected<ParsedBlock, BlockError> next();
    // Drops n bytes, the size of the block next() gave.
    void consume(std::size_t n);
    // Brings more of the source into the buffer; the count may be 0.
    std::expected<std::size_t, BlockError> refill();
    std::span<const std::uint8_t> unread() const { return {base_ + begin_, end_ - begin_}; }
    // Enlarges the buffer to n bytes; false when that memory is not to be had.
    bool grow(std::size_t n);
    bool exhausted() const { return exhausted_; }
    std::size_t capacity() const { return capacity_; }
    // The size the next block declares, header included, once enough of it
    // is in the buffer to tell; what the buffer must grow to hold it.
    std::optional<std::uint64_t> next_declared_size() const;

  private:
    enum class Format : std::uint8_t { Pcap, Pcapng };

    CaptureBlockParser() = default;
    // Checks that `bytes` start a capture whose first block is whole, and
    // takes its format (and a pcap file's byte order) from them.
    std::optional<BlockError> start(std::span<const std::uint8_t> bytes);

    std::expected<ParsedBlock, BlockError> next_pcap(std::span<const std::uint8_t> u);
    std::expected<ParsedBlock, BlockError> next_pcapng(std::span<const std::uint8_t> u);
    BlockError short_block(std::uint64_t missing) const;

    Format format_ = Format::Pcap;
    bool big_endian_ = false;
    // Pcap: the file header has not been consumed yet.
    bool pcap_header_pending_ = true;
    std::size_t pcap_record_header_len_ = 16;
    // Pcapng: the byte order of the section that the block next() gave opens.
    std::optional<bool> pending_section_big_endian_;

    const std::uint8_t* base_ = nullptr;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t capacity_ = 0;
    bool exhausted_ = false;

    // Memory: the whole input.
    std::size_t memory_size_ = 0;
    // Stream: the owned buffer and the source.
    std::unique_ptr<std::uint8_t[]> buffer_;
    ByteSource* source_ = nullptr;
};

}  // namespace tavro::capture_file
