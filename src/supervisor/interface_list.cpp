/*
 * Turns the linked list of getifaddrs records into one InterfaceInfo per interface name.
 * collect_interfaces groups records by name in a std::map, so a name's first record fixes its
 * index and flags. Every record adds its IPv4 or IPv6 text with duplicates dropped, and a
 * link-layer record sets the mac. Afterwards each address list is sorted, and the map's name order
 * becomes the output order. list_interfaces wraps this with getifaddrs, if_nametoindex and
 * freeifaddrs.
 */
#include "supervisor/interface_list.hpp"

#include <net/if.h>
#include <netinet/in.h>
#ifdef __linux__
#include <netpacket/packet.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>

#include "base/utf8.hpp"
#include "dissect/address_text.hpp"

namespace tavro::supervisor {

namespace {

void add_address(InterfaceInfo& info, std::string text) {
    // A linear search drops a repeated address, such as the same text reported by two records of
    // one interface.
    if (std::find(info.addresses.begin(), info.addresses.end(), text) == info.addresses.end()) {
        info.addresses.push_back(std::move(text));
    }
}

// Each byte becomes two lowercase hex digits, joined by colons. For example, {0x0a, 0xff, 0x01}
// gives "0a:ff:01", and an empty span gives "".
std::string hex_joined(std::span<const unsigned char> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(':');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xf]);
    }
    return out;
}

// The address of one record, when it is one we report.
void add_record_address(InterfaceInfo& info, const sockaddr* addr) {
    // Each record is copied into its family's own struct before any field is read, instead of
    // reading through the generic sockaddr pointer.
    switch (addr->sa_family) {
        case AF_INET: {
            sockaddr_in in{};
            std::memcpy(&in, addr, sizeof in);
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), &in.sin_addr, 4);
            add_address(info, std::string(dissect::format_ipv4(bytes).view()));
            break;
        }
        case AF_INET6: {
            sockaddr_in6 in6{};
            std::memcpy(&in6, addr, sizeof in6);
            std::array<std::uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), &in6.sin6_addr, 16);
            add_address(info, std::string(dissect::format_ipv6(bytes).view()));
            break;
        }
#ifdef __linux__
        case AF_PACKET: {
            // Linux reports the hardware address in a sockaddr_ll; a record
            // without address bytes (some tunnels) leaves the mac alone.
            sockaddr_ll ll{};
            std::memcpy(&ll, addr, sizeof ll);
            // sll_halen is capped at the size of sll_addr, so a larger reported length cannot read
            // past it. A later AF_PACKET record with bytes overwrites an earlier mac.
            const std::size_t len = std::min<std::size_t>(ll.sll_halen, sizeof ll.sll_addr);
            if (len > 0) info.mac = hex_joined(std::span(ll.sll_addr, len));
            break;
        }
#endif
        default:
            break;
    }
}

}  // namespace

std::vector<InterfaceInfo> collect_interfaces(const ifaddrs* records, IndexLookup index_of) {
    std::map<std::string, InterfaceInfo> by_name;  // std::string orders byte-wise
    for (const ifaddrs* r = records; r != nullptr; r = r->ifa_next) {
        if (r->ifa_name == nullptr) continue;
        std::string name(r->ifa_name);
        // A non-UTF-8 name is skipped before the map lookup, so it never creates an entry.
        if (!is_valid_utf8(name)) continue;
        auto [it, inserted] = by_name.try_emplace(name);
        InterfaceInfo& info = it->second;
        if (inserted) {
            info.name = std::move(name);
            // Uses the record's C string because name has just been moved into info.
            info.index = index_of(r->ifa_name);
            info.is_up = (r->ifa_flags & IFF_UP) != 0;
            info.is_running = (r->ifa_flags & IFF_RUNNING) != 0;
            info.is_loopback = (r->ifa_flags & IFF_LOOPBACK) != 0;
        }
        // A record without an address still creates its interface's entry and flags when it is the
        // first of its name.
        if (r->ifa_addr != nullptr) add_record_address(info, r->ifa_addr);
    }
    std::vector<InterfaceInfo> out;
    out.reserve(by_name.size());
    for (auto& [name, info] : by_name) {
        // Sorted only after all records are in, so the byte-wise order holds whatever order the
        // records came in.
        std::sort(info.addresses.begin(), info.addresses.end());
        out.push_back(std::move(info));
    }
    return out;
}

std::expected<std::vector<InterfaceInfo>, int> list_interfaces() {
    ifaddrs* records = nullptr;
    if (getifaddrs(&records) != 0) return std::unexpected(errno);
    auto out = collect_interfaces(
        records, [](const char* name) -> std::uint32_t { return if_nametoindex(name); });
    // Freed only after collect_interfaces has copied every name and address into strings; the
    // results keep no pointer into records.
    freeifaddrs(records);
    return out;
}

}  // namespace tavro::supervisor
