// Where convert_file's time goes, layer by layer, in one run: the same
// capture read by libpcap's own loop, by our reader, then with dissection,
// then into the packet columns (Arrow's builders, for reference, and the
// trace column writer the SDK sink uses), then with the IPC
// stream written, and finally the whole road through DecoderCore into an
// SDK table that discards every batch. Rounds are interleaved and the best
// of them is reported, as ns per packet.
//
// Usage: convert_stages_bench [CAPTURE] [--rounds N] [--packets N] [--only TEXT]
// Without CAPTURE, a pcap of the traffic mix (1M packets) is made in memory.
// Pin it to one core (taskset -c N) for figures worth comparing.

#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/cpp/native/builder_packet_batch.hpp"
#include "allocation_counter.hpp"
#include "decode/packet_schema.hpp"
#include "discarding_sdk.hpp"
#include "dissect/dissect.hpp"
#include "frame_mix.hpp"
#include "native/decoder_core.hpp"
#include "sdk_sink/packet_batch.hpp"
#include "trace/byte_buffer_stream.hpp"

namespace {

using namespace tavro;
using namespace tavro::native;
using Clock = std::chrono::steady_clock;

using bench::g_sdk_sink;
using bench::mix_pcap;

// The same cap is used by stored_of and by the decoder options. The column stages and the convert
// stage therefore store equal prefixes.
constexpr std::uint32_t kStoredFrameBytes = 256;

// Runs `f` over every frame of the capture; returns the packets.
template <typename F>
std::uint64_t each_frame(const std::vector<std::uint8_t>& pcap, F&& f) {
    // Any error from next_frame ends the loop like the end of the capture, so the count can come
    // up short. `n` is 1-based: the first frame gets 1.
    auto reader = capture_file::CaptureReader::from_borrowed_bytes(kReaderCapacity, pcap);
    if (!reader) std::abort();
    std::uint64_t n = 0;
    for (;;) {
        auto next = reader->next_frame();
        if (!next || !*next) break;
        const capture_file::ReaderFrame& rf = **next;
        ++n;
        f(n, rf);
    }
    return n;
}

// Fills the caller's `frame` and dissects it. A frame without a timestamp gets time 0.
dissect::DissectedPacket dissected(std::uint64_t n, const capture_file::ReaderFrame& rf,
                                   dissect::CapturedFrame& frame) {
    frame =
        dissect::CapturedFrame{rf.bytes, rf.time_ns.value_or(0), rf.interface_name, rf.orig_len};
    dissect::DissectedPacket p = dissect::dissect(rf.link, frame);
    p.frame_no = n;
    return p;
}

// A 60-byte frame is kept whole; a 1514-byte frame keeps its first 256 bytes.
decode::StoredFrame stored_of(const capture_file::ReaderFrame& rf) {
    return rf.bytes.first(std::min<std::size_t>(rf.bytes.size(), kStoredFrameBytes));
}

// best_ns starts huge so the first round always replaces it. allocs_per_packet is overwritten each
// round and so reports the last round, not the best.
struct Stage {
    const char* name;
    std::function<std::uint64_t()> run;
    double best_ns = 1e300;
    double allocs_per_packet = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    int rounds = 5;
    std::size_t packets = 1'000'000;
    std::string only;  // run only the stages whose name holds this (for a profiler)
    // A flag without a following value, or any unrecognised argument, is taken as the capture
    // path; the last such argument wins. --packets only sizes the synthetic capture.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--packets" && i + 1 < argc) {
            packets = static_cast<std::size_t>(std::atoll(argv[++i]));
        } else {
            path = a;
        }
    }
    std::vector<std::uint8_t> pcap;
    if (path.empty()) {
        pcap = mix_pcap(packets);
    } else {
        // The whole file is read into memory before timing, so disk reads are never timed.
        std::ifstream in(path, std::ios::binary);
        pcap.assign(std::istreambuf_iterator<char>(in), {});
    }

    // One batch schema feeds both the Arrow builders and the column writer, so the two produce the
    // same columns.
    const auto batch_schema = sdk_sink::packet_batch_schema(*decode::build_packet_schema());
    test_support::BuilderPacketBatch builders(batch_schema);
    sdk_sink::PacketBatch columns(batch_schema);
    trace::ByteBuffer builder_out;
    trace::ByteBuffer writer_out;

    decode::DecoderOptions options{"bench", kStoredFrameBytes, true};
    // The sink sits on the discarding table, whose slots only fold a byte into g_sdk_sink.
    auto sink =
        sdk_sink::SdkAbiSink::acquire_source(bench::locate_discarding_table, &bench::g_sdk_handle);
    DecoderCore core(SdkPacketDecoder(options, std::move(sink.value())), std::nullopt);

    std::vector<Stage> stages;
    // Baseline stage. The last byte of each packet is folded into g_sdk_sink so the read cannot be
    // optimised away.
    stages.push_back({"libpcap loop", [&] {
                          char err[PCAP_ERRBUF_SIZE];
                          FILE* f = fmemopen(pcap.data(), pcap.size(), "rb");
                          pcap_t* p = pcap_fopen_offline(f, err);
                          if (p == nullptr) std::abort();
                          pcap_pkthdr* h;
                          const unsigned char* data;
                          std::uint64_t n = 0;
                          while (pcap_next_ex(p, &h, &data) == 1) {
                              g_sdk_sink += data[h->caplen - 1];
                              ++n;
                          }
                          pcap_close(p);
                          return n;
                      }});
    stages.push_back({"our reader", [&] {
                          return each_frame(pcap,
                                            [](std::uint64_t, const capture_file::ReaderFrame& rf) {
                                                g_sdk_sink += rf.bytes.back();
                                            });
                      }});
    // Folding cap_len keeps the dissection result live.
    stages.push_back({"+ dissect", [&] {
                          return each_frame(
                              pcap, [](std::uint64_t n, const capture_file::ReaderFrame& rf) {
                                  dissect::CapturedFrame frame;
                                  g_sdk_sink += dissected(n, rf, frame).cap_len;
                              });
                      }});
    // `builders` is shared with the next stage and kept across rounds. Rows short of a full batch
    // stay pending and count toward a later batch.
    stages.push_back(
        {"+ columns: Arrow builders (append, finish)", [&] {
             return each_frame(pcap, [&](std::uint64_t n, const capture_file::ReaderFrame& rf) {
                 dissect::CapturedFrame frame;
                 builders.append_packet(frame.time_ns, dissected(n, rf, frame), stored_of(rf));
                 if (builders.pending() == sdk_sink::PacketBatch::kRows) {
                     g_sdk_sink += builders.take_batch().value()->num_rows();
                 }
             });
         }});
    stages.push_back(
        {"+ columns and IPC write: Arrow builders", [&] {
             return each_frame(pcap, [&](std::uint64_t n, const capture_file::ReaderFrame& rf) {
                 dissect::CapturedFrame frame;
                 builders.append_packet(frame.time_ns, dissected(n, rf, frame), stored_of(rf));
                 if (builders.pending() == sdk_sink::PacketBatch::kRows) {
                     auto batch = builders.take_batch().value();
                     // Cleared per batch, so the size folded in is that batch's IPC stream alone.
                     builder_out.clear();
                     trace::ByteBufferOutputStream out(builder_out);
                     if (!trace::write_record_batch(*batch, out)) std::abort();
                     g_sdk_sink += builder_out.size();
                 }
             });
         }});
    stages.push_back(
        {"+ columns: column writer (append)", [&] {
             return each_frame(pcap, [&](std::uint64_t n, const capture_file::ReaderFrame& rf) {
                 dissect::CapturedFrame frame;
                 // A failed append aborts the run, since the timing would be meaningless.
                 if (!columns.append_packet(frame.time_ns, dissected(n, rf, frame), stored_of(rf)))
                     std::abort();
                 if (columns.pending() == sdk_sink::PacketBatch::kRows) {
                     // Dropped unwritten: the write is the next stage.
                     columns.drop_pending();
                 }
             });
         }});
    stages.push_back(
        {"+ columns and IPC write: column writer", [&] {
             return each_frame(pcap, [&](std::uint64_t n, const capture_file::ReaderFrame& rf) {
                 dissect::CapturedFrame frame;
                 if (!columns.append_packet(frame.time_ns, dissected(n, rf, frame), stored_of(rf)))
                     std::abort();
                 if (columns.pending() == sdk_sink::PacketBatch::kRows) {
                     writer_out.clear();
                     if (!columns.write_pending(writer_out)) std::abort();
                     g_sdk_sink += writer_out.size();
                 }
             });
         }});
    // A fresh reader each round over the same bytes. The count of packets decoded is this stage's
    // packet count.
    stages.push_back({"convert: DecoderCore into the SDK", [&] {
                          auto reader = capture_file::CaptureReader::from_borrowed_bytes(
                              kReaderCapacity, pcap);
                          auto count = core.decode_container(*reader, false, [] { return false; });
                          if (!count) std::abort();
                          return count->packets;
                      }});

    // Substring match on stage names: "--only IPC" keeps the two IPC write stages.
    if (!only.empty()) {
        std::erase_if(stages, [&](const Stage& s) {
            return std::string(s.name).find(only) == std::string::npos;
        });
    }
    std::uint64_t n = 0;
    // Each round runs every stage once in order, so slow phases of the machine hit all stages
    // alike. `n` ends up as the last stage's packet count, which is printed.
    for (int r = 0; r < rounds; ++r) {
        for (Stage& s : stages) {
            const std::uint64_t before = bench::allocations();
            const auto t0 = Clock::now();
            n = s.run();
            // 45 ms over 1,000,000 packets gives 45 ns per packet.
            const double ns =
                static_cast<double>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0)
                        .count()) /
                static_cast<double>(n);
            s.best_ns = std::min(s.best_ns, ns);
            s.allocs_per_packet =
                static_cast<double>(bench::allocations() - before) / static_cast<double>(n);
        }
    }
    std::printf("%llu packets, best of %d interleaved rounds\n", static_cast<unsigned long long>(n),
                rounds);
    std::printf("%-46s %10s %12s %14s\n", "stage", "ns/packet", "Mpackets/s", "allocs/packet");
    for (const Stage& s : stages) {
        // 1e3 / ns gives millions of packets per second: 45 ns is 22.2 Mpackets/s.
        std::printf("%-46s %10.1f %12.3f %14.4f\n", s.name, s.best_ns, 1e3 / s.best_ns,
                    s.allocs_per_packet);
    }
    // Only with every stage present are stages[0] and back() the libpcap and convert stages. For
    // example, 120 ns against 40 ns prints 3.00x.
    if (only.empty()) {
        const double convert = stages.back().best_ns;
        std::printf("convert / libpcap loop: %.2fx (goal <= 3x)\n", convert / stages[0].best_ns);
    }
    // Reading g_sdk_sink keeps every fold observable. The exit status is 1 only when the sum
    // equals 42.
    return g_sdk_sink == 42 ? 1 : 0;
}
