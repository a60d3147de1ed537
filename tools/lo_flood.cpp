// lo_flood: a paced UDP sender for benchmarks and stop tests. Sends
// datagrams to a loopback address with sendmmsg, in small bursts spread
// over each millisecond, at a given rate for a given time (or, with
// --count, that many datagrams at once, as fast as it can), and prints one
// JSON line with what it sent. With --seq FIRST the datagrams are numbered
// from FIRST (the first 8 payload bytes, big-endian), as the stand-in
// agent's --seq-port reads them. Refuses any destination that is not a
// loopback address, unless it sends from a named network namespace other
// than its own (--netns, made with `ip netns add`, as the benchmark's veth
// pair is), where nothing it sends reaches the host's interfaces.
//
//   lo_flood --rate 100000 --seconds 5 [--size 64] [--port 9] [--dst 127.0.0.1]
//            [--netns NAME]
//   lo_flood --count 2000 [--size 64] [--port 9] [--dst 127.0.0.1] [--netns NAME]
//            [--seq FIRST]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The largest UDP payload over IPv4; past an interface's MTU the datagram
// leaves in IP fragments.
constexpr std::size_t kMaxUdpPayload = 65507;

struct Options {
    double rate = 10000;
    double seconds = 1;
    // A burst of this many instead of a paced flow, when not 0.
    std::uint64_t count = 0;
    std::optional<std::uint64_t> seq;
    std::size_t size = 64;
    std::uint16_t port = 9;
    std::string dst = "127.0.0.1";
    std::string netns;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--rate") {
            o.rate = std::strtod(value, nullptr);
        } else if (key == "--seconds") {
            o.seconds = std::strtod(value, nullptr);
        } else if (key == "--count") {
            o.count = std::strtoull(value, nullptr, 10);
        } else if (key == "--seq") {
            o.seq = std::strtoull(value, nullptr, 10);
        } else if (key == "--size") {
            o.size = static_cast<std::size_t>(std::strtoul(value, nullptr, 10));
        } else if (key == "--port") {
            o.port = static_cast<std::uint16_t>(std::strtoul(value, nullptr, 10));
        } else if (key == "--dst") {
            o.dst = value;
        } else if (key == "--netns") {
            o.netns = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o.rate > 0 && o.seconds > 0 && o.seconds <= 600 && o.size >= 1 &&
           o.size <= kMaxUdpPayload && o.count <= 10'000'000 && (!o.seq || o.size >= 8);
}

// Moves this process into the named network namespace, which must not be
// the one it is in.
bool enter_netns(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return false;
    const std::string path = "/run/netns/" + name;
    struct stat self {};
    struct stat target {};
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat(path.c_str(), &target) != 0) return false;
    if (self.st_ino == target.st_ino && self.st_dev == target.st_dev) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: lo_flood (--rate PPS --seconds S | --count N) [--size B] [--port P] "
                     "[--dst 127.x.y.z] [--netns NAME] [--seq FIRST]\n");
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(o.port);
    if (::inet_pton(AF_INET, o.dst.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "lo_flood: %s is not an IPv4 address\n", o.dst.c_str());
        return 2;
    }
    const bool loopback = (ntohl(to.sin_addr.s_addr) >> 24) == 127;
    if (!o.netns.empty() && !enter_netns(o.netns)) {
        std::fprintf(stderr, "lo_flood: cannot enter the network namespace '%s'\n",
                     o.netns.c_str());
        return 2;
    }
    if (!loopback && o.netns.empty()) {
        std::fprintf(stderr, "lo_flood: %s is not a loopback address; give --netns\n",
                     o.dst.c_str());
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    int buf = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // A socket on the destination port, never read: without one each
    // datagram would draw an ICMP port-unreachable and double the traffic.
    // (Across a veth pair the receiving side keeps such a socket itself.)
    const int sink = loopback ? ::socket(AF_INET, SOCK_DGRAM, 0) : -1;
    if (sink >= 0 && ::bind(sink, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "lo_flood: port %u is taken; expect ICMP replies in the capture\n",
                     o.port);
    }

    constexpr std::size_t kBurst = 64;
    // One payload per message of a sendmmsg call, so that each can carry
    // its own number.
    std::vector<std::vector<unsigned char>> payloads(kBurst,
                                                     std::vector<unsigned char>(o.size, 'x'));
    std::vector<iovec> iov(kBurst);
    std::vector<mmsghdr> msgs(kBurst);
    for (std::size_t i = 0; i < kBurst; ++i) {
        iov[i] = {payloads[i].data(), payloads[i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o.seconds));
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    for (;;) {
        const auto now = Clock::now();
        if (o.count != 0 ? sent + failed >= o.count : now >= end) break;
        // Paced by the rate since the start: send what is due, then nap.
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const auto due = o.count != 0 ? o.count : static_cast<std::uint64_t>(elapsed * o.rate);
        if (sent + failed >= due) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        const auto n = static_cast<unsigned>(std::min<std::uint64_t>(kBurst, due - sent - failed));
        if (o.seq) {
            for (unsigned i = 0; i < n; ++i) {
                const std::uint64_t number = *o.seq + sent + failed + i;
                for (int b = 0; b < 8; ++b)
                    payloads[i][static_cast<std::size_t>(b)] =
                        static_cast<unsigned char>(number >> (56 - 8 * b));
            }
        }
        const int r = ::sendmmsg(fd, msgs.data(), n, 0);
        if (r > 0) {
            sent += static_cast<std::uint64_t>(r);
        } else {
            failed += n;
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"sent\":%llu,\"failed\":%llu,\"seconds\":%.3f,\"rate\":%.0f}\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(failed),
                took, static_cast<double>(sent) / took);
    ::close(fd);
    if (sink >= 0) ::close(sink);
    return 0;
}
