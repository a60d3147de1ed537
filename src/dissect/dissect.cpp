/*
 * Turns one captured frame into a DissectedPacket built in place. dissect_into first records the
 * frame-level fields, then dissect_link picks the link-layer step by the link kind, and the layer
 * steps write what they find into the packet through one shared LayerState. Last, flow_step
 * derives the flow id and direction from the raw IP endpoints the IP step left in that state, so
 * it must run after the link step.
 */
#include "dissect/dissect.hpp"

#include <algorithm>
#include <limits>

#include "dissect/byte_view.hpp"
#include "dissect/dissect_layers.hpp"
#include "dissect/flow_key.hpp"
#include "dissect/protocol_labels.hpp"

namespace tavro::dissect {
namespace {

using layers::Label;
using layers::LayerState;

// Protocols without ports that still get a flow id, with ports 0.
bool portless_flow(std::uint8_t ip_proto) {
    // ICMP, ESP, AH and ICMPv6, by their numbers in the IP protocol labels.
    return ip_proto == 1 || ip_proto == 50 || ip_proto == 51 || ip_proto == 58;
}

std::string_view dissect_link(LayerState& st, LinkType link, ByteView frame) {
    using Kind = LinkType::Kind;
    switch (link.kind()) {
        case Kind::Ethernet:
            return *layers::dissect_ethernet(st, frame);
        case Kind::LinuxSll:
            return *layers::dissect_linux_sll(st, frame);
        case Kind::LinuxSll2:
            return *layers::dissect_linux_sll2(st, frame);
        case Kind::Null:
            return *layers::dissect_null_loopback(st, frame, false);
        case Kind::Loop:
            return *layers::dissect_null_loopback(st, frame, true);
        case Kind::Raw:
            return layers::dissect_raw_ip(st, frame).value_or(labels::kUnknown);
        // The IP steps return no label when the version nibble does not match, so these kinds fall
        // back to kUnknown.
        case Kind::Ipv4:
            return layers::dissect_ipv4(st, frame).value_or(labels::kUnknown);
        case Kind::Ipv6:
            return layers::dissect_ipv6(st, frame).value_or(labels::kUnknown);
        case Kind::Other:
            break;
    }
    return labels::kUnknown;
}

void flow_step(LayerState& st) {
    DissectedPacket& p = st.packet;
    // flow_src is set only once both IP addresses were captured, so a cut header or a non-IP frame
    // gets no flow id.
    if (st.flow_src.empty() || !p.ip_proto) return;
    FlowKey key;
    // Without both ports, only the portless protocols get a key (ports 0); any other protocol
    // leaves flow_id and direction unset.
    if (p.src_port && p.dst_port) {
        key = flow_key_same_family(st.flow_src, *p.src_port, st.flow_dst, *p.dst_port, *p.ip_proto);
    } else if (portless_flow(*p.ip_proto)) {
        key = flow_key_same_family(st.flow_src, 0, st.flow_dst, 0, *p.ip_proto);
    } else {
        return;
    }
    p.flow_id = key.flow_id;
    p.direction = key.direction;
}

void dissect_into(LinkType link, const CapturedFrame& frame, DissectedPacket& p) {
    if (frame.iface) p.iface.emplace(*frame.iface);
    p.link_type = link.number();
    p.orig_len = frame.orig_len;
    // Clamped to uint32; truncated compares wire and captured lengths, e.g. orig_len 1514 with 96
    // captured bytes gives true.
    p.cap_len = static_cast<std::uint32_t>(
        std::min<std::size_t>(frame.data.size(), std::numeric_limits<std::uint32_t>::max()));
    p.truncated = p.orig_len > p.cap_len;

    // The wire length is never below the captured length, so an orig_len of 0 still leaves the
    // captured bytes to the payload length sums.
    LayerState st(p, frame.data.size(), std::max<std::uint64_t>(frame.orig_len, p.cap_len));
    p.proto = dissect_link(st, link, ByteView(frame.data));
    flow_step(st);
}

}  // namespace

DissectedPacket dissect(LinkType link, const CapturedFrame& frame) {
    DissectedPacket p;
    dissect_into(link, frame, p);
    return p;
}

}  // namespace tavro::dissect
