/*
 * Formats a PublishStatus's three counts and its quoted last_error as one line of log text.
 */
#include "trace_grpc/publish_status_text.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace tavro::trace_grpc {

std::string debug_string(const pb::PublishStatus& status) {
    return fmt::format(
        "PublishStatus {{ total_messages: {}, successful_messages: {}, failed_messages: {}, "
        "last_error: {} }}",
        status.total_messages(), status.successful_messages(), status.failed_messages(),
        quoted_debug(status.last_error()));
}

}  // namespace tavro::trace_grpc
