// Frames per second (items_per_second) from a synthetic capture of one million frames held in
// memory (and in a temporary file), against libpcap's pcap_next_ex loop over
// the same bytes.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture_file/byte_source.hpp"
#include "capture_file/capture_reader.hpp"

namespace {

using tavro::capture_file::CaptureReader;
using tavro::capture_file::FileByteSource;

// Every benchmark checks that exactly this many frames were read, and items_per_second is
// iterations times this count.
constexpr std::size_t kFrames = 1'000'000;
// Passed as the first argument to every CaptureReader here. It is also the snap length written
// into the pcap header below.
constexpr std::size_t kMinCapacity = 262144;

// Frame lengths cycle through 60..259 bytes. For example, i=0 gives 60, i=1 gives 97 and i=6 gives
// 60 + 222 % 200 = 82.
std::size_t frame_len(std::size_t i) {
    return 60 + (i * 37) % 200;
}

// Copies the value's object bytes, so the integer lands in host byte order. A pcap or pcapng
// reader detects that order from the magic numbers written this way.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 2);
}

// Byte k of frame i is (i + k) truncated to 8 bits, so each frame's contents differ.
void put_frame(std::vector<std::uint8_t>& out, std::size_t i) {
    for (std::size_t k = 0; k < frame_len(i); ++k) out.push_back(static_cast<std::uint8_t>(i + k));
}

