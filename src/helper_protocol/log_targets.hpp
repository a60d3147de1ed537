#pragma once
// The variable of the log directives and every target the system logs
// under. The helper inherits the extension's environment, so both read the
// same directives, and each checks them against the targets of both: a
// directive for the other process is no mistake.

#include <array>
#include <string_view>

namespace tavro::helper_protocol {

inline constexpr const char* kLogEnv = "TAVRO_PACKET_LOG";

inline constexpr std::array<std::string_view, 14> kLogTargets{
    // The helper's.
    "tavro_packet_helper",
    "tavro_packet_helper::capture",
    "tavro_packet_helper::output",
    "tavro_packet_helper::run",
    "tavro_trace::namespace",
    "tavro_trace::router",
    "tavro_trace::source",
    "tavro_trace_grpc::publish::call",
    "tavro_trace_grpc::publish::client",
    // gRPC's own log, forwarded by the helper.
    "grpc",
    // Both sides decode.
    "tavro_packet_decode::codec",
    // The extension's.
    "tavro_packet",
    "tavro_packet::supervisor",
    "tavro_packet::sdk_abi_sink",
};

}  // namespace tavro::helper_protocol
