#pragma once
// The log target of the SDK sink and its batch road.

#include <string_view>

namespace tavro::sdk_sink {

inline constexpr std::string_view kSdkAbiSinkLogTarget = "tavro_packet::sdk_abi_sink";

}  // namespace tavro::sdk_sink
