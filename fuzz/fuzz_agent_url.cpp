// Agent URLs come from the environment: parsing any text must neither crash
// nor yield a target outside the forms we build; redaction must take any
// text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trace_grpc/agent_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view url(reinterpret_cast<const char*>(data), size);
    auto endpoint = tavro::trace_grpc::parse_agent_url(url);
    if (endpoint) {
        std::string target = endpoint->grpc_target();
        std::string_view t = target;
        if (!t.starts_with("ipv4:") && !t.starts_with("ipv6:[") && !t.starts_with("dns:///")) {
            std::abort();
        }
        if (endpoint->host.empty()) std::abort();
    }
    // The user part and the query or fragment each become "***".
    std::string redacted = tavro::trace_grpc::redact_agent_url(url);
    if (redacted.size() > url.size() + 6) std::abort();
    return 0;
}
