#pragma once
// Test support: a scripted stand-in for libpcap. It records the calls made
// on it in order and answers from a script: what Linux never produces
// (nanosecond precision, no selectable descriptor, a read error after some
// frames, 32-bit counters that wrap) is just another line of the script.

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/pcap_api.hpp"

namespace tavro::helper::test_support {

struct FakeFrame {
    std::vector<std::uint8_t> bytes;
    std::uint32_t orig_len = 0;
    long sec = 1700000000;
    long frac = 0;
};

// One answer of next_ex: a frame, "no packet" (0) or an error (-1).
struct FakeRead {
    int status = 1;
    FakeFrame frame;
};

// A "no packet" answer after which libpcap asks to be read again after a
// timeout, and the descriptor falls quiet: an ENETDOWN it took in.
inline constexpr int kNetDownStatus = 2;

class FakePcap final : public PcapApi {
  public:
    // Script. The captured interface's index (0 with `ifindex_errno` for
    // none) and that of "lo"; a test changes them to make the interface go.
    unsigned int ifindex = 7;
    int ifindex_errno = 0;
    unsigned int lo_ifindex = 1;
    bool create_fails = false;
    std::string create_error = "no such device";
    int activate_status = 0;
    std::string error_text = "generic failure";
    int link_type = 1;
    int compile_status = 0;
    int setfilter_status = 0;
    int setdirection_status = 0;
    // What ignore_outgoing answers: 0, or a kernel's refusal.
    int ignore_outgoing_errno = 0;
    int nonblock_status = 0;
    int selectable_fd = 3;
    int precision = PCAP_TSTAMP_PRECISION_MICRO;
    std::deque<FakeRead> reads;
    std::deque<pcap_stat> stat_answers;
    bool stats_fail = false;
    // When set: a descriptor (the read end of a pipe) whose bytes stand for
    // what the kernel holds. It is emptied when the script runs out, so that
    // it stays readable only while frames wait, as a capture socket does.
    int drain_fd = -1;

    // Record.
    mutable std::vector<std::string> calls;
    mutable int snaplen = -1, promisc = -1, buffer = -1, timeout = -1, immediate = -1;
    mutable std::string filter;
    mutable int freed = 0;
    mutable int closed = 0;
    mutable int stats_calls = 0;
    std::optional<timeval> required_timeout;
    int dispatch_calls = 0;

