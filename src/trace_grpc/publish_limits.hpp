#pragma once
// The publish defaults and the agent's message limit, shared by the channel,
// the client's configuration and each stream's settings.

#include <chrono>
#include <cstddef>

namespace tavro::trace_grpc {

// Largest request and response message, each way: 100 MiB.
inline constexpr int kMaxAgentMessageBytes = 104857600;

inline constexpr std::size_t kDefaultMaxMessagesPerRequest = 1000;
inline constexpr std::chrono::milliseconds kDefaultFlushPeriod{100};

}  // namespace tavro::trace_grpc
