/*
 * Splits an agent URL into a TLS flag, a host, the host's kind and a port, and refuses anything
 * else. The scheme is checked first, or, when there is no "://", the text before the first colon
 * is checked against gRPC's target schemes. Next the authority is cut out, and any user part is
 * dropped. The authority is split into host and port in one of three ways: a bracketed literal, a
 * bare IPv6 literal, or host:port. Last, the host is classified: first by inet_pton as IPv6 or
 * IPv4, then by the characters allowed in a name. is_localhost_name stands apart and only looks at
 * a host name.
 */
#include "base/agent_url_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace tavro {

namespace {

// Only a URL that contains this separator is read as having a scheme; without it the text goes
// through the target-syntax check.
constexpr std::string_view kSchemeSeparator = "://";

// Schemes of gRPC's own target syntax. Without "://" a URL such as
// "unix:/run/agent.sock" would otherwise read as the host "unix".
constexpr std::array<std::string_view, 14> kTargetSchemes = {
    "dns",  "ipv4",       "ipv6", "unix",     "unix-abstract", "vsock", "xds",
    "fake", "google-c2p", "c2p",  "sockaddr", "http",          "https", "grpc"};

// Case-insensitive ASCII comparison. The sizes are compared first, so std::equal never reads past
// the end of b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Matches any listed scheme in any case, so "UNIX" or "Dns" are caught as well.
bool is_target_scheme(std::string_view text) {
    return std::any_of(kTargetSchemes.begin(), kTargetSchemes.end(),
                       [&](std::string_view s) { return iequals(s, text); });
}

// Decides only whether the scheme is plain enough to be repeated in an error message. An empty
// text is never a token.
bool is_scheme_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    });
}

// Letters, digits, '-', '_' and '.', not starting with '-' or '.': nothing
// a resolver could read as a path, a port or another target.
bool is_host_name(std::string_view host) {
    // Caps the whole name at 253 characters. A leading '-' or '.' is refused before the character
    // scan.
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.')
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    });
}

// The buffer is sized for an IPv6 address, which also fits IPv4's 4 bytes. c_str needs the
// std::string for its terminating NUL, and only a return of 1 means a valid address of that
// family.
bool parses_as(int family, const std::string& host) {
    std::array<unsigned char, 16> out{};
    return ::inet_pton(family, host.c_str(), out.data()) == 1;
}

// A port text: digits with one optional leading '+', at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // A lone "+" becomes empty here and is refused by the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // The value is checked after each digit, so a long digit string stops before the accumulator
    // could overflow. For "65536": 6553*10+6 = 65536, which is over 65535, so it returns nullopt.
    // Leading zeros pass, so "0080" gives 80.
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    // The loop kept the value at most 65535, so it fits in 16 bits unchanged.
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// Matches "localhost" itself, or any name whose last label is "localhost".
bool is_localhost_name(std::string_view host) {
    constexpr std::string_view kName = "localhost";
    // Only one final dot is removed, so "localhost.." does not match.
    if (host.ends_with('.')) host.remove_suffix(1);
    if (iequals(host, kName)) return true;
    // A '.' must sit just before the suffix, with at least one character before that dot.
    // "a.localhost" (11 > 10, host[1] is '.') matches. ".localhost" (size 10) does not, and
    // neither does "mylocalhost", where the character before the suffix is 'y'.
    return host.size() > kName.size() + 1 && host[host.size() - kName.size() - 1] == '.' &&
           iequals(host.substr(host.size() - kName.size()), kName);
}

// Steps run in a fixed order: scheme, authority, port, then host. A bad port is therefore reported
// even when the host is also bad.
Result<AgentUrlParts> agent_url_parts(std::string_view url) {
    AgentUrlParts parts;
    std::string_view rest = url;
    if (const std::size_t sep = url.find(kSchemeSeparator); sep != std::string_view::npos) {
        const std::string_view scheme = url.substr(0, sep);
        if (iequals(scheme, "https")) {
            parts.tls = true;
        } else if (!iequals(scheme, "http") && !iequals(scheme, "grpc")) {
            if (is_scheme_token(scheme))
                return failf("the scheme '{}' is not http, https or grpc", scheme);
            return fail("the scheme is not http, https or grpc");
        }
        // rest starts after "://". For a bare host[:port] it stays the whole URL, and tls stays
        // false.
        rest = url.substr(sep + kSchemeSeparator.size());
    } else if (const std::size_t colon = url.find(':');
               colon != std::string_view::npos && is_target_scheme(url.substr(0, colon))) {
        // "unix:/run/agent.sock" is refused here. "agent:8080" passes on, because "agent" is not a
        // target scheme. "http:host", without slashes, is refused too, because "http" is on the
        // list.
        return failf("'{}:' is gRPC target syntax, not a URL", url.substr(0, colon));
    }

    // When none of '/', '?' or '#' occurs, find_first_of gives npos and substr keeps all of rest.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The user part runs up to the last '@': "a@b@host:1" leaves "host:1".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }

    std::string_view host;
    std::optional<std::string_view> port_text;
    bool bracketed = false;
    // A '[' with no ']' anywhere falls through to the colon rules below.
    if (authority.starts_with('[') && authority.find(']') != std::string_view::npos) {
        const std::size_t close = authority.find(']');
        bracketed = true;
        // "[::1]:80" gives close = 4, host "::1", and after ":80".
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        // Only ':' followed by at least one character sets a port. "[::1]:" keeps the default
        // port, and any other text after ']' is ignored.
        if (after.size() > 1 && after.front() == ':') port_text = after.substr(1);
    } else if (const std::size_t last = authority.rfind(':');
               last == std::string_view::npos ||
               authority.substr(0, last).find(':') != std::string_view::npos) {
        // No port, or a bare IPv6 literal whose colons are no port separator.
        host = authority;
    } else {
        // "host:8080" gives last = 4, host "host" and port "8080". "host:" leaves port_text empty,
        // so the default applies.
        host = authority.substr(0, last);
        if (last + 1 < authority.size()) port_text = authority.substr(last + 1);
    }

    if (port_text) {
        const auto port = parse_port(*port_text);
        // The port text, unlike a user part, is repeated in the message.
        if (!port) return failf("the port {} is not a number from 0 to 65535", *port_text);
        parts.port = *port;
    }

    if (host.empty()) return fail("it names no host");
    parts.host = std::string(host);
    // A bracketed host, or one still holding a colon, must be IPv6. "[example.com]" fails here
    // rather than being taken as a name.
    if (bracketed || host.find(':') != std::string_view::npos) {
        if (!parses_as(AF_INET6, parts.host))
            return failf("the host {} is not an IPv6 address", host);
        parts.host_kind = AgentUrlParts::HostKind::Ipv6;
    } else if (parses_as(AF_INET, parts.host)) {
        parts.host_kind = AgentUrlParts::HostKind::Ipv4;
    } else if (is_host_name(host)) {
        parts.host_kind = AgentUrlParts::HostKind::Name;
    } else {
        // For example "-agent" or "a%b".
        return failf("the host {} is not a host name or an IP address", host);
    }
    return parts;
}

}  // namespace tavro
