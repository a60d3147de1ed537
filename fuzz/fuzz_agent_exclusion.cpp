// The agent URL a capture derives its self-traffic exclusion from comes from
// an argument or the environment: any text must give a filter of at most
// eight addresses or an error, and the error never shows a user part.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "supervisor/capture_settings.hpp"

namespace {

// No name lookups while fuzzing: every name fails to resolve.
tavro::Result<std::vector<tavro::dissect::IpAddress>> no_resolver(const std::string& host) {
    return tavro::failf("host {} did not resolve (fuzzing)", host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view url(reinterpret_cast<const char*>(data), size);
    auto filter = tavro::supervisor::agent_exclusion_from_url(url, &no_resolver);
    if (filter) {
        if (filter->addrs().empty() || filter->addrs().size() > 8) std::abort();
        return 0;
    }
    const std::size_t sep = url.find("://");
    const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    const std::size_t at = url.rfind('@');
    if (at != std::string_view::npos && at >= start &&
        filter.error().to_string().find("***") == std::string::npos) {
        std::abort();
    }
    return 0;
}
