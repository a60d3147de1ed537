#pragma once
// The display form of a gRPC status in errors and logs.

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace tavro::trace_grpc {

// "UNAVAILABLE", "DEADLINE_EXCEEDED" ...; "UNKNOWN_CODE" past the table.
std::string_view status_code_name(grpc::StatusCode code);

// "UNAVAILABLE: connection refused", or the code alone without a message.
// The message is escaped as debug text (kDebugEscapes), without quotes.
std::string status_text(const grpc::Status& status);

}  // namespace tavro::trace_grpc
