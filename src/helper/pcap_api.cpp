/*
 * Implements the capture's pcap interface by passing each call and its result straight to libpcap,
 * except `ignore_outgoing`, which sets a Linux socket option itself, and hands out one
 * process-wide instance.
 */
#include "helper/pcap_api.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#if defined(__linux__)
#include <linux/if_packet.h>
#endif

namespace tavro::helper {

namespace {

// Holds no state: every override passes its arguments and libpcap's return code through unchanged,
// so results keep libpcap's meanings (for `activate`, 0 is success, a positive value a warning, a
// negative one an error).
class SystemPcap final : public PcapApi {
  public:
    unsigned int if_nametoindex(const char* name) const override { return ::if_nametoindex(name); }
    pcap_t* create(const char* source, char* errbuf) const override {
        return ::pcap_create(source, errbuf);
    }
    int set_snaplen(pcap_t* p, int snaplen) const override {
        return ::pcap_set_snaplen(p, snaplen);
    }
    int set_promisc(pcap_t* p, int promisc) const override {
        return ::pcap_set_promisc(p, promisc);
    }
    int set_buffer_size(pcap_t* p, int bytes) const override {
        return ::pcap_set_buffer_size(p, bytes);
    }
    int set_timeout(pcap_t* p, int ms) const override { return ::pcap_set_timeout(p, ms); }
    int set_immediate_mode(pcap_t* p, int on) const override {
        return ::pcap_set_immediate_mode(p, on);
    }
    int activate(pcap_t* p) const override { return ::pcap_activate(p); }
    int datalink(pcap_t* p) const override { return ::pcap_datalink(p); }
    int compile(pcap_t* p, bpf_program* program, const char* expr, int optimize,
                bpf_u_int32 netmask) const override {
        return ::pcap_compile(p, program, expr, optimize, netmask);
    }
    int setfilter(pcap_t* p, bpf_program* program) const override {
        return ::pcap_setfilter(p, program);
    }
    void freecode(bpf_program* program) const override { ::pcap_freecode(program); }
    int setdirection(pcap_t* p, pcap_direction_t direction) const override {
        return ::pcap_setdirection(p, direction);
    }
    int ignore_outgoing(pcap_t* p) const override {
#if defined(__linux__) && defined(PACKET_IGNORE_OUTGOING)
        const int on = 1;
        // The option is set on the socket behind the handle, so the handle must already be
        // activated. On failure the errno value is returned as it stands, so callers get 0 or a
        // positive errno, never -1.
        if (::setsockopt(::pcap_fileno(p), SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0)
            return errno;
        return 0;
#else
        (void)p;
        // ENOPROTOOPT is what setsockopt reports for an option the kernel does not know, so a
        // build without the constant reports the same way as a kernel without it.
        return ENOPROTOOPT;
#endif
    }
    int setnonblock(pcap_t* p, int nonblock, char* errbuf) const override {
        return ::pcap_setnonblock(p, nonblock, errbuf);
    }
    int get_selectable_fd(pcap_t* p) const override { return ::pcap_get_selectable_fd(p); }
    int get_tstamp_precision(pcap_t* p) const override { return ::pcap_get_tstamp_precision(p); }
    const timeval* required_select_timeout(pcap_t* p) const override {
        return ::pcap_get_required_select_timeout(p);
    }
    int dispatch(pcap_t* p, int count, pcap_handler callback, u_char* user) const override {
        return ::pcap_dispatch(p, count, callback, user);
    }
    void breakloop(pcap_t* p) const override { ::pcap_breakloop(p); }
    int stats(pcap_t* p, pcap_stat* stats) const override { return ::pcap_stats(p, stats); }
    const char* geterr(pcap_t* p) const override { return ::pcap_geterr(p); }
    void close(pcap_t* p) const override { ::pcap_close(p); }
};

}  // namespace

const PcapApi& system_pcap() {
    // A function-local static is initialised once, on the first call, even when several threads
    // call together, and lives until exit, so the returned reference stays valid for the whole
    // process.
    static const SystemPcap api;
    return api;
}

}  // namespace tavro::helper
