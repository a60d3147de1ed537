#include "supervisor/capture_settings.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/duration_text.hpp"
#include "base/unicode_class.hpp"
#include "base/url_redaction.hpp"
#include "base/utf8.hpp"

namespace tavro::supervisor {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

std::chrono::nanoseconds clamp_nanos(const StatsInterval& i) {
    // Only intervals below 1 ms are written out, so this never saturates.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(i.secs * kNanosPerSecond + i.nanos));
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The schemes of gRPC's own target syntax, which the helper refuses in
// place of a URL ("unix:/run/agent.sock" is no host "unix").
constexpr std::array<std::string_view, 14> kTargetSchemes = {
    "dns",  "ipv4",       "ipv6", "unix",     "unix-abstract", "vsock", "xds",
    "fake", "google-c2p", "c2p",  "sockaddr", "http",          "https", "grpc"};

bool is_scheme_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    });
}

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.')
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    });
}

bool parses_as(int family, const std::string& host) {
    std::array<unsigned char, 16> out{};
    return ::inet_pton(family, host.c_str(), out.data()) == 1;
}

// Why the helper would refuse `url`, or nothing.
Status agent_url_problem(std::string_view url) {
    std::string_view rest = url;
    if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
        const std::string_view scheme = url.substr(0, sep);
        if (!iequals(scheme, "http") && !iequals(scheme, "https") && !iequals(scheme, "grpc")) {
            if (is_scheme_token(scheme))
                return failf("the scheme '{}' is not http, https or grpc", scheme);
            return fail("the scheme is not http, https or grpc");
        }
        rest = url.substr(sep + 3);
    } else if (const std::size_t colon = url.find(':'); colon != std::string_view::npos) {
        const std::string_view prefix = url.substr(0, colon);
        if (std::any_of(kTargetSchemes.begin(), kTargetSchemes.end(),
                        [&](std::string_view t) { return iequals(t, prefix); })) {
            return failf("'{}:' is gRPC target syntax, not a URL", prefix);
        }
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::optional<std::string_view> port_text;
    bool bracketed = false;
    if (authority.starts_with('[') && authority.find(']') != std::string_view::npos) {
        const std::size_t close = authority.find(']');
        bracketed = true;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (after.size() > 1 && after.front() == ':') port_text = after.substr(1);
    } else if (const std::size_t last = authority.rfind(':');
               last == std::string_view::npos ||
               authority.substr(0, last).find(':') != std::string_view::npos) {
        host = authority;
    } else {
        host = authority.substr(0, last);
        if (last + 1 < authority.size()) port_text = authority.substr(last + 1);
    }
    if (port_text) {
        std::string_view digits = *port_text;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint32_t value = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
            if (c < '0' || c > '9' || value > 65535) {
                ok = false;
                break;
            }
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (!ok || value > 65535)
            return failf("the port {} is not a number from 0 to 65535", *port_text);
    }
    if (host.empty()) return fail("it names no host");
    const std::string h(host);
    if (bracketed || host.find(':') != std::string_view::npos) {
        if (!parses_as(AF_INET6, h)) return failf("the host {} is not an IPv6 address", host);
    } else if (!parses_as(AF_INET, h) && !is_host_name(host)) {
        return failf("the host {} is not a host name or an IP address", host);
    }
    return {};
}

Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
        if (c < '0' || c > '9' || value > 65535) {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!ok || value > 65535) return failf("port {} is not a port number", text);
    return static_cast<std::uint16_t>(value);
}

struct HostPort {
    std::string host;
    std::uint16_t port = kDefaultAgentPort;
};

Result<HostPort> host_and_port(std::string_view url) {
    std::string_view rest = url;
    if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
        rest = rest.substr(sep + 3);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    HostPort out;
    if (authority.starts_with('[')) {
        if (const std::size_t close = authority.find(']'); close != std::string_view::npos) {
            out.host = std::string(authority.substr(1, close - 1));
            const std::string_view after = authority.substr(close + 1);
            if (after.size() >= 2 && after.front() == ':') {
                TAVRO_ASSIGN_OR_RETURN(out.port, parse_port(after.substr(1)));
            }
            return out;
        }
    }
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos ||
        authority.substr(0, colon).find(':') != std::string_view::npos) {
        out.host = std::string(authority);
        return out;
    }
    out.host = std::string(authority.substr(0, colon));
    if (colon + 1 < authority.size()) {
        TAVRO_ASSIGN_OR_RETURN(out.port, parse_port(authority.substr(colon + 1)));
    }
    return out;
}

