// An SDK function table whose slots accept everything at once and keep
// nothing, and an in-memory pcap of the traffic mix: what the benchmarks of
// the extension's decode road feed DecoderCore with, so that only our own
// work is measured.
#pragma once

#include <cstdint>
#include <vector>

#include "frame_mix.hpp"
#include "sdk_sink/sdk_abi.hpp"

namespace tavro::bench {

inline int g_sdk_handle = 0;
// Batches fold one byte in here, so that the compiler keeps their writing.
inline std::uint64_t g_sdk_sink = 0;

extern "C" {
inline std::int32_t discard_src(void*, void** out) {
    return *out = &g_sdk_handle, 0;
}
inline void discard_release(void*) {}
inline std::int32_t discard_event(void*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                                  std::size_t, void** out) {
    return *out = &g_sdk_handle, 0;
}
inline std::int32_t discard_field(void*, const std::uint8_t*, std::size_t, std::uint32_t* id) {
    static std::uint32_t next = 0;
    return *id = next++, 0;
}
inline std::int32_t discard_table(void*, const std::uint8_t*, std::size_t, const std::uint64_t*,
                                  std::size_t, const std::uint8_t*, const std::uint32_t*) {
    return 0;
}
inline std::int32_t discard_row(void*, std::int64_t, const sdk_sink::StackCell* cells,
                                std::size_t count) {
    if (count != 0) g_sdk_sink += cells[0].field_id;
    return 0;
}
inline void discard_no_error(const std::uint8_t**, std::size_t*) {}
inline std::int32_t discard_flush(void*) {
    return 0;
}
inline std::int32_t discard_batch(void*, const std::uint8_t* ipc, std::size_t len) {
    g_sdk_sink += ipc[len - 1];
    return 0;
}
}

// The one table; `use_batches` chooses whether it has the batch slot.
inline sdk_sink::SdkAbiTable& discarding_table() {
    static sdk_sink::SdkAbiTable table = [] {
        sdk_sink::SdkAbiTable t{};
        t.abi_version = 1;
        t.src_handle_from_py = discard_src;
        t.src_release = discard_release;
        t.evt_add_event = discard_event;
        t.evt_release = discard_release;
        t.evt_resolve_field = discard_field;
        t.evt_add_value_table = discard_table;
        t.evt_log_at = discard_row;
        t.last_error = discard_no_error;
        t.evt_flush = discard_flush;
        t.evt_log_batch = discard_batch;
        return t;
    }();
    return table;
}

inline void use_batches(bool batches) {
    discarding_table().evt_log_batch = batches ? discard_batch : nullptr;
}

// For SdkAbiSink::acquire_source.
inline sdk_sink::AbiResult<const sdk_sink::SdkAbiTable*> locate_discarding_table() {
    return &discarding_table();
}

// A little-endian microsecond pcap of `packets` frames of the traffic mix.
inline std::vector<std::uint8_t> mix_pcap(std::size_t packets) {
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
    const auto mix = traffic_mix();
    for (std::uint32_t n = 0; n < packets; ++n) {
        const auto& f = mix[n % mix.size()];
        le32(1'700'000'000 + n / 1'000'000);
        le32(n % 1'000'000);
        le32(static_cast<std::uint32_t>(f.size()));
        le32(static_cast<std::uint32_t>(f.size()));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

}  // namespace tavro::bench