// Built once on first call and shared by the memory, file and libpcap benchmarks. The 24-byte
// header holds the magic, version 2.4, zone and sigfigs 0, snap length 262144 and link type 1
// (Ethernet). Each record adds 16 header bytes before its frame.
const std::vector<std::uint8_t>& pcap_bytes() {
    static const auto bytes = [] {
        std::vector<std::uint8_t> out;
        put32(out, 0xA1B2C3D4);
        put16(out, 2);
        put16(out, 4);
        put32(out, 0);
        put32(out, 0);
        put32(out, 262144);
        put32(out, 1);
        for (std::size_t i = 0; i < kFrames; ++i) {
            // Frames are 1 ms apart: i=1234 gets seconds 1'700'000'001 and 234000 microseconds.
            put32(out, static_cast<std::uint32_t>(1'700'000'000 + i / 1000));
            put32(out, static_cast<std::uint32_t>(i % 1000 * 1000));
            put32(out, static_cast<std::uint32_t>(frame_len(i)));
            put32(out, static_cast<std::uint32_t>(frame_len(i)));
            put_frame(out, i);
        }
        return out;
    }();
    return bytes;
}

void put_block(std::vector<std::uint8_t>& out, std::uint32_t type,
               const std::vector<std::uint8_t>& body) {
    // The body is padded to a multiple of 4, plus 12 bytes for type and both lengths. A 21-byte
    // body pads to 24, giving a total of 36. The resize adds the 3 zero bytes.
    const auto total = static_cast<std::uint32_t>(12 + (body.size() + 3) / 4 * 4);
    put32(out, type);
    put32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(out.size() + (total - 12 - body.size()));
    put32(out, total);
}

// Builds a section header block, one interface description block with options, then one enhanced
// packet block per frame. The frames carry the same contents as the pcap capture.
const std::vector<std::uint8_t>& pcapng_bytes() {
    static const auto bytes = [] {
        std::vector<std::uint8_t> out, body;
        put32(body, 0x1A2B3C4D);
        put16(body, 1);
        put16(body, 0);
        // Two all-ones words make the 64-bit section length -1.
        put32(body, 0xFFFFFFFF);
        put32(body, 0xFFFFFFFF);
        put_block(out, 0x0A0D0D0A, body);
        body.clear();
        put16(body, 1);
        put16(body, 0);
        put32(body, 0);
        put16(body, 2);  // if_name
        put16(body, 4);
        body.insert(body.end(), {'e', 't', 'h', '0'});
        put16(body, 9);  // if_tsresol: nanoseconds
        put16(body, 1);
        body.insert(body.end(), {9, 0, 0, 0});
        // Option code 0 with length 0 ends the option list.
        put32(body, 0);
        put_block(out, 1, body);
        for (std::size_t i = 0; i < kFrames; ++i) {
            body.clear();
            // Nanosecond timestamps 1 µs apart, split into high and low 32-bit words.
            const std::uint64_t ts = 1'700'000'000'000'000'000 + i * 1000;
            put32(body, 0);
            put32(body, static_cast<std::uint32_t>(ts >> 32));
            put32(body, static_cast<std::uint32_t>(ts));
            put32(body, static_cast<std::uint32_t>(frame_len(i)));
            put32(body, static_cast<std::uint32_t>(frame_len(i)));
            put_frame(body, i);
            put_block(out, 6, body);
        }
        return out;
    }();
    return bytes;
}

// The capture written once to a temporary file, removed at exit.
const std::string& pcap_file() {
    static const std::string path = [] {
        char name[] = "/tmp/capture_reader_bench_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        const auto& bytes = pcap_bytes();
        std::size_t done = 0;
        // write may take fewer bytes than asked, so the loop resumes at `done`. Zero or an error
        // aborts.
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        close(fd);
        std::atexit([] { std::remove(pcap_file().c_str()); });
        return std::string(name);
    }();
    return path;
}

// The reader is taken by value, so each call drains a fresh one. An error result ends the run
// through SkipWithError, while an empty frame means the capture is exhausted.
void drain_reader(benchmark::State& state, CaptureReader reader) {
    std::size_t frames = 0, bytes = 0;
    for (;;) {
        auto next = reader.next_frame();
        if (!next) {
            state.SkipWithError(next.error().to_string().c_str());
            return;
        }
        if (!*next) break;
        ++frames;
        bytes += (*next)->bytes.size();
        benchmark::DoNotOptimize((*next)->time_ns);
        benchmark::DoNotOptimize((*next)->bytes.data());
    }
    // Catches a reader that stops early without reporting an error.
    if (frames != kFrames) state.SkipWithError("wrong frame count");
    benchmark::DoNotOptimize(bytes);
}

// The reader only borrows `bytes`, which is a function-local static that outlives it. A new reader
// per iteration means each iteration reads all frames: 3 iterations report 3,000,000 items.
void read_from_memory(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    for (auto _ : state) {
        auto reader = CaptureReader::from_borrowed_bytes(kMinCapacity, bytes);
        if (!reader) return state.SkipWithError(reader.error().to_string().c_str());
        drain_reader(state, std::move(*reader));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_CaptureReaderPcapMemory(benchmark::State& state) {
    read_from_memory(state, pcap_bytes());
}

void BM_CaptureReaderPcapngMemory(benchmark::State& state) {
    read_from_memory(state, pcapng_bytes());
}

// The file is reopened every iteration. Its contents are pcap_bytes(), so that size is the byte
// count.
void BM_CaptureReaderPcapFile(benchmark::State& state) {
    const auto& path = pcap_file();
    for (auto _ : state) {
        auto source = FileByteSource::open(path);
        if (!source) return state.SkipWithError(source.error().to_string().c_str());
        auto reader = CaptureReader::open(kMinCapacity, std::move(*source));
        if (!reader) return state.SkipWithError(reader.error().to_string().c_str());
        drain_reader(state, std::move(*reader));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pcap_bytes().size()));
}

void drain_pcap(benchmark::State& state, pcap_t* p) {
    std::size_t frames = 0, bytes = 0;
    pcap_pkthdr* hdr;
    const u_char* data;
    int rc;
    // pcap_next_ex returns 1 per packet and PCAP_ERROR_BREAK at the end of a savefile. Any other
    // code is reported with pcap_geterr.
    while ((rc = pcap_next_ex(p, &hdr, &data)) == 1) {
        ++frames;
        bytes += hdr->caplen;
        benchmark::DoNotOptimize(hdr->ts);
        benchmark::DoNotOptimize(data);
    }
    if (rc != PCAP_ERROR_BREAK) state.SkipWithError(pcap_geterr(p));
    if (frames != kFrames) state.SkipWithError("wrong frame count");
    benchmark::DoNotOptimize(bytes);
}

void BM_LibpcapNextExMemory(benchmark::State& state) {
    // fmemopen takes a non-const buffer pointer. The "rb" stream only reads it.
    auto& bytes = const_cast<std::vector<std::uint8_t>&>(pcap_bytes());
    char err[PCAP_ERRBUF_SIZE];
    for (auto _ : state) {
        FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
        pcap_t* p = pcap_fopen_offline(f, err);  // takes over the FILE
        if (!p) return state.SkipWithError(err);
        drain_pcap(state, p);
        pcap_close(p);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_LibpcapNextExFile(benchmark::State& state) {
    const auto& path = pcap_file();
    char err[PCAP_ERRBUF_SIZE];
    for (auto _ : state) {
        pcap_t* p = pcap_open_offline(path.c_str(), err);
        if (!p) return state.SkipWithError(err);
        drain_pcap(state, p);
        pcap_close(p);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pcap_bytes().size()));
}

// Each reader's memory benchmark is listed next to the libpcap one over the same bytes.
BENCHMARK(BM_CaptureReaderPcapMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpcapNextExMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureReaderPcapngMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureReaderPcapFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpcapNextExFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
