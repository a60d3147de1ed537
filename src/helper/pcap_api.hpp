#pragma once
// The libpcap calls the capture makes, behind one thin interface, so that
// tests can stand in for what a Linux kernel never produces (nanosecond
// timestamps, no selectable descriptor, a read error after some frames,
// 32-bit counters that wrap). The system implementation forwards each call
// unchanged; the handle stays libpcap's opaque pcap_t.

#include <pcap/pcap.h>

namespace tavro::helper {

class PcapApi {
  public:
    virtual ~PcapApi() = default;

    virtual unsigned int if_nametoindex(const char* name) const = 0;
    virtual pcap_t* create(const char* source, char* errbuf) const = 0;
    virtual int set_snaplen(pcap_t* p, int snaplen) const = 0;
    virtual int set_promisc(pcap_t* p, int promisc) const = 0;
    virtual int set_buffer_size(pcap_t* p, int bytes) const = 0;
    virtual int set_timeout(pcap_t* p, int ms) const = 0;
    virtual int set_immediate_mode(pcap_t* p, int on) const = 0;
    virtual int activate(pcap_t* p) const = 0;
    virtual int datalink(pcap_t* p) const = 0;
    virtual int compile(pcap_t* p, bpf_program* program, const char* expr, int optimize,
                        bpf_u_int32 netmask) const = 0;
    virtual int setfilter(pcap_t* p, bpf_program* program) const = 0;
    virtual void freecode(bpf_program* program) const = 0;
    virtual int setdirection(pcap_t* p, pcap_direction_t direction) const = 0;
    // Asks the kernel to hand the capture no frame the host sends (Linux's
    // PACKET_IGNORE_OUTGOING on the activated handle's socket): 0, or the
    // errno value of a kernel or platform without it.
    virtual int ignore_outgoing(pcap_t* p) const = 0;
    virtual int setnonblock(pcap_t* p, int nonblock, char* errbuf) const = 0;
    virtual int get_selectable_fd(pcap_t* p) const = 0;
    virtual int get_tstamp_precision(pcap_t* p) const = 0;
    // When set, the descriptor alone may not say that a read is due: read
    // again after this long even if it stays quiet (libpcap's way to notice
    // an interface that vanished after an ENETDOWN).
    virtual const timeval* required_select_timeout(pcap_t* p) const = 0;
    // Hands up to `count` ready frames to `callback`, each straight from the
    // ring (pcap_next_ex would first copy every whole frame into a buffer of
    // libpcap's own): the number handed over, 0 when none was ready, -1 on
    // an error, -2 after `breakloop`.
    virtual int dispatch(pcap_t* p, int count, pcap_handler callback, u_char* user) const = 0;
    // Ends a dispatch under way after the frame being handed over.
    virtual void breakloop(pcap_t* p) const = 0;
    virtual int stats(pcap_t* p, pcap_stat* stats) const = 0;
    virtual const char* geterr(pcap_t* p) const = 0;
    virtual void close(pcap_t* p) const = 0;
};

// libpcap itself. Lives for the whole process.
const PcapApi& system_pcap();

}  // namespace tavro::helper
