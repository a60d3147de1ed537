#include "trace_grpc/grpc_status_text.hpp"

#include <fmt/format.h>

#include <array>

namespace tavro::trace_grpc {

std::string_view status_code_name(grpc::StatusCode code) {
    static constexpr std::array<std::string_view, 17> kNames = {"OK",
                                                                "CANCELLED",
                                                                "UNKNOWN",
                                                                "INVALID_ARGUMENT",
                                                                "DEADLINE_EXCEEDED",
                                                                "NOT_FOUND",
                                                                "ALREADY_EXISTS",
                                                                "PERMISSION_DENIED",
                                                                "RESOURCE_EXHAUSTED",
                                                                "FAILED_PRECONDITION",
                                                                "ABORTED",
                                                                "OUT_OF_RANGE",
                                                                "UNIMPLEMENTED",
                                                                "INTERNAL",
                                                                "UNAVAILABLE",
                                                                "DATA_LOSS",
                                                                "UNAUTHENTICATED"};
    const auto index = static_cast<std::size_t>(code);
    return index < kNames.size() ? kNames[index] : std::string_view("UNKNOWN_CODE");
}

std::string status_text(const grpc::Status& status) {
    const std::string_view name = status_code_name(status.error_code());
    if (status.error_message().empty()) return std::string(name);
    return fmt::format("{}: {}", name, status.error_message());
}

}  // namespace tavro::trace_grpc
