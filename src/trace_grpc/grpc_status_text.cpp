/*
 * Gives a gRPC status its display form. status_code_name maps the code's numeric value to its name
 * through a fixed table, and status_text joins that name with the agent's message, escaped as
 * debug text so that whatever the agent wrote stays on one line.
 */
#include "trace_grpc/grpc_status_text.hpp"

#include <fmt/format.h>

#include <array>

#include "base/escape.hpp"

namespace tavro::trace_grpc {

std::string_view status_code_name(grpc::StatusCode code) {
    // The names stand in the order of grpc::StatusCode's values 0 to 16, so the value itself is
    // the index; moving an entry would mislabel every code after it.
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
    // A value past the table, or a negative one that the cast turns into a huge index, yields
    // "UNKNOWN_CODE" instead of reading outside the array.
    return index < kNames.size() ? kNames[index] : std::string_view("UNKNOWN_CODE");
}

std::string status_text(const grpc::Status& status) {
    const std::string_view name = status_code_name(status.error_code());
    // Example: UNAVAILABLE with an empty message gives just "UNAVAILABLE", with no trailing colon.
    if (status.error_message().empty()) return std::string(name);
    // The agent writes the message: escaped, so that a line feed, a forged
    // log line or a terminal escape in it stays one harmless line. Without
    // the quotes, a plain message reads as it was sent.
    std::string text = fmt::format("{}: ", name);
    // Appended after "NAME: ", so "connection refused" reads "UNAVAILABLE: connection refused",
    // while control bytes in the message come out escaped.
    append_escaped(text, status.error_message(), kDebugEscapes);
    return text;
}

}  // namespace tavro::trace_grpc
