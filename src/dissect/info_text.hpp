#pragma once
// The one-line `info` summaries, built in place into the packet's inline text.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dissect/address_text.hpp"
#include "dissect/byte_view.hpp"
#include "dissect/dissected_packet.hpp"
#include "dissect/inline_text.hpp"

namespace tavro::dissect {

// "Who has …? Tell …", "… is at …", "RARP request", "RARP reply" or
// "ARP opcode N"; nothing when a request or reply lacks an address it names.
std::optional<InfoText> arp_summary(std::uint16_t operation, std::optional<Ipv4Bytes> sender_ip,
                                    std::optional<Ipv4Bytes> target_ip,
                                    std::optional<MacBytes> sender_mac);

// "CM_SLAC_PARM.REQ" and the like from a management message of at least 3 bytes.
std::optional<InfoText> homeplug_av_summary(ByteView payload);

// "src → dst [FLAGS] Seq=… Ack=… Win=… Len=…" from the packet's TCP fields.
void append_tcp_summary(InfoText& out, const DissectedPacket& p, std::uint64_t segment_len);

// "src → dst Len=…"; payload_wire_len is the UDP datagram's length on the wire.
void append_udp_summary(InfoText& out, const DissectedPacket& p, std::uint64_t payload_wire_len);

using V2gtpLabel = InlineText<12>;
// "EXI", "SDP request", "SDP response", or "0x" and four upper-case hex digits.
V2gtpLabel v2gtp_payload_label(std::uint16_t payload_type);

// Sets icmp_type, icmp_code and info from an ICMP (or ICMPv6) message of at
// least one byte, and returns the label.
std::string_view icmp_type_label(DissectedPacket& p, ByteView payload, bool icmpv6);

}  // namespace tavro::dissect
