// Throughput of the in-process trace pipeline: appending rows to an event
// buffer (with the batch build and IPC encoding every 256 rows), the
// bounded channel between coroutines, and the router's fan-out to a sink.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "async/channel.hpp"
#include "trace_pipeline/trace_router.hpp"
#include "trace_pipeline/trace_source.hpp"

namespace {

using namespace tavro::trace;

// Nine fields shaped like a packet row, mixing integers, strings and a float. Only "len" carries a
// unit string.
std::vector<TraceEventFieldMetadata> packet_like_fields() {
    return {{"len", DataType::UInt32, std::string("B")}, {"proto", DataType::UInt8, std::nullopt},
            {"src", DataType::String, std::nullopt},     {"dst", DataType::String, std::nullopt},
            {"sport", DataType::UInt16, std::nullopt},   {"dport", DataType::UInt16, std::nullopt},
            {"flow", DataType::UInt64, std::nullopt},    {"info", DataType::String, std::nullopt},
            {"rate", DataType::Float64, std::nullopt}};
}

// Drives ctx on the calling thread one handler at a time until the completion handler stores the
// task's value. restart is needed because an earlier run may have left the context stopped.
template <typename T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(ctx, std::move(task),
                   [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    ctx.restart();
    while (!out) ctx.run_one();
    return std::move(*out);
}

void BM_AppendRow(benchmark::State& state) {
    asio::io_context ctx;
    // Capacity 4. rx stays alive for the whole benchmark and is polled once after the event is
    // registered, so later appends run without a reader.
    auto [tx, rx] = tavro::async::make_channel<IpcMessageWithId>(4);
    auto source = tavro::trace_pipeline::TraceSource::build("Bench", std::move(tx)).value();
    auto event =
        run(ctx, source->add_event("bench/packets", packet_like_fields(), std::nullopt)).value();
    (void)rx.try_receive();

    // The cells follow packet_like_fields one to one, in order and type.
    std::vector<RowCell> cells{CellValue::uint32(1514),
                               CellValue::uint8(6),
                               CellValue::utf8("192.168.1.10"),
                               CellValue::utf8("10.0.0.1"),
                               CellValue::uint16(443),
                               CellValue::uint16(51234),
                               CellValue::uint64(0x1234567890abcdef),
                               CellValue::utf8("443 → 51234 [ACK] Seq=1"),
                               CellValue::float64(0.5)};
    std::int64_t t = 0;
    std::size_t batches = 0;
    for (auto _ : state) {
        // Timestamps rise from 1. A batch is counted only when the call succeeds and returns a
        // non-empty ready message; its IPC bytes are kept alive through DoNotOptimize.
        auto ready = event->append_indexed_to_buffer(++t, cells);
        if (ready && *ready) {
            ++batches;
            benchmark::DoNotOptimize(std::get<TraceEventBatch>((*ready)->msg).arrow_ipc);
        }
    }
    // One item per appended row, so the rate includes the periodic batch builds.
    state.SetItemsProcessed(state.iterations());
    state.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_AppendRow);

// Capacity comes from Arg(8) or Arg(1024). Each iteration builds a fresh context and channel, so
// no state carries over.
void BM_ChannelBetweenCoroutines(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    constexpr int kMessages = 100'000;
    for (auto _ : state) {
        asio::io_context ctx;
        auto [tx, rx] = tavro::async::make_channel<int>(capacity);
        asio::co_spawn(
            ctx,
            [](tavro::async::Sender<int> s) -> asio::awaitable<void> {
                // The detached producer sends 0 to 99999; the consumer below sums until receive
                // yields no value.
                for (int i = 0; i < kMessages; ++i) co_await s.send(i);
            }(std::move(tx)),
            asio::detached);
        const long sum = run(ctx, [](tavro::async::Receiver<int> r) -> asio::awaitable<long> {
            long total = 0;
            while (auto v = co_await r.receive()) total += *v;
            co_return total;
        }(std::move(rx)));
        benchmark::DoNotOptimize(sum);
    }
    // Each iteration moves 100000 messages.
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChannelBetweenCoroutines)->Arg(8)->Arg(1024);

void BM_RouterToOneSink(benchmark::State& state) {
    constexpr int kMessages = 50'000;
    // Created once; every message in every iteration carries the same segment id.
    const Uuid segment = Uuid::now_v7();
    for (auto _ : state) {
        asio::io_context ctx;
        tavro::async::CancellationToken token;
        auto [router, task] = tavro::trace_pipeline::TraceRouter::create(token);
        asio::co_spawn(ctx, std::move(task), asio::detached);
        auto [sink, sink_rx] = tavro::trace_pipeline::TraceSinkHandleAllBlocking::create();
        (void)run(ctx, router->subscribe(std::move(sink)));
        asio::co_spawn(
            ctx,
            [](tavro::async::Sender<IpcMessageWithId> s, Uuid id) -> asio::awaitable<void> {
                for (int i = 0; i < kMessages; ++i) {
                    // Each message names the segment and the source "Bench" and carries a
                    // segment-end payload numbered i.
                    IpcMessageWithId m{id, "Bench", TraceSegmentEnd{i}};
                    co_await s.send(std::move(m));
                }
            }(router->message_sender(), segment),
            asio::detached);
        const int received =
            run(ctx, [](tavro::async::Receiver<SharedIpcMessage> r) -> asio::awaitable<int> {
                // GCC12-WORKAROUND: no co_await inside a && condition, since
                // g++ 12 evaluates it eagerly in a loop condition.
                int n = 0;
                // Stops after kMessages or at the first failed receive, so `received` can fall
                // short.
                while (n < kMessages) {
                    if (!co_await r.receive()) break;
                    ++n;
                }
                co_return n;
            }(std::move(sink_rx)));
        benchmark::DoNotOptimize(received);
        // Cancels the router, then restarts the context and runs it for up to 50 ms so the spawned
        // tasks can react before ctx and the channels go out of scope.
        token.cancel();
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(50));
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RouterToOneSink)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
