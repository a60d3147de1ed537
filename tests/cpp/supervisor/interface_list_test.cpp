#include "supervisor/interface_list.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tavro::supervisor {
namespace {

// A getifaddrs-shaped record list built by hand, so that cases Linux never
// produces on this machine (bad names, flag changes) can be fed in.
class Records {
  public:
    Records& add(std::optional<std::string> name, unsigned flags,
                 std::optional<sockaddr_storage> addr = std::nullopt) {
        Node& n = nodes_.emplace_back();
        if (name) n.name = std::move(*name);
        n.has_name = name.has_value();
        n.flags = flags;
        n.addr = addr;
        return *this;
    }

    const ifaddrs* build() {
        list_.assign(nodes_.size(), ifaddrs{});
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            ifaddrs& r = list_[i];
            r.ifa_next = i + 1 < nodes_.size() ? &list_[i + 1] : nullptr;
            r.ifa_name = nodes_[i].has_name ? nodes_[i].name.data() : nullptr;
            r.ifa_flags = nodes_[i].flags;
            r.ifa_addr = nodes_[i].addr ? reinterpret_cast<sockaddr*>(&*nodes_[i].addr) : nullptr;
        }
        return list_.empty() ? nullptr : list_.data();
    }

  private:
    struct Node {
        std::string name;
        bool has_name = true;
        unsigned flags = 0;
        std::optional<sockaddr_storage> addr;
    };
    std::deque<Node> nodes_;
    std::vector<ifaddrs> list_;
};

sockaddr_storage v4(const char* text) {
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1);
    return s;
}

sockaddr_storage v6(const char* text, std::uint32_t scope = 0) {
    sockaddr_storage s{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
    return s;
}

sockaddr_storage link(std::vector<unsigned char> hw) {
    sockaddr_storage s{};
    auto* ll = reinterpret_cast<sockaddr_ll*>(&s);
    ll->sll_family = AF_PACKET;
    ll->sll_halen = static_cast<unsigned char>(hw.size());
    if (!hw.empty()) std::memcpy(ll->sll_addr, hw.data(), hw.size());
    return s;
}

sockaddr_storage other_family() {
    sockaddr_storage s{};
    s.ss_family = AF_UNIX;
    return s;
}

std::uint32_t fake_index(const char* name) {
    return std::string(name) == "missing" ? 0 : static_cast<std::uint32_t>(std::strlen(name));
}

std::vector<InterfaceInfo> collect(Records& r) {
    return collect_interfaces(r.build(), &fake_index);
}

// Everything about one entry, so that a stray field fails the comparison.
std::string describe(const InterfaceInfo& i) {
    std::string out = i.name + " #" + std::to_string(i.index) + (i.is_up ? " up" : "") +
                      (i.is_running ? " running" : "") + (i.is_loopback ? " loopback" : "") + " [";
    for (const auto& a : i.addresses) out += a + ";";
    return out + "] mac=" + i.mac.value_or("none");
}

std::vector<std::string> describe_all(const std::vector<InterfaceInfo>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(describe(i));
    return out;
}

TEST(CollectInterfaces, LoopbackListsBothFamiliesIpv4First) {
    Records r;
    r.add("lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, link({0, 0, 0, 0, 0, 0}))
        .add("lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, v6("::1"))
        .add("lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, v4("127.0.0.1"));
    EXPECT_EQ(describe_all(collect(r)),
              std::vector<std::string>{
                  "lo #2 up running loopback [127.0.0.1;::1;] mac=00:00:00:00:00:00"});
}

TEST(CollectInterfaces, Cases) {
    struct Case {
        const char* name;
        Records records;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"only a link-layer record",
                     Records().add("eth0", IFF_UP, link({0x02, 0xfc, 0, 0, 0, 0x01})),
                     {"eth0 #4 up [] mac=02:fc:00:00:00:01"}});
    cases.push_back({"the same IPv4 address twice is listed once",
                     Records().add("eth0", 0, v4("10.0.0.1")).add("eth0", 0, v4("10.0.0.1")),
                     {"eth0 #4 [10.0.0.1;] mac=none"}});
    cases.push_back({"names sort byte-wise",
                     Records().add("en2", 0).add("en10", 0).add("eth0", 0).add("Wlan", 0),
                     {"Wlan #4 [] mac=none", "en10 #4 [] mac=none", "en2 #3 [] mac=none",
                      "eth0 #4 [] mac=none"}});
    cases.push_back({"a name that is not UTF-8 is skipped, with all its records",
                     Records().add("bad\xff", IFF_UP, v4("10.0.0.9")).add("ok", 0),
                     {"ok #2 [] mac=none"}});
    cases.push_back({"a record without a name is skipped",
                     Records().add(std::nullopt, IFF_UP, v4("10.0.0.9")),
                     {}});
    cases.push_back({"the first record's flags and index stay",
                     Records()
                         .add("eth0", IFF_UP | IFF_RUNNING, v4("10.0.0.1"))
                         .add("eth0", IFF_LOOPBACK, v4("10.0.0.2")),
                     {"eth0 #4 up running [10.0.0.1;10.0.0.2;] mac=none"}});
    cases.push_back({"a failed index lookup gives 0",
                     Records().add("missing", IFF_UP),
                     {"missing #0 up [] mac=none"}});
    cases.push_back({"addresses sort as text; IPv6 without scope, mapped with a dotted tail",
                     Records()
                         .add("eth0", 0, v6("fe80::1", 4))
                         .add("eth0", 0, v4("9.9.9.9"))
                         .add("eth0", 0, v6("::ffff:10.1.2.3"))
                         .add("eth0", 0, v4("10.0.0.1"))
                         .add("eth0", 0, v6("2001:db8:0:0:1:0:0:1")),
                     {"eth0 #4 [10.0.0.1;2001:db8::1:0:0:1;9.9.9.9;::ffff:10.1.2.3;fe80::1;] "
                      "mac=none"}});
    cases.push_back({"the last link-layer record with bytes sets the mac, of any length",
                     Records()
                         .add("ib0", 0, link({1, 2, 3, 4, 5, 6}))
                         .add("ib0", 0, link({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x10, 0x20}))
                         .add("ib0", 0, link({})),
                     {"ib0 #3 [] mac=aa:bb:cc:dd:ee:ff:10:20"}});
    cases.push_back({"other families add nothing",
                     Records().add("tun0", IFF_UP, other_family()),
                     {"tun0 #4 up [] mac=none"}});
    for (auto& c : cases) {
        EXPECT_EQ(describe_all(collect(c.records)), c.expected) << c.name;
    }
}

TEST(ListInterfaces, SeesLoopback) {
    auto listed = list_interfaces();
    ASSERT_TRUE(listed) << std::strerror(listed.error());
    bool found = false;
    for (const auto& i : *listed) {
        if (i.name != "lo") continue;
        found = true;
        EXPECT_TRUE(i.is_loopback);
        EXPECT_EQ(i.index, if_nametoindex("lo"));
        ASSERT_FALSE(i.addresses.empty());
        EXPECT_EQ(i.addresses.front(), "127.0.0.1");
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tavro::supervisor
