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

#include "capture_file/byte_source.hpp"
#include "capture_file/capture_reader.hpp"
#include "dissect/dissect.hpp"

namespace {

// Room for the largest frame a capture may hold in one read.
constexpr std::size_t kReadBufferBytes = 262144;

using tavro::decode::DissectedPacket;
using Json = nlohmann::ordered_json;

template <typename T>
Json opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
}

template <std::size_t N>
Json opt_text(const std::optional<tavro::decode::InlineText<N>>& v) {
    if (!v) return nullptr;
    return std::string(v->view());
}

Json to_json(const DissectedPacket& p) {
    Json j;
    j["frame_no"] = p.frame_no;
    j["iface"] = opt(p.iface);
    j["link_type"] = p.link_type;
    j["orig_len"] = p.orig_len;
    j["cap_len"] = p.cap_len;
    j["truncated"] = p.truncated;
    j["eth_src"] = opt_text(p.eth_src);
    j["eth_dst"] = opt_text(p.eth_dst);
    j["eth_type"] = opt(p.eth_type);
    j["vlan_id"] = opt(p.vlan_id);
    j["ip_version"] = opt(p.ip_version);
    j["src_ip"] = opt_text(p.src_ip);
    j["dst_ip"] = opt_text(p.dst_ip);
    j["ip_proto"] = opt(p.ip_proto);
    j["ip_ttl"] = opt(p.ip_ttl);
    j["ip_len"] = opt(p.ip_len);
    j["frag_offset"] = opt(p.frag_offset);
    j["src_port"] = opt(p.src_port);
    j["dst_port"] = opt(p.dst_port);
    j["tcp_flags"] = opt(p.tcp_flags);
    j["tcp_seq"] = opt(p.tcp_seq);
    j["tcp_ack"] = opt(p.tcp_ack);
    j["tcp_window"] = opt(p.tcp_window);
    j["udp_len"] = opt(p.udp_len);
    j["icmp_type"] = opt(p.icmp_type);
    j["icmp_code"] = opt(p.icmp_code);
    j["flow_id"] = opt(p.flow_id);
    j["direction"] = opt(p.direction);
    j["proto"] = std::string(p.proto);
    j["info"] = opt_text(p.info);
    return j;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    using tavro::decode::CaptureReader;
    auto source = tavro::decode::FileByteSource::open(argv[1]);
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
        const tavro::decode::ReaderFrame& rf = **next;
        tavro::decode::CapturedFrame frame;
        frame.data = rf.bytes;
        frame.time_ns = rf.time_ns.value_or(0);
        frame.iface = rf.interface_name;
        frame.orig_len = rf.orig_len;
        DissectedPacket p = tavro::decode::dissect(rf.link, frame);
        p.frame_no = ++frame_no;
        std::cout << to_json(p).dump() << '\n';
    }
}
