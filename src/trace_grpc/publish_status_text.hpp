#pragma once
// The debug form of the agent's PublishStatus, as logs show it.

#include <string>

#include "trace_grpc/trace_message.hpp"

namespace tavro::trace_grpc {

// "PublishStatus { total_messages: 3, successful_messages: 3,
// failed_messages: 0, last_error: \"\" }".
std::string debug_string(const pb::PublishStatus& status);

}  // namespace tavro::trace_grpc
