/* The floor for reading a capture: libpcap's own read loop over a file,
 * touching one byte per packet and nothing else. Built and run by
 * decoder_vs_tools.py. Prints "packets seconds". */
#include <pcap/pcap.h>
#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    char err[PCAP_ERRBUF_SIZE];
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pcap_t* p = pcap_open_offline(argv[1], err);
    if (!p) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    struct pcap_pkthdr* h;
    const unsigned char* data;
    unsigned long long n = 0, sum = 0;
    while (pcap_next_ex(p, &h, &data) == 1) {
        sum += data[h->caplen - 1];
        ++n;
    }
    pcap_close(p);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    printf("%llu %.6f %llu\n", n, s, sum & 1);
    return 0;
}
