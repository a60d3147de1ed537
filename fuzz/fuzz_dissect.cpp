// Dissects arbitrary bytes as a frame of every link type. The first input
// byte picks the link type and how the wire length relates to the captured
// one; the rest is the frame. Besides memory safety (ASan/UBSan), checks that
// every address text reads back to the same text, that the record's start
// fields hold, and that the frame's bytes past its reach (what a live capture
// leaves uncopied) change no record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "decode/agent_filter.hpp"
#include "decode/packet_row.hpp"
#include "dissect/dissect.hpp"
#include "dissect/frame_reach.hpp"

namespace {

using tavro::dissect::IpAddress;
using tavro::dissect::LinkType;

constexpr LinkType kLinks[] = {
    LinkType::ethernet(), LinkType::linux_sll(), LinkType::linux_sll2(),
    LinkType::null(),     LinkType::loop(),      LinkType::raw(),
    LinkType::ipv4(),     LinkType::ipv6(),      LinkType::other(147),
};
constexpr std::size_t kLinkCount = sizeof kLinks / sizeof kLinks[0];

void check(bool ok) {
    if (!ok) std::abort();
}

template <typename Text>
void check_ip_text(const std::optional<Text>& text) {
    if (!text) return;
    auto parsed = IpAddress::parse(text->view());
    check(parsed.has_value());
    check(parsed->to_text().view() == text->view());
}

const tavro::decode::AgentFilter& agent_filter() {
    static const auto filter = [] {
        const IpAddress addrs[] = {*IpAddress::parse("10.0.0.1"), *IpAddress::parse("fe80::1")};
        return *tavro::decode::AgentFilter::from_addrs(addrs, 15118);
    }();
    return filter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const LinkType link = kLinks[data[0] % kLinkCount];
    const auto frame_bytes = std::span<const std::uint8_t>(data + 1, size - 1);

    tavro::dissect::CapturedFrame frame;
    frame.data = frame_bytes;
    const auto cap = static_cast<std::uint32_t>(frame_bytes.size());
    switch (data[0] / kLinkCount % 4) {
        case 0:
            frame.orig_len = cap;
            break;
        case 1:
            frame.orig_len = cap + 1500;
            break;
        case 2:
            frame.orig_len = std::numeric_limits<std::uint32_t>::max();
            break;
        default:
            frame.orig_len = 0;
            frame.iface = "eth0";
            break;
    }

    const tavro::dissect::DissectedPacket p = tavro::dissect::dissect(link, frame);
    check(p.cap_len == cap);
    check(p.link_type == link.number());
    check(p.truncated == (frame.orig_len > cap));
    check(!p.proto.empty());
    check(!p.eth_src || p.eth_src->size() == 17);
    check(!p.eth_dst || p.eth_dst->size() == 17);
    check_ip_text(p.src_ip);
    check_ip_text(p.dst_ip);
    check(p.flow_id.has_value() == p.direction.has_value());
    (void)agent_filter().matches(p);

    const std::size_t reach = tavro::dissect::frame_reach(link, frame_bytes);
    check(reach <= tavro::dissect::kMaxFrameReach);
    if (reach < frame_bytes.size()) {
        std::vector<std::uint8_t> other(frame_bytes.begin(), frame_bytes.end());
        for (std::size_t i = reach; i < other.size(); ++i)
            other[i] = static_cast<std::uint8_t>(~other[i]);
        tavro::dissect::CapturedFrame changed = frame;
        changed.data = other;
        check(tavro::decode::packet_row(tavro::dissect::dissect(link, frame), std::nullopt) ==
              tavro::decode::packet_row(tavro::dissect::dissect(link, changed), std::nullopt));
    }
    return 0;
}