    unsigned int if_nametoindex(const char* name) const override {
        calls.push_back(std::string("if_nametoindex ") + name);
        if (std::string_view(name) == "lo") return lo_ifindex;
        errno = ifindex_errno;
        return ifindex_errno != 0 ? 0 : ifindex;
    }
    pcap_t* create(const char*, char* errbuf) const override {
        calls.push_back("create");
        if (create_fails) {
            std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", create_error.c_str());
            return nullptr;
        }
        return handle();
    }
    int set_snaplen(pcap_t*, int v) const override { return note("set_snaplen", snaplen, v); }
    int set_promisc(pcap_t*, int v) const override { return note("set_promisc", promisc, v); }
    int set_buffer_size(pcap_t*, int v) const override {
        return note("set_buffer_size", buffer, v);
    }
    int set_timeout(pcap_t*, int v) const override { return note("set_timeout", timeout, v); }
    int set_immediate_mode(pcap_t*, int v) const override {
        return note("set_immediate_mode", immediate, v);
    }
    int activate(pcap_t*) const override {
        calls.push_back("activate");
        return activate_status;
    }
    int datalink(pcap_t*) const override {
        calls.push_back("datalink");
        return link_type;
    }
    int compile(pcap_t*, bpf_program*, const char* expr, int optimize,
                bpf_u_int32 netmask) const override {
        calls.push_back("compile");
        filter = expr;
        if (optimize != 1 || netmask != 0) return -1;
        return compile_status;
    }
    int setfilter(pcap_t*, bpf_program*) const override {
        calls.push_back("setfilter");
        return setfilter_status;
    }
    void freecode(bpf_program*) const override {
        calls.push_back("freecode");
        ++freed;
    }
    int setdirection(pcap_t*, pcap_direction_t d) const override {
        calls.push_back(d == PCAP_D_IN ? "setdirection in" : "setdirection other");
        return setdirection_status;
    }
    int ignore_outgoing(pcap_t*) const override {
        calls.push_back("ignore_outgoing");
        return ignore_outgoing_errno;
    }
    int setnonblock(pcap_t*, int, char* errbuf) const override {
        calls.push_back("setnonblock");
        if (nonblock_status != 0) std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", error_text.c_str());
        return nonblock_status;
    }
    int get_selectable_fd(pcap_t*) const override {
        calls.push_back("get_selectable_fd");
        return selectable_fd;
    }
    const timeval* required_select_timeout(pcap_t*) const override {
        return required_timeout ? &*required_timeout : nullptr;
    }
    int get_tstamp_precision(pcap_t*) const override {
        calls.push_back("get_tstamp_precision");
        return precision;
    }
    // Hands over the script's frames up to `count`, a "no packet" line or
    // a break; an error line ends the call with -1, also after frames.
    int dispatch(pcap_t*, int count, pcap_handler callback, u_char* user) const override {
        auto& self = const_cast<FakePcap&>(*this);
        ++self.dispatch_calls;
        int handed = 0;
        while (handed < count) {
            if (self.reads.empty()) {
                empty_drain_fd();
                return handed;
            }
            FakeRead read = std::move(self.reads.front());
            self.reads.pop_front();
            if (read.status == 0) return handed;
            if (read.status == kNetDownStatus) {
                self.required_timeout = timeval{0, 1000};
                empty_drain_fd();
                return handed;
            }
            if (read.status != 1) return read.status;
            pcap_pkthdr header{};
            header.ts.tv_sec = read.frame.sec;
            header.ts.tv_usec = read.frame.frac;
            header.caplen = static_cast<bpf_u_int32>(read.frame.bytes.size());
            header.len = read.frame.orig_len;
            // Kept until the next call, as libpcap keeps its ring's block.
            self.current_ = std::move(read);
            callback(user, &header, self.current_.frame.bytes.data());
            ++handed;
            if (self.break_requested_) {
                self.break_requested_ = false;
                return PCAP_ERROR_BREAK;
            }
        }
        return handed;
    }
    void breakloop(pcap_t*) const override { const_cast<FakePcap&>(*this).break_requested_ = true; }
    int stats(pcap_t*, pcap_stat* out) const override {
        ++stats_calls;
        auto& self = const_cast<FakePcap&>(*this);
        if (stats_fail || self.stat_answers.empty()) return -1;
        *out = self.stat_answers.front();
        self.stat_answers.pop_front();
        return 0;
    }
    const char* geterr(pcap_t*) const override { return error_text.c_str(); }
    void close(pcap_t*) const override {
        calls.push_back("close");
        ++closed;
    }

    static pcap_t* handle() {
        static int token = 0;
        return reinterpret_cast<pcap_t*>(&token);
    }

  private:
    void empty_drain_fd() const {
        pollfd check{drain_fd, POLLIN, 0};
        char buf[64];
        while (drain_fd >= 0 && ::poll(&check, 1, 0) > 0 && ::read(drain_fd, buf, sizeof buf) > 0) {
        }
    }
    int note(const char* name, int& slot, int value) const {
        calls.push_back(name);
        slot = value;
        return 0;
    }
    FakeRead current_;
    bool break_requested_ = false;
    pcap_pkthdr header_{};
};

inline FakeRead frame_of(std::size_t size, std::uint32_t orig_len = 0, long sec = 1700000000,
                         long frac = 0) {
    FakeRead r;
    r.frame.bytes.assign(size, 0xAB);
    r.frame.orig_len = orig_len != 0 ? orig_len : static_cast<std::uint32_t>(size);
    r.frame.sec = sec;
    r.frame.frac = frac;
    return r;
}

inline FakeRead read_error() {
    FakeRead r;
    r.status = -1;
    return r;
}

}  // namespace tavro::helper::test_support
