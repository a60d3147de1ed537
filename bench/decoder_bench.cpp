// push_frame throughput into a sink that discards its rows, over the same
// traffic mix as the dissector benchmark. Reports packets/s, heap
// allocations per packet (operator new and aligned_alloc, where Asio takes
// coroutine frames from), and how many of those the rows themselves need
// (texts longer than a cell keeps inline, frame bytes longer than a string's
// small buffer): the difference is what the decoder's own machinery costs,
// 0 on an event loop.

// Before every include, so the replaced allocation functions are declared
// before Asio's frame allocator is seen.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "decode/packet_decoder.hpp"
#include "decode/packet_row.hpp"
#include "dissect/dissect.hpp"
#include "frame_mix.hpp"

namespace {

using tavro::Result;
using tavro::Status;
using namespace tavro::decode;
using tavro::dissect::CapturedFrame;
using tavro::dissect::LinkType;

// Accepts everything and drops the rows at once.
struct DiscardingSink {
    struct Event {};

    asio::awaitable<Result<Event>> add_event(std::string, std::shared_ptr<arrow::Schema>) {
        co_return Event{};
    }
    asio::awaitable<Status> log_at(Event&, std::int64_t,
                                   std::span<const tavro::trace::RowCell> cells) {
        benchmark::DoNotOptimize(cells.data());
        co_return Status{};
    }
    asio::awaitable<Status> add_value_table(Event&, std::string_view, std::span<const ValueLabel>) {
        co_return Status{};
    }
};
static_assert(PacketSink<DiscardingSink>);

constexpr std::string_view kIface = "eth0";

struct Mix {
    std::vector<tavro::bench::Bytes> bytes = tavro::bench::traffic_mix();
    std::vector<CapturedFrame> frames;

    Mix() {
        std::int64_t t = 1'700'000'000'000'000'000;
        for (const auto& b : bytes) {
            CapturedFrame f;
            f.data = b;
            f.orig_len = static_cast<std::uint32_t>(b.size());
            f.time_ns = t++;
            f.iface = kIface;
            frames.push_back(f);
        }
    }

    // Allocations one pass of rows needs by itself: every text or byte cell
    // longer than its cell keeps inline.
    double row_allocations_per_packet(const DecoderOptions& options) const {
        const std::size_t sso = std::string().capacity();
        const std::size_t text_inline = tavro::trace::CellValue::Text::kInline;
        std::uint64_t n = 0;
        for (const CapturedFrame& f : frames) {
            StoredFrame stored;
            if (options.log_frames) {
                stored = f.data.first(
                    std::min<std::size_t>(f.data.size(), options.stored_frame_bytes.value_or(~0u)));
            }
            const PacketRow row =
                packet_row(tavro::dissect::dissect(LinkType::ethernet(), f), stored);
            for (const auto& cell : row) {
                if (!cell) continue;
                if (const auto* s = cell->get_if<tavro::trace::CellValue::Text>();
                    s && s->size() > text_inline)
                    ++n;
                if (const auto* b = cell->get_if<tavro::trace::CellValue::Bytes>();
                    b && b->data.size() > sso)
                    ++n;
            }
        }
        return static_cast<double>(n) / static_cast<double>(frames.size());
    }
};

void report(benchmark::State& state, std::uint64_t packets, std::uint64_t allocations,
            double row_allocations) {
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["allocs_per_packet"] =
        static_cast<double>(allocations) / static_cast<double>(packets);
    state.counters["row_allocs_per_packet"] = row_allocations;
}

// The helper's road: one task on an event loop pushes every frame.
void push_on_event_loop(benchmark::State& state, DecoderOptions options) {
    const Mix mix;
    const double row_allocations = mix.row_allocations_per_packet(options);
    PacketDecoder<DiscardingSink> decoder(std::move(options), DiscardingSink{});
    asio::io_context ctx(1);
    std::uint64_t packets = 0;
    std::uint64_t allocations = 0;
    bool failed = false;
    auto task = [&]() -> asio::awaitable<void> {
        if (!co_await decoder.register_schemas()) failed = true;
        // One warm-up pass fills the per-thread frame caches and the
        // interface map.
        for (const CapturedFrame& f : mix.frames)
            (void)co_await decoder.push_frame(LinkType::ethernet(), f);
        const std::uint64_t before = tavro::bench::allocations();
        for (auto _ : state) {
            for (const CapturedFrame& f : mix.frames) {
                if (!co_await decoder.push_frame(LinkType::ethernet(), f)) failed = true;
            }
            packets += mix.frames.size();
        }
        allocations = tavro::bench::allocations() - before;
    };
    asio::co_spawn(ctx, task(), asio::detached);
    ctx.run();
    if (failed) state.SkipWithError("push_frame failed");
    report(state, packets, allocations, row_allocations);
}

void BM_PushFrameMix(benchmark::State& state) {
    push_on_event_loop(state, DecoderOptions{});
}
BENCHMARK(BM_PushFrameMix);

void BM_PushFrameMixStoringFrames(benchmark::State& state) {
    DecoderOptions options;
    options.log_frames = true;
    options.stored_frame_bytes = 128;
    push_on_event_loop(state, std::move(options));
}
BENCHMARK(BM_PushFrameMixStoringFrames);

// The same frames through dissect and packet_row alone, without the
// decoder: what the row costs by itself.
void BM_DissectAndBuildRowMix(benchmark::State& state) {
    const Mix mix;
    const double row_allocations = mix.row_allocations_per_packet(DecoderOptions{});
    std::uint64_t packets = 0;
    const std::uint64_t before = tavro::bench::allocations();
    for (auto _ : state) {
        for (const CapturedFrame& f : mix.frames) {
            const PacketRow row =
                packet_row(tavro::dissect::dissect(LinkType::ethernet(), f), std::nullopt);
            benchmark::DoNotOptimize(row.data());
        }
        packets += mix.frames.size();
    }
    report(state, packets, tavro::bench::allocations() - before, row_allocations);
}
BENCHMARK(BM_DissectAndBuildRowMix);

// The two monotonic clock reads push_frame makes to time the sink's wait:
// a floor under its cost that no change to the decoder removes.
void BM_TwoMonotonicClockReads(benchmark::State& state) {
    std::uint64_t packets = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(std::chrono::steady_clock::now() - start);
        ++packets;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_TwoMonotonicClockReads);

}  // namespace

BENCHMARK_MAIN();
