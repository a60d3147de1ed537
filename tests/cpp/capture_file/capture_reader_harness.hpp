/*
 * Turns each read of a capture into plain value copies and checks that every kind of source yields
 * the same copies. ChunkedSource acts as a stream whose reads return at most a fixed-size slice
 * and can start failing at a chosen offset. open_reader builds a CaptureReader for one SourceMode.
 * drain then calls next_frame until it gets an error or no frame, copying each frame before the
 * next call, and finally collects truncated_tail and the interface list. read_capture takes the
 * owned-memory outcome as the reference, and the operator<< overloads let gtest print outcomes
 * that differ.
 */
#pragma once
// Runs a capture through CaptureReader from every kind of source and checks
// that they agree: owned and borrowed memory, and streams handing out 1, 7
// or any number of bytes per read.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capture_builder.hpp"
#include "capture_file/byte_source.hpp"
#include "capture_file/capture_reader.hpp"

namespace tavro::capture_file::test_support {

// Hands `bytes` out in reads of at most `chunk` bytes; once `fail_at` bytes
// are out, every read fails.
class ChunkedSource final : public ByteSource {
  public:
    ChunkedSource(Bytes bytes, std::size_t chunk, std::optional<std::size_t> fail_at = {})
        : bytes_(std::move(bytes)), chunk_(chunk), fail_at_(fail_at) {}

