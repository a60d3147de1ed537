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
#include "frame_mix.hpp"
#include "native/decoder_core.hpp"

namespace {

using namespace tavro::native;

int g_handle = 0;

extern "C" {
std::int32_t ok_src(void*, void** out) {
    return *out = &g_handle, 0;
}
void release(void*) {}
std::int32_t ok_event(void*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                      void** out) {
    return *out = &g_handle, 0;
}
std::int32_t ok_field(void*, const std::uint8_t*, std::size_t, std::uint32_t* id) {
    static std::uint32_t next = 0;
    return *id = next++, 0;
}
std::int32_t ok_table(void*, const std::uint8_t*, std::size_t, const std::uint64_t*, std::size_t,
                      const std::uint8_t*, const std::uint32_t*) {
    return 0;
}
std::int32_t ok_row(void*, std::int64_t, const StackCell* cells, std::size_t) {
    benchmark::DoNotOptimize(cells);
    return 0;
}
void no_error(const std::uint8_t**, std::size_t*) {}
std::int32_t ok_flush(void*) {
    return 0;
}
std::int32_t ok_batch(void*, const std::uint8_t* ipc, std::size_t) {
    benchmark::DoNotOptimize(ipc);
    return 0;
}
}

SdkAbiTable g_table = [] {
    SdkAbiTable t{};
    t.abi_version = 1;
    t.src_handle_from_py = ok_src;
    t.src_release = release;
    t.evt_add_event = ok_event;
    t.evt_release = release;
    t.evt_resolve_field = ok_field;
    t.evt_add_value_table = ok_table;
    t.evt_log_at = ok_row;
    t.last_error = no_error;
    t.evt_flush = ok_flush;
    t.evt_log_batch = ok_batch;
    return t;
}();

AbiResult<const SdkAbiTable*> locate() {
    return &g_table;
}

// A little-endian pcap of the mix repeated `rounds` times.
std::vector<std::uint8_t> mix_pcap(std::size_t rounds) {
    std::vector<std::uint8_t> out;
    const auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    le32(0xa1b2c3d4);
    le32(0x00040002);
    le32(0);
    le32(0);
    le32(65535);
    le32(1);
    const auto mix = tavro::bench::traffic_mix();
    std::uint32_t n = 0;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (const auto& f : mix) {
            le32(1'700'000'000 + n / 1'000'000);
            le32(n++ % 1'000'000);
            le32(static_cast<std::uint32_t>(f.size()));
            le32(static_cast<std::uint32_t>(f.size()));
            out.insert(out.end(), f.begin(), f.end());
        }
    }
    return out;
}

void decode_capture(benchmark::State& state, bool batches) {
    g_table.evt_log_batch = batches ? ok_batch : nullptr;
    const std::vector<std::uint8_t> pcap = mix_pcap(1000);
    tavro::decode::DecoderOptions options{"bench", 256, true};
    auto sink = SdkAbiSink::acquire_source(locate, &g_handle);
    DecoderCore core(SdkPacketDecoder(options, std::move(sink.value())), std::nullopt);
    std::uint64_t packets = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        auto reader = tavro::decode::CaptureReader::from_borrowed_bytes(kReaderCapacity, pcap);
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
