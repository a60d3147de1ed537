#pragma once
// The publish defaults and the agent's message limit, shared by the channel,
// the client's configuration and each stream's settings.

#include <chrono>
#include <cstddef>

namespace tavro::trace_grpc {

// Largest request and response message, each way: 100 MiB.
inline constexpr int kMaxAgentMessageBytes = 104857600;

inline constexpr std::size_t kDefaultMaxMessagesPerRequest = 1000;
// A request also leaves once it holds this many bytes (a single larger
// message still goes, alone). At a high packet rate 100 ms of batches make
// a request of several MiB, held twice over while it is written; smaller
// requests keep the helper's memory flat and its rows sooner at the agent.
inline constexpr std::size_t kRequestSendBytes = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds kDefaultFlushPeriod{100};
// How long the agent may take nothing (no write completes, no reply
// acknowledges more) while a request waits on it before the stream WARNs of
// the stall. Well above a busy agent's pauses, well below the keep-alive's
// 35 s to a dead connection, which a hung agent process never trips.
inline constexpr std::chrono::seconds kAgentStallBound{10};

}  // namespace tavro::trace_grpc
