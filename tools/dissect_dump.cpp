// Test driver: dissects every frame of a capture file and prints one JSON
// object per frame with every field of the packet record (null when absent).
// Not installed; the differential test against tshark runs it.
//
// Usage: dissect_dump FILE
// Exit codes: 0 all frames read, 1 the file ended in a read error (the frames
// before it are printed), 2 bad usage or the file could not be opened.

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "capture_file/byte_source.hpp"
#include "capture_file/capture_reader.hpp"
#include "dissect/dissect.hpp"
#include "dissect/packet_fields.hpp"

namespace {

// Room for the largest frame a capture may hold in one read.
constexpr std::size_t kReadBufferBytes = 262144;

using tavro::dissect::DissectedPacket;
using Json = nlohmann::ordered_json;

// A field's JSON: null when absent, a string for every text form.
template <typename M>
Json field_json(const M& v) {
    if constexpr (std::is_convertible_v<const M&, std::string_view>) {
        return std::string(std::string_view(v));
    } else if constexpr (requires { v.has_value(); }) {
        if (!v) return nullptr;
        return field_json(*v);
    } else {
        return v;
    }
}

Json to_json(const DissectedPacket& p) {
    Json j;
    tavro::dissect::for_each_packet_field(
        [&](const auto& field) { j[std::string(field.name)] = field_json(p.*field.member); });
    return j;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    using tavro::capture_file::CaptureReader;
    auto source = tavro::capture_file::FileByteSource::open(argv[1]);
    if (!source) {
        std::fprintf(stderr, "dissect_dump: %s\n", source.error().to_string().c_str());
        return 2;
    }
    auto reader = CaptureReader::open(kReadBufferBytes, std::move(*source));
    if (!reader) {
        std::fprintf(stderr, "dissect_dump: %s: %s\n", argv[1], reader.error().to_string().c_str());
        return 2;
    }

    std::uint64_t frame_no = 0;
    for (;;) {
        auto next = reader->next_frame();
        if (!next) {
            std::fprintf(stderr, "dissect_dump: %s after frame %llu: %s\n", argv[1],
                         static_cast<unsigned long long>(frame_no),
                         next.error().to_string().c_str());
            return 1;
        }
        if (!*next) return 0;
        const tavro::capture_file::ReaderFrame& rf = **next;
        tavro::dissect::CapturedFrame frame;
        frame.data = rf.bytes;
        frame.time_ns = rf.time_ns.value_or(0);
        frame.iface = rf.interface_name;
        frame.orig_len = rf.orig_len;
        DissectedPacket p = tavro::dissect::dissect(rf.link, frame);
        p.frame_no = ++frame_no;
        std::cout << to_json(p).dump() << '\n';
    }
}
