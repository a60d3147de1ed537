#pragma once
// Test support: a network namespace of the test's own holding one end of a
// veth pair (offloads as the kernel sets them, on by default); the other
// end, on the host, is what the helper captures. Names and addresses carry
// a prefix and the test's pid, so that concurrent tests never collide; IPv6
// is off on both ends, so that no router solicitation reaches the capture.
// Removed on destruction (the pair goes with the namespace), whatever the
// test did.

#include <unistd.h>

#include <string>

#include "helper/live_view.hpp"

namespace tavro::helper::test_support {

class VethNamespace {
  public:
    // `prefix`: at most 4 characters; `net`: the second octet of the
    // 10.net.x.0/30 the pair is addressed from.
    VethNamespace(const std::string& prefix, int net) {
        const int id = static_cast<int>(::getpid() % 100000);
        ns_ = prefix + "ns" + std::to_string(id);
        host_if_ = prefix + std::to_string(id) + "a";
        peer_if_ = prefix + std::to_string(id) + "b";
        const std::string subnet =
            "10." + std::to_string(net) + "." + std::to_string(id % 250 + 1) + ".";
        host_ip_ = subnet + "1";
        peer_ip_ = subnet + "2";
        remove();
        int code = -1;
        shell("ip netns add " + ns_ + " && ip link add " + host_if_ + " type veth peer name " +
                  peer_if_ + " && ip link set " + peer_if_ + " netns " + ns_ +
                  " && sysctl -qw net.ipv6.conf." + host_if_ + ".disable_ipv6=1 && ip addr add " +
                  host_ip_ + "/30 dev " + host_if_ + " && ip link set " + host_if_ + " up && " +
                  in_ns_command("sysctl -qw net.ipv6.conf." + peer_if_ + ".disable_ipv6=1") +
                  " && " + in_ns_command("ip addr add " + peer_ip_ + "/30 dev " + peer_if_) +
                  " && " + in_ns_command("ip link set " + peer_if_ + " up") + " && " +
                  in_ns_command("ip link set lo up") + " 2>&1",
              &code);
        ok_ = code == 0;
    }
    ~VethNamespace() { remove(); }
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& ns() const { return ns_; }
    // The host's end, the one to capture.
    const std::string& host_if() const { return host_if_; }
    const std::string& host_ip() const { return host_ip_; }
    // The end inside the namespace.
    const std::string& peer_if() const { return peer_if_; }
    const std::string& peer_ip() const { return peer_ip_; }

    // Runs a command inside the namespace.
    std::string in_ns(const std::string& command, int* code = nullptr) const {
        return shell(in_ns_command(command), code);
    }

  private:
    std::string in_ns_command(const std::string& command) const {
        return "ip netns exec " + ns_ + " " + command;
    }
    void remove() const { shell("ip netns del " + ns_ + " 2>/dev/null; true"); }

    std::string ns_, host_if_, peer_if_, host_ip_, peer_ip_;
    bool ok_ = false;
};

}  // namespace tavro::helper::test_support
