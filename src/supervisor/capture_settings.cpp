/*
 * Checks PacketCapture's arguments and converts them into helper settings, returning each failure
 * as the full ValueError text. The numeric checks stand apart from the rest. The agent exclusion
 * comes either from explicit addresses plus a port, or from the agent URL through
 * agent_exclusion_from_url and derive. The URL is parsed and its host turned into addresses from
 * an IP literal, the localhost name or an injectable resolver. The URL itself comes from the
 * environment or the loopback default, and plain_decimal formats seconds for messages without an
 * exponent.
 */
#include "supervisor/capture_settings.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/agent_url_rules.hpp"
#include "base/duration_text.hpp"
#include "base/unicode_class.hpp"
#include "base/url_redaction.hpp"
#include "base/utf8.hpp"

namespace tavro::supervisor {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// Called only for an interval with secs 0 and nanos below 1e6, so the product stays far inside
// int64.
std::chrono::nanoseconds clamp_nanos(const StatsInterval& i) {
    // Only intervals below 1 ms are written out, so this never saturates.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(i.secs * kNanosPerSecond + i.nanos));
}

// The default port written in settings and messages must equal the one the URL rules fill in when
// a URL gives none.
static_assert(kDefaultAgentPort == kAgentUrlDefaultPort);

dissect::IpAddress loopback_for(const dissect::IpAddress& unspecified) {
    if (unspecified.is_v4()) return *dissect::IpAddress::parse("127.0.0.1");
    return *dissect::IpAddress::parse("::1");
}

// Order matters here: an IP literal is used as is, a localhost name gets both loopbacks without a
// lookup, and only other names go to the resolver.
Result<decode::AgentFilter> derive(std::string_view url, HostResolver resolve) {
    TAVRO_ASSIGN_OR_RETURN(const AgentUrlParts hp, agent_url_parts(url));
    std::vector<dissect::IpAddress> addrs;
    if (auto literal = dissect::IpAddress::parse(hp.host)) {
        addrs.push_back(*literal);
    } else if (is_localhost_name(hp.host)) {
        // Every address the helper may dial: it dials only the exclusion's.
        addrs = {*dissect::IpAddress::parse("127.0.0.1"), *dissect::IpAddress::parse("::1")};
    } else {
        TAVRO_ASSIGN_OR_RETURN(addrs, resolve(hp.host));
    }
    for (auto& a : addrs) {
        if (a.is_unspecified()) a = loopback_for(a);
    }
    auto filter = decode::AgentFilter::from_addrs(addrs, hp.port);
    if (!filter) return failf("host {}: {}", hp.host, filter.error().message());
    // The cap is checked on the built filter's address list, so a resolver that returns many
    // records fails here rather than in the helper.
    if (filter->addrs().size() > kMaxDerivedAgentAddrs) {
        return failf("host {} resolved to {} addresses, past the {} a compiled filter holds",
                     hp.host, filter->addrs().size(), kMaxDerivedAgentAddrs);
    }
    return std::move(*filter);
}

}  // namespace

Result<StatsInterval> stats_interval_from_seconds(double seconds) {
    // This rejects NaN, infinities, zero and negatives. The second test is written as a negation
    // so that NaN fails it too.
    if (!std::isfinite(seconds) || !(seconds > 0.0)) {
        return fail("stats_interval must be a positive finite number of seconds");
    }
    // Values of 2^64 or more cannot be converted into uint64 secs, so they are refused before the
    // cast.
    if (seconds >= 0x1p64) return fail("stats_interval is out of range");
    const double whole = std::floor(seconds);
    // The fraction of a double is exact; scaling it in long double leaves
    // the rounding to one nearbyint, ties to even.
    const long double nanos = std::nearbyint(static_cast<long double>(seconds - whole) * 1e9L);
    StatsInterval out{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
    if (out.nanos >= kNanosPerSecond) {
        out.nanos -= kNanosPerSecond;
        if (out.secs == UINT64_MAX) return fail("stats_interval is out of range");
        ++out.secs;
    }
    // Example: 0.0005 gives secs 0 and nanos 500000, which is under 1 ms and is refused with both
    // values spelled out.
    if (out.secs == 0 && out.nanos < 1'000'000) {
        return failf("stats_interval {} rounds to {}, below the {} the capture helper accepts",
                     plain_decimal(seconds), duration_text(clamp_nanos(out)),
                     duration_text(std::chrono::milliseconds(1)));
    }
    return out;
}

Status check_buffer_bytes(std::uint64_t buffer_bytes) {
    // The bound is inclusive: exactly 67108864 bytes passes.
    if (buffer_bytes <= kMaxBufferBytes) return {};
    return failf(
        "buffer_bytes {} exceeds the {}-byte maximum the capture helper accepts; it sizes both "
        "libpcap's buffer and the read buffer the helper allocates up front",
        buffer_bytes, kMaxBufferBytes);
}

Result<std::optional<std::uint32_t>> stored_frame_cap(std::optional<std::int64_t> bytes) {
    // An absent value stays absent, meaning no cap. Zero and negative values fail. A value such as
    // 5000000000 is clamped to 4294967295.
    if (!bytes) return std::optional<std::uint32_t>{};
    if (*bytes <= 0) {
        return fail(
            "stored_frame_bytes must be a positive number of bytes, or None to store every "
            "captured byte");
    }
    return std::optional<std::uint32_t>(
        static_cast<std::uint32_t>(std::min<std::int64_t>(*bytes, UINT32_MAX)));
}

bool is_blank(std::string_view text) {
    while (!text.empty()) {
        const Utf8Char c = decode_utf8_front(text);
        // Text is decoded one code point at a time. An invalid UTF-8 sequence counts as non-blank.
        // Empty text returns true.
        if (!c.valid || !is_unicode_white_space(c.code_point)) return false;
        text.remove_prefix(c.length);
    }
    return true;
}

std::optional<std::string> non_blank_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    // Invalid UTF-8 and blank values both read as unset, so agent_url_from_env moves on to the
    // next variable.
    if (!is_valid_utf8(text) || is_blank(text)) return std::nullopt;
    return text;
}

