// The extension's decode road into the SDK, without Python: DecoderCore
// over an in-memory pcap of the traffic mix into an SDK table whose slots
// accept everything at once. Compared with decoder_bench, the difference is
// the SDK sink's cost (row cells, or Arrow builders and one IPC stream per
// 256 rows) and the capture loop's (reader, decoder lock per frame).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "allocation_counter.hpp"
#include "discarding_sdk.hpp"
#include "native/decoder_core.hpp"

namespace {

using namespace tavro::native;

void decode_capture(benchmark::State& state, bool batches) {
    tavro::bench::use_batches(batches);
    const std::vector<std::uint8_t> pcap =
        tavro::bench::mix_pcap(1000 * tavro::bench::traffic_mix().size());
    tavro::decode::DecoderOptions options{"bench", 256, true};
    auto sink = tavro::sdk_sink::SdkAbiSink::acquire_source(tavro::bench::locate_discarding_table,
                                                            &tavro::bench::g_sdk_handle);
    DecoderCore core(SdkPacketDecoder(options, std::move(sink.value())), std::nullopt);
    std::uint64_t packets = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        auto reader =
            tavro::capture_file::CaptureReader::from_borrowed_bytes(kReaderCapacity, pcap);
        const std::uint64_t before = tavro::bench::allocations();
        auto count = core.decode_container(*reader, false, [] { return false; });
        allocations += tavro::bench::allocations() - before;
        if (!count) state.SkipWithError(count.error().to_string().c_str());
        packets += count ? count->packets : 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["allocs_per_packet"] =
        static_cast<double>(allocations) / static_cast<double>(packets);
}

void BM_DecodeCaptureIntoSdkBatches(benchmark::State& state) {
    decode_capture(state, true);
}
BENCHMARK(BM_DecodeCaptureIntoSdkBatches)->Unit(benchmark::kMillisecond);

void BM_DecodeCaptureIntoSdkRows(benchmark::State& state) {
    decode_capture(state, false);
}
BENCHMARK(BM_DecodeCaptureIntoSdkRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
