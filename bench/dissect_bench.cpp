// Dissect-only throughput over a realistic traffic mix, and over a real EV
// charging capture. Reports packets/s and heap allocations per packet (which
// should be 0: every text of a record lives in an inline buffer).

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "dissect/dissect.hpp"
#include "frame_mix.hpp"

namespace {

using tavro::bench::Bytes;
using tavro::bench::traffic_mix;
using tavro::dissect::CapturedFrame;
using tavro::dissect::LinkType;

void run(benchmark::State& state, LinkType link, const std::vector<Bytes>& frames) {
    std::vector<CapturedFrame> captured;
    for (const Bytes& b : frames) {
        CapturedFrame f;
        f.data = b;
        f.orig_len = static_cast<std::uint32_t>(b.size());
        captured.push_back(f);
    }
    std::uint64_t packets = 0;
    const std::uint64_t allocations_before = tavro::bench::allocations();
    for (auto _ : state) {
        for (const CapturedFrame& f : captured) {
            tavro::dissect::DissectedPacket p = tavro::dissect::dissect(link, f);
            benchmark::DoNotOptimize(p);
        }
        packets += captured.size();
    }
    const std::uint64_t allocations = tavro::bench::allocations() - allocations_before;
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["allocs_per_packet"] =
        static_cast<double>(allocations) / static_cast<double>(packets);
}

void BM_DissectMix(benchmark::State& state) {
    run(state, LinkType::ethernet(), traffic_mix());
}
BENCHMARK(BM_DissectMix);

// A real capture: HomePlug AV SLAC, then V2GTP and SDP over IPv6.
void BM_DissectEvCharging(benchmark::State& state) {
    const std::string path =
        std::string(TAVRO_CORPUS_DIR) + "/ISO-2_DC_multi_EVSE_SLAC_DS5366_Josev.pcapng";
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_open_offline(path.c_str(), errbuf);
    if (pcap == nullptr) {
        state.SkipWithError(errbuf);
        return;
    }
    std::vector<Bytes> frames;
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(pcap, &hdr, &data) == 1) frames.emplace_back(data, data + hdr->caplen);
    pcap_close(pcap);
    run(state, LinkType::ethernet(), frames);
}
BENCHMARK(BM_DissectEvCharging);

}  // namespace

BENCHMARK_MAIN();
