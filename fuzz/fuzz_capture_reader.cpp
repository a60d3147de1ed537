// Reads arbitrary bytes as a stored capture, once from memory and once from a
// stream of small reads, and checks that both readings agree frame by frame,
// in the error that stops them and in the interfaces declared. The input's
// size picks the read size and whether the buffer starts small, so that
// growth and refills are exercised on the same bytes as the real captures.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_file/byte_source.hpp"
#include "capture_file/capture_buffer_growth.hpp"
#include "capture_file/capture_reader.hpp"

namespace {

using tavro::Result;
using tavro::capture_file::ByteSource;
using tavro::capture_file::CaptureReader;

void check(bool ok) {
    if (!ok) std::abort();
}

class ChunkedSource final : public ByteSource {
  public:
    ChunkedSource(std::span<const std::uint8_t> bytes, std::size_t chunk)
        : bytes_(bytes), chunk_(chunk) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min({out.size(), chunk_, bytes_.size() - pos_});
        if (n != 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

struct Frame {
    std::optional<std::int64_t> time_ns;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> iface;
    std::uint16_t link;
    std::uint32_t orig_len;
    bool operator==(const Frame&) const = default;
};

struct Outcome {
    std::string open_error;
    std::vector<Frame> frames;
    std::string error;
    bool truncated = false;
    std::vector<std::optional<std::uint64_t>> drops;
    std::vector<std::optional<std::string>> names;
    bool operator==(const Outcome&) const = default;
};

Outcome read_all(Result<CaptureReader> opened) {
    Outcome out;
    if (!opened) {
        out.open_error = opened.error().to_string();
        return out;
    }
    for (;;) {
        auto next = opened->next_frame();
        if (!next) {
            out.error = next.error().to_string();
            check(!out.error.empty());
            break;
        }
        if (!*next) break;
        const auto& f = **next;
        check(f.bytes.size() <= tavro::capture_file::kMaxCaptureBlockBytes);
        check(f.orig_len >= std::min<std::size_t>(f.bytes.size(), 0xFFFFFFFF));
        out.frames.push_back(
            {f.time_ns,
             {f.bytes.begin(), f.bytes.end()},
             f.interface_name ? std::optional<std::string>(*f.interface_name) : std::nullopt,
             f.link.number(),
             f.orig_len});
    }
    // After the end or an error no frame ever follows.
    auto again = opened->next_frame();
    check(!again || !*again);
    out.truncated = opened->truncated_tail();
    for (const auto& i : opened->interfaces()) {
        out.drops.push_back(i.dropped_iface);
        out.names.push_back(i.name);
        check(i.ts_units != 0);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::size_t min_capacity = size % 2 == 0 ? 262144 : 64;
    const std::size_t chunk = 1 + size % 61;
    const Outcome from_memory = read_all(CaptureReader::from_borrowed_bytes(min_capacity, bytes));
    const Outcome from_stream =
        read_all(CaptureReader::open(min_capacity, std::make_unique<ChunkedSource>(bytes, chunk)));
    check(from_memory == from_stream);
    return 0;
}
