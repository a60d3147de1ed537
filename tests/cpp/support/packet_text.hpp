#pragma once
// A one-line rendering of every field of a DissectedPacket, walked from the
// record's field table, so a test states the whole expected record and
// catches fields that should be absent: "name=value" for each field present,
// a bare name for a set flag, texts with spaces quoted.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "dissect/dissected_packet.hpp"
#include "dissect/packet_fields.hpp"

namespace tavro::test_support {

using namespace tavro::dissect;  // support for the dissector and decode tests

namespace detail {

// Codes read best in hex; a hash is only shown to be there.
inline constexpr std::array<std::string_view, 2> kHexFields{"eth_type", "tcp_flags"};
inline constexpr std::array<std::string_view, 1> kPresenceFields{"flow_id"};

template <typename M>
void append_field(std::string& out, std::string_view name, const M& v) {
    if constexpr (std::is_convertible_v<const M&, std::string_view>) {
        const std::string_view text(v);
        if (text.find(' ') == std::string_view::npos)
            out += fmt::format(" {}={}", name, text);
        else
            out += fmt::format(" {}=\"{}\"", name, text);
    } else if constexpr (requires { v.has_value(); }) {
        if (v) append_field(out, name, *v);
    } else if constexpr (std::is_same_v<M, bool>) {
        if (v) out += fmt::format(" {}", name);
    } else if (std::ranges::find(kPresenceFields, name) != kPresenceFields.end()) {
        out += fmt::format(" {}", name);
    } else if (std::ranges::find(kHexFields, name) != kHexFields.end()) {
        out += fmt::format(" {}=0x{:0{}x}", name, v, 2 * sizeof(M));
    } else {
        out += fmt::format(" {}={}", name, v);
    }
}

}  // namespace detail

inline std::string describe(const dissect::DissectedPacket& p) {
    std::string out;
    dissect::for_each_packet_field(
        [&](const auto& field) { detail::append_field(out, field.name, p.*field.member); });
    return out.empty() ? out : out.substr(1);
}

}  // namespace tavro::test_support