std::string agent_url_from_env() {
    // A blank TAVRO_AGENT_URL does not hide TAVRO_TRACE_FORWARD_URL. If both are unusable, the
    // localhost default is used.
    if (auto url = non_blank_env("TAVRO_AGENT_URL")) return *url;
    if (auto url = non_blank_env("TAVRO_TRACE_FORWARD_URL")) return *url;
    return std::string(kDefaultAgentUrl);
}

Status check_agent_url(std::string_view url) {
    auto problem = agent_url_parts(url);
    if (problem) return {};
    // The URL's user part is redacted before it goes into the message, because the text is shown
    // to the user.
    return failf(
        "agent_url {} is not a URL the capture helper can stream to: {}. It takes "
        "http://host[:port], https://host[:port], grpc://host[:port] or a bare host[:port], the "
        "port 2300 when none is given",
        redact_url_user(url), problem.error().message());
}

Result<std::optional<decode::AgentFilter>> explicit_agent_exclusion(
    const std::optional<std::vector<std::string>>& addrs, std::optional<std::uint16_t> port) {
    constexpr std::string_view kTogether =
        "pass exclude_agent_addrs and exclude_agent_port together, or neither; "
        "exclude_agent_addrs=[] excludes nothing";
    // Cases: neither argument gives no filter. A port alone fails. An empty list alone gives no
    // filter. A non-empty list alone fails. Both arguments build a filter.
    if (!addrs && !port) return std::optional<decode::AgentFilter>{};
    if (!addrs) return fail(std::string(kTogether));
    if (!port) {
        if (addrs->empty()) return std::optional<decode::AgentFilter>{};
        return fail(std::string(kTogether));
    }
    std::vector<dissect::IpAddress> parsed;
    parsed.reserve(addrs->size());
    for (const auto& text : *addrs) {
        auto ip = dissect::IpAddress::parse(text);
        // The first entry that is not an IP address stops parsing, and only that entry is named.
        if (!ip) return failf("exclude_agent_addrs: {} is not an IP address", text);
        parsed.push_back(*ip);
    }
    auto filter = decode::AgentFilter::from_addrs(parsed, *port);
    if (!filter) {
        return failf("exclude_agent_addrs/exclude_agent_port: {}", filter.error().message());
    }
    return std::optional<decode::AgentFilter>(std::move(*filter));
}

Result<std::vector<dissect::IpAddress>> resolve_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // SOCK_STREAM limits the results to one entry per address instead of one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        return failf("host {} did not resolve ({})", host, gai_strerror(rc));
    }
    std::vector<dissect::IpAddress> out;
    // Results keep the resolver's order. Families other than IPv4 and IPv6 are skipped, so the
    // list can come back empty.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            std::array<std::uint8_t, 4> octets{};
            std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr,
                        4);
            out.push_back(dissect::IpAddress::v4(octets));
        } else if (a->ai_family == AF_INET6) {
            std::array<std::uint8_t, 16> octets{};
            std::memcpy(octets.data(),
                        &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
            out.push_back(dissect::IpAddress::v6(octets));
        }
    }
    // Every address has been copied out before the list is freed. On a lookup failure there is no
    // list to free.
    freeaddrinfo(found);
    return out;
}

Result<decode::AgentFilter> agent_exclusion_from_url(std::string_view url, HostResolver resolve) {
    // A successful derivation passes through unchanged. Only an error is wrapped in the full
    // explanation and the remedy.
    auto filter = derive(url, resolve);
    if (filter) return filter;
    return failf(
        "cannot derive the agent self-traffic exclusion from agent_url {}: {}. Left unfiltered, "
        "this capture would record the telemetry it is producing and each recorded packet would "
        "produce more. Name the agent endpoint yourself with exclude_agent_addrs=[...] plus "
        "exclude_agent_port=..., or pass exclude_agent_addrs=[] to capture the agent's own "
        "traffic too.",
        redact_url_user(url), filter.error().message());
}

std::string plain_decimal(double value) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    // If to_chars fails, this becomes the empty string and the function returns it, since it holds
    // no 'e'.
    std::string shortest(buf, ec == std::errc() ? end : buf);
    const std::size_t e = shortest.find('e');
    if (e == std::string::npos) return shortest;
    // Shift the decimal point of the shortest digits by the exponent.
    const bool negative = shortest.front() == '-';
    std::string mantissa = shortest.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    int exponent = std::atoi(shortest.c_str() + e + 1);
    int point = 1;
    if (const std::size_t dot = mantissa.find('.'); dot != std::string::npos) {
        point = static_cast<int>(dot);
        mantissa.erase(dot, 1);
    }
    // Example: "1e-05" has mantissa "1" and point 1, plus exponent -5 gives -4, which is written
    // as "0.00001".
    point += exponent;
    std::string out = negative ? "-" : "";
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + mantissa;
    } else if (static_cast<std::size_t>(point) >= mantissa.size()) {
        // Example: "1.5e+20" has mantissa "15" and point 21, so it is padded with 19 zeros.
        out += mantissa + std::string(static_cast<std::size_t>(point) - mantissa.size(), '0');
    } else {
        // Example: mantissa "12345" with point 3 is written as "123.45".
        out += mantissa.substr(0, static_cast<std::size_t>(point)) + "." +
               mantissa.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace tavro::supervisor