dissect::IpAddress loopback_for(const dissect::IpAddress& unspecified) {
    if (unspecified.is_v4()) return *dissect::IpAddress::parse("127.0.0.1");
    return *dissect::IpAddress::parse("::1");
}

// `localhost` and names under it: gRPC's resolver maps them to both
// loopback addresses whatever the system's resolver says.
bool is_localhost_name(std::string_view host) {
    constexpr std::string_view kName = "localhost";
    if (host.ends_with('.')) host.remove_suffix(1);
    if (iequals(host, kName)) return true;
    return host.size() > kName.size() + 1 && host[host.size() - kName.size() - 1] == '.' &&
           iequals(host.substr(host.size() - kName.size()), kName);
}

Result<decode::AgentFilter> derive(std::string_view url, HostResolver resolve) {
    TAVRO_ASSIGN_OR_RETURN(HostPort hp, host_and_port(url));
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
    if (filter->addrs().size() > kMaxDerivedAgentAddrs) {
        return failf("host {} resolved to {} addresses, past the {} a compiled filter holds",
                     hp.host, filter->addrs().size(), kMaxDerivedAgentAddrs);
    }
    return std::move(*filter);
}

}  // namespace

Result<StatsInterval> stats_interval_from_seconds(double seconds) {
    if (!std::isfinite(seconds) || !(seconds > 0.0)) {
        return fail("stats_interval must be a positive finite number of seconds");
    }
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
    if (out.secs == 0 && out.nanos < 1'000'000) {
        return failf("stats_interval {} rounds to {}, below the {} the capture helper accepts",
                     plain_decimal(seconds), duration_text(clamp_nanos(out)),
                     duration_text(std::chrono::milliseconds(1)));
    }
    return out;
}

Status check_buffer_bytes(std::uint64_t buffer_bytes) {
    if (buffer_bytes <= kMaxBufferBytes) return {};
    return failf(
        "buffer_bytes {} exceeds the {}-byte maximum the capture helper accepts; it sizes both "
        "libpcap's buffer and the read buffer the helper allocates up front",
        buffer_bytes, kMaxBufferBytes);
}

Result<std::optional<std::uint32_t>> stored_frame_cap(std::optional<std::int64_t> bytes) {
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
        if (!c.valid || !is_unicode_white_space(c.code_point)) return false;
        text.remove_prefix(c.length);
    }
    return true;
}

std::optional<std::string> non_blank_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text) || is_blank(text)) return std::nullopt;
    return text;
}

std::string agent_url_from_env() {
    if (auto url = non_blank_env("TAVRO_AGENT_URL")) return *url;
    if (auto url = non_blank_env("TAVRO_TRACE_FORWARD_URL")) return *url;
    return std::string(kDefaultAgentUrl);
}

Status check_agent_url(std::string_view url) {
    Status problem = agent_url_problem(url);
    if (problem) return {};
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
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        return failf("host {} did not resolve ({})", host, gai_strerror(rc));
    }
    std::vector<dissect::IpAddress> out;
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
    freeaddrinfo(found);
    return out;
}

Result<decode::AgentFilter> agent_exclusion_from_url(std::string_view url, HostResolver resolve) {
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
    point += exponent;
    std::string out = negative ? "-" : "";
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + mantissa;
    } else if (static_cast<std::size_t>(point) >= mantissa.size()) {
        out += mantissa + std::string(static_cast<std::size_t>(point) - mantissa.size(), '0');
    } else {
        out += mantissa.substr(0, static_cast<std::size_t>(point)) + "." +
               mantissa.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace tavro::supervisor
