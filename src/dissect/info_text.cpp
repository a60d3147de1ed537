/*
 * Builds the one-line info texts for ARP, HomePlug AV, TCP, UDP, V2GTP and ICMP from fields the
 * dissect steps have already read. Names come from small fixed tables searched linearly, and
 * numbers and fixed words are written straight into the InfoText buffer. The TCP and UDP summaries
 * go through append_built with a maximum length worked out in the constants. The static_assert
 * checks that maximum against InfoText's capacity, so the longest V2GTP prefix plus the longest
 * TCP summary fits. icmp_type_label also fills the packet's ICMP fields and replaces its info.
 */
#include "dissect/info_text.hpp"

#include <algorithm>
#include <cstring>

#include "base/saturating.hpp"
#include "dissect/address_text.hpp"
#include "dissect/protocol_labels.hpp"

namespace tavro::dissect {
namespace {

// Five bytes in UTF-8, the middle one of each port pair that kMaxPortsChars counts.
constexpr std::string_view kArrow = " \u2192 ";

struct NamedType {
    std::uint16_t type;
    std::string_view name;
};

// Base MMTYPEs with the low two bits clear; those bits pick the suffix from kHomePlugAvSuffixes, 0
// for REQ through 3 for RSP.
constexpr NamedType kHomePlugAvNames[] = {
    {0x6008, "CM_SET_KEY"},    {0x601C, "CM_AMP_MAP"},          {0x6038, "CM_NW_INFO"},
    {0x6064, "CM_SLAC_PARM"},  {0x6068, "CM_START_ATTEN_CHAR"}, {0x606C, "CM_ATTEN_CHAR"},
    {0x6070, "CM_PKCS_CERT"},  {0x6074, "CM_MNBC_SOUND"},       {0x6078, "CM_VALIDATE"},
    {0x607C, "CM_SLAC_MATCH"}, {0x6080, "CM_SLAC_USER_DATA"},   {0x6084, "CM_ATTEN_PROFILE"},
};
constexpr std::string_view kHomePlugAvSuffixes[] = {"REQ", "CNF", "IND", "RSP"};

constexpr NamedType kIcmpNames[] = {
    {0, "Echo (ping) reply"},   {3, "Destination unreachable"}, {5, "Redirect"},
    {8, "Echo (ping) request"}, {11, "Time-to-live exceeded"},  {12, "Parameter problem"},
    {13, "Timestamp request"},  {14, "Timestamp reply"},
};
constexpr NamedType kIcmpv6Names[] = {
    {1, "Destination unreachable"},
    {2, "Packet too big"},
    {3, "Time exceeded"},
    {4, "Parameter problem"},
    {128, "Echo (ping) request"},
    {129, "Echo (ping) reply"},
    {133, "Router solicitation"},
    {134, "Router advertisement"},
    {135, "Neighbor solicitation"},
    {136, "Neighbor advertisement"},
    {137, "Redirect"},
};

// Linear scan returning the first matching row's name, or nullopt when the type is not listed.
template <std::size_t N>
std::optional<std::string_view> find_name(const NamedType (&table)[N], std::uint16_t type) {
    for (const auto& row : table) {
        if (row.type == type) return row.name;
    }
    return std::nullopt;
}

// Every name is three letters.
constexpr const char* kTcpFlagNames[] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG", "ECE", "CWR"};
// The flag bit that decides whether Ack= is written.
constexpr std::uint8_t kTcpAck = 0x10;

// "65535 → 65535"
constexpr std::size_t kMaxPortsChars = 5 + 5 + 5;
// Ports, all eight flags, Seq, Ack and Win, and Len of up to 20 digits.
constexpr std::size_t kMaxTcpSummaryChars = kMaxPortsChars + 41 + 15 + 15 + 10 + 5 + 20;
// Ports, " Len=" and up to 20 digits.
constexpr std::size_t kMaxUdpSummaryChars = kMaxPortsChars + 5 + 20;
// The longest V2GTP prefix, "V2GTP SDP response ", comes before a summary.
static_assert(19 + kMaxTcpSummaryChars <= InfoText::capacity);

// A missing port is written as 0.
char* put_ports(char* out, const DissectedPacket& p) {
    out = put::dec(out, p.src_port.value_or(0));
    out = put::text(out, kArrow);
    return put::dec(out, p.dst_port.value_or(0));
}

}  // namespace

std::optional<InfoText> arp_summary(std::uint16_t operation, std::optional<Ipv4Bytes> sender_ip,
                                    std::optional<Ipv4Bytes> target_ip,
                                    std::optional<MacBytes> sender_mac) {
    InfoText out;
    switch (operation) {
        case 1:
            // Only a request or reply that lacks an address it names gives nullopt; RARP
            // operations and unknown opcodes always produce text.
            if (!sender_ip || !target_ip) return std::nullopt;
            out.append("Who has ");
            append_ipv4(out, *target_ip);
            out.append("? Tell ");
            append_ipv4(out, *sender_ip);
            return out;
        case 2:
            if (!sender_ip || !sender_mac) return std::nullopt;
            append_ipv4(out, *sender_ip);
            out.append(" is at ");
            append_mac(out, *sender_mac);
            return out;
        case 3:
            return InfoText("RARP request");
        case 4:
            return InfoText("RARP reply");
        default:
            out.append("ARP opcode ");
            out.append_dec(operation);
            return out;
    }
}

std::optional<InfoText> homeplug_av_summary(ByteView payload) {
    // Byte 0 is the management-message version; the MMTYPE follows, little-endian.
    auto mmtype = payload.le16(1);
    if (!mmtype) return std::nullopt;
    InfoText out;
    // Clears the low two bits to find the base name. For example, 0x6065 matches CM_SLAC_PARM
    // (0x6064) with suffix index 1, giving CM_SLAC_PARM.CNF. An unlisted base prints as MMTYPE 0x
    // and four upper-case hex digits.
    if (auto name = find_name(kHomePlugAvNames, static_cast<std::uint16_t>(*mmtype & ~0x3u))) {
        out.append(*name);
        out.push_back('.');
        out.append(kHomePlugAvSuffixes[*mmtype & 0x3u]);
    } else {
        out.append("MMTYPE 0x");
        out.append_hex(*mmtype, 4, true);
    }
    return out;
}

// Flags are written lowest bit first, FIN through CWR, comma-separated inside brackets; for
// example, 0x12 gives [SYN, ACK]. Ack= appears only when the ACK bit is set, and Len is always
// written.
void append_tcp_summary(InfoText& out, const DissectedPacket& p, std::uint64_t segment_len) {
    out.append_built<kMaxTcpSummaryChars>([&](char* w) {
        w = put_ports(w, p);
        if (p.tcp_flags) {
            w = put::text(w, " [");
            bool first = true;
            for (unsigned bit = 0; bit < 8; ++bit) {
                if ((*p.tcp_flags >> bit & 1u) == 0) continue;
                if (!first) w = put::text(w, ", ");
                // Each name is exactly three characters, so the fixed three-byte copy keeps all of
                // it.
                w = put::padded<3>(w, kTcpFlagNames[bit], 3);
                first = false;
            }
            w = put::ch(w, ']');
        }
        if (p.tcp_seq) w = put::dec(put::text(w, " Seq="), *p.tcp_seq);
        if (p.tcp_ack && p.tcp_flags && (*p.tcp_flags & kTcpAck) != 0)
            w = put::dec(put::text(w, " Ack="), *p.tcp_ack);
        if (p.tcp_window) w = put::dec(put::text(w, " Win="), *p.tcp_window);
        return put::dec(put::text(w, " Len="), segment_len);
    });
}

// Len is the smaller of the header's length and the wire length, each less the 8-byte header and
// saturating at 0. For example, udp_len 100 with payload_wire_len 60 gives Len=52. Without
// udp_len, no Len is written.
void append_udp_summary(InfoText& out, const DissectedPacket& p, std::uint64_t payload_wire_len) {
    out.append_built<kMaxUdpSummaryChars>([&](char* w) {
        w = put_ports(w, p);
        if (!p.udp_len) return w;
        w = put::text(w, " Len=");
        return put::dec(
            w, std::min(saturating_sub(*p.udp_len, 8), saturating_sub(payload_wire_len, 8)));
    });
}

// An unknown type takes six characters, well within V2gtpLabel's twelve.
V2gtpLabel v2gtp_payload_label(std::uint16_t payload_type) {
    switch (payload_type) {
        case 0x8001:
            return V2gtpLabel("EXI");
        case 0x9000:
            return V2gtpLabel("SDP request");
        case 0x9001:
            return V2gtpLabel("SDP response");
        default: {
            V2gtpLabel out("0x");
            out.append_hex(payload_type, 4, true);
            return out;
        }
    }
}

// An empty payload returns the label without touching the packet. Otherwise icmp_type is set,
// icmp_code stays empty for a one-byte message, and info is replaced.
std::string_view icmp_type_label(DissectedPacket& p, ByteView payload, bool icmpv6) {
    const std::string_view label = icmpv6 ? labels::kIcmpv6 : labels::kIcmp;
    auto type = payload.u8(0);
    if (!type) return label;
    auto code = payload.u8(1);
    p.icmp_type = *type;
    p.icmp_code = code;

    InfoText& out = p.info.emplace();
    auto name = icmpv6 ? find_name(kIcmpv6Names, *type) : find_name(kIcmpNames, *type);
    // Unnamed types print the raw type and, when present, the code, then return without the echo
    // fields.
    if (!name) {
        out.append("Type ");
        out.append_dec(*type);
        if (code) {
            out.append(" Code ");
            out.append_dec(*code);
        }
        return label;
    }
    out.append(*name);
    // Echo request and reply (0 and 8 for ICMP, 128 and 129 for ICMPv6) add id and seq when bytes
    // 4 to 7 are present; for example, id 1 and seq 5 give " id=0x0001 seq=5".
    bool echo = icmpv6 ? (*type == 128 || *type == 129) : (*type == 0 || *type == 8);
    auto id = payload.be16(4);
    auto seq = payload.be16(6);
    if (echo && id && seq) {
        out.append(" id=0x");
        out.append_hex(*id, 4, false);
        out.append(" seq=");
        out.append_dec(*seq);
    }
    return label;
}

}  // namespace tavro::dissect
