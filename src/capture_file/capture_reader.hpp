#pragma once
// Reads a stored capture, classic pcap or pcapng, from memory or from a byte
// source, and hands out its frames one at a time with nanosecond timestamps,
// the interface they came in on and its link type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "capture_file/byte_source.hpp"
#include "capture_file/capture_block_parser.hpp"
#include "dissect/link_type.hpp"

namespace tavro::capture_file {

// One interface a pcapng section declared.
struct CaptureInterface {
    std::optional<std::uint64_t> dropped_iface;  // last isb_ifdrop reported for it
    std::optional<std::string> name;             // if_name, when valid UTF-8
    std::uint64_t ts_units = 1'000'000;          // timestamp ticks per second
    std::int64_t ts_offset = 0;                  // seconds added to every timestamp
    dissect::LinkType link = dissect::LinkType::ethernet();
    std::uint32_t snaplen = 0;  // 0: none
};

// One frame, valid until the next call of CaptureReader::next_frame.
struct ReaderFrame {
    std::optional<std::int64_t> time_ns;  // absent for a pcapng simple packet block
    std::span<const std::uint8_t> bytes;
    std::optional<std::string_view> interface_name;
    dissect::LinkType link;
    std::uint32_t orig_len;  // length on the wire
};

class CaptureReader {
  public:
    static constexpr std::size_t kMaxInterfaces = 4096;

    // A reader over `bytes` from `start` on; it keeps the bytes.
    static Result<CaptureReader> from_bytes(std::size_t min_capacity,
                                            std::vector<std::uint8_t> bytes, std::size_t start = 0);
    // The same over bytes the caller keeps alive and unchanged for the reader's life.
    static Result<CaptureReader> from_borrowed_bytes(std::size_t min_capacity,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::size_t start = 0);
    // A reader that takes over `source` and pulls the capture from it.
    static Result<CaptureReader> open(std::size_t min_capacity, std::unique_ptr<ByteSource> source);

    CaptureReader(CaptureReader&&) noexcept = default;
    CaptureReader& operator=(CaptureReader&&) noexcept = default;
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // The next frame, nullopt at the end of input, or an error. After the end
    // or an error while reading, every further call reports the end; after a
    // refused capture header, an error.
    Result<std::optional<ReaderFrame>> next_frame();

    // The interfaces declared so far: those of earlier sections, then those
    // of the current one, each in declaration order.
    std::span<const CaptureInterface> interfaces() const { return interfaces_; }

    // Set at the end of input when bytes of an unfinished block were left.
    bool truncated_tail() const { return truncated_tail_; }

  private:
    CaptureReader() = default;
    Status sniff(std::size_t min_capacity);
    Status read_prefix_to(std::size_t len);
    Result<std::size_t> read_source(std::span<std::uint8_t> out);
    Status install_parser();
    Result<std::optional<ReaderFrame>> advance();
    Result<std::optional<ReaderFrame>> take_block(const CaptureBlock& block);
    Status grow();
    std::optional<ReaderFrame> end_input();
    std::span<const CaptureInterface> current_interfaces() const {
        return std::span(interfaces_).subspan(section_start_);
    }

    // Every interface declared; those from section_start_ on belong to the
    // current section, and packet blocks index them.
    std::vector<CaptureInterface> interfaces_;
    std::size_t section_start_ = 0;
    std::vector<std::uint8_t> frame_bytes_;
    std::optional<std::vector<std::uint8_t>> prefix_;

    // The source: a byte source, or bytes in memory (owned or borrowed) with
    // a cursor used while the first block is gathered.
    std::unique_ptr<ByteSource> source_;
    std::vector<std::uint8_t> owned_bytes_;
    std::span<const std::uint8_t> memory_;
    std::size_t memory_cursor_ = 0;

    std::optional<dissect::LinkType> legacy_link_;
    bool legacy_nanos_ = false;
    std::optional<CaptureBlockParser> parser_;
    std::size_t capacity_ = 0;
    bool truncated_tail_ = false;
    bool done_ = false;
};

}  // namespace tavro::capture_file