    // Each read hands out the smallest of the span's size, the chunk and what remains, and never
    // crosses fail_at, so the failure starts exactly there. For 10 bytes, chunk 7 and fail_at 9,
    // the first read gives 7, the second min(7, 3) = 3 cut to 9 - 7 = 2, and the third fails. With
    // fail_at equal to the size, the end shows as a failure instead of a read of 0.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (fail_at_ && pos_ >= *fail_at_) return fail("Input/output error");
        std::size_t n = std::min({out.size(), chunk_, bytes_.size() - pos_});
        if (fail_at_) n = std::min(n, *fail_at_ - pos_);
        // memcpy is skipped for zero bytes because an empty span or vector may give a null
        // pointer, and memcpy with a null pointer is undefined even for length zero.
        if (n != 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    Bytes bytes_;
    std::size_t chunk_;
    std::optional<std::size_t> fail_at_;
    // Bytes handed out so far; it never passes bytes_.size(), so the subtraction above cannot
    // wrap.
    std::size_t pos_ = 0;
};

// Owns its bytes and interface name, so frames can be kept and compared after the reader has moved
// on; the defaulted == compares every field.
struct FrameCopy {
    std::optional<std::int64_t> time_ns;
    Bytes bytes;
    std::optional<std::string> iface;
    dissect::LinkType link = dissect::LinkType::ethernet();
    std::uint32_t orig_len = 0;
    friend bool operator==(const FrameCopy&, const FrameCopy&) = default;
};

// Bytes print only as a count, so two frames that print alike can still differ in content.
inline std::ostream& operator<<(std::ostream& os, const FrameCopy& f) {
    return os << fmt::format("{{time {}, {} bytes, iface {}, link {}, orig_len {}}}",
                             f.time_ns ? fmt::to_string(*f.time_ns) : "none", f.bytes.size(),
                             f.iface.value_or("none"), f.link.number(), f.orig_len);
}

struct InterfaceCopy {
    std::optional<std::uint64_t> dropped_iface;
    std::optional<std::string> name;
    std::uint64_t ts_units = 0;
    std::int64_t ts_offset = 0;
    dissect::LinkType link = dissect::LinkType::ethernet();
    std::uint32_t snaplen = 0;
    friend bool operator==(const InterfaceCopy&, const InterfaceCopy&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const InterfaceCopy& i) {
    return os << fmt::format("{{name {}, link {}, snaplen {}, units {}, offset {}, dropped {}}}",
                             i.name.value_or("none"), i.link.number(), i.snaplen, i.ts_units,
                             i.ts_offset,
                             i.dropped_iface ? fmt::to_string(*i.dropped_iface) : "none");
}

// Fills each copy by position, so the braces must follow InterfaceCopy's field order; reordering
// that struct's fields could swap values between fields of the same type.
inline std::vector<InterfaceCopy> copy_interfaces(std::span<const CaptureInterface> ifaces) {
    std::vector<InterfaceCopy> out;
    for (const auto& i : ifaces)
        out.push_back({i.dropped_iface, i.name, i.ts_units, i.ts_offset, i.link, i.snaplen});
    return out;
}

// Everything a read produced: the constructor's error, or the frames, then
// the error or end of input that stopped them.
struct ReadOutcome {
    // Set only when opening failed; every other field then keeps its default.
    std::optional<std::string> open_error;
    std::vector<FrameCopy> frames;
    std::optional<std::string> error;
    bool truncated_tail = false;
    std::vector<InterfaceCopy> interfaces;
    friend bool operator==(const ReadOutcome&, const ReadOutcome&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const ReadOutcome& o) {
    os << "open_error=" << o.open_error.value_or("none") << " frames=[";
    for (const auto& f : o.frames) os << f << " ";
    os << "] error=" << o.error.value_or("none") << " truncated=" << o.truncated_tail
       << " interfaces=[";
    for (const auto& i : o.interfaces) os << i << " ";
    return os << "]";
}

// The frame's bytes go into a new Bytes and the interface name into a std::string, so the copy
// holds its own data.
inline FrameCopy copy_frame(const ReaderFrame& f) {
    return {f.time_ns, Bytes(f.bytes.begin(), f.bytes.end()),
            f.interface_name ? std::optional<std::string>(*f.interface_name) : std::nullopt, f.link,
            f.orig_len};
}

// Stops on the first error or on the first successful call that yields no frame; truncated_tail
// and the interfaces are read only after that, so they reflect everything the reader consumed.
inline ReadOutcome drain(Result<CaptureReader> opened) {
    ReadOutcome out;
    if (!opened) {
        out.open_error = opened.error().to_string();
        return out;
    }
    CaptureReader& reader = *opened;
    for (;;) {
        auto next = reader.next_frame();
        if (!next) {
            out.error = next.error().to_string();
            break;
        }
        // A successful call holding no frame marks the end of input, not an error.
        if (!*next) break;
        out.frames.push_back(copy_frame(**next));
    }
    out.truncated_tail = reader.truncated_tail();
    out.interfaces = copy_interfaces(reader.interfaces());
    return out;
}

enum class SourceMode { Owned, Borrowed, Stream1, Stream7, StreamWhole };

inline const char* mode_name(SourceMode m) {
    switch (m) {
        case SourceMode::Owned:
            return "owned memory";
        case SourceMode::Borrowed:
            return "borrowed memory";
        case SourceMode::Stream1:
            return "stream of 1-byte reads";
        case SourceMode::Stream7:
            return "stream of 7-byte reads";
        case SourceMode::StreamWhole:
            return "stream";
    }
    return "?";
}

// Stream modes hand ChunkedSource its own copy of bytes, since its constructor takes Bytes by
// value; SIZE_MAX as the chunk bounds each read only by the span and the bytes left.
inline Result<CaptureReader> open_reader(SourceMode mode, const Bytes& bytes,
                                         std::size_t min_capacity) {
    switch (mode) {
        case SourceMode::Owned:
            return CaptureReader::from_bytes(min_capacity, bytes);
        case SourceMode::Borrowed:
            return CaptureReader::from_borrowed_bytes(min_capacity, bytes);
        case SourceMode::Stream1:
            return CaptureReader::open(min_capacity, std::make_unique<ChunkedSource>(bytes, 1));
        case SourceMode::Stream7:
            return CaptureReader::open(min_capacity, std::make_unique<ChunkedSource>(bytes, 7));
        case SourceMode::StreamWhole:
            return CaptureReader::open(min_capacity,
                                       std::make_unique<ChunkedSource>(bytes, SIZE_MAX));
    }
    return fail("unknown mode");
}

// Reads `bytes` from every kind of source, expects the same outcome from
// each, and returns it. Large captures skip the byte-at-a-time stream.
inline ReadOutcome read_capture(const Bytes& bytes, std::size_t min_capacity = 262144) {
    // The owned-memory read is both what every other mode is compared against and what callers get
    // back.
    const ReadOutcome first = drain(open_reader(SourceMode::Owned, bytes, min_capacity));
    for (SourceMode mode : {SourceMode::Borrowed, SourceMode::Stream1, SourceMode::Stream7,
                            SourceMode::StreamWhole}) {
        // 1u << 20 is 1,048,576 bytes; above that the one-byte stream is skipped.
        if (mode == SourceMode::Stream1 && bytes.size() > (1u << 20)) continue;
        // EXPECT rather than ASSERT, so a mismatch in one mode is reported and the remaining modes
        // still run; the streamed text names the failing mode.
        EXPECT_EQ(drain(open_reader(mode, bytes, min_capacity)), first)
            << "from " << mode_name(mode);
    }
    return first;
}

}  // namespace tavro::capture_file::test_support
