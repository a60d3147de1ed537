#pragma once
// The host's network interfaces as getifaddrs(3) reports them, one entry per
// interface name: flags of its first record, its distinct IPv4 and IPv6
// addresses, and the hardware address of its last link-layer record.
//
// Plain C++ without Python; the caller decides about the GIL.

#include <ifaddrs.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavro::supervisor {

struct InterfaceInfo {
    std::string name;
    std::uint32_t index = 0;  // if_nametoindex, 0 when it fails
    bool is_up = false;
    bool is_running = false;
    bool is_loopback = false;
    std::vector<std::string> addresses;  // sorted byte-wise
    std::optional<std::string> mac;      // "aa:bb:..." of any length

    friend bool operator==(const InterfaceInfo&, const InterfaceInfo&) = default;
};

// Looks up an interface index by name; if_nametoindex in production.
using IndexLookup = std::uint32_t (*)(const char* name);

// One entry per name, sorted by name byte-wise, from a record list in list
// order. Records without a name or with a name that is not UTF-8 are
// skipped. On Linux the hardware address comes from AF_PACKET records.
std::vector<InterfaceInfo> collect_interfaces(const ifaddrs* records, IndexLookup index_of);

// getifaddrs, collect_interfaces, freeifaddrs. The error is getifaddrs's errno.
std::expected<std::vector<InterfaceInfo>, int> list_interfaces();

}  // namespace tavro::supervisor
