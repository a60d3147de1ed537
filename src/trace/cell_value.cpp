/*
 * The cell's total order and its display formatting, both by visiting the held alternative.
 */
#include "trace/cell_value.hpp"

#include <type_traits>

#include "base/number_text.hpp"

namespace tavro::trace {

std::strong_ordering operator<=>(const CellValue& a, const CellValue& b) {
    // Kinds compare by alternative index first, so a null sorts before everything and any int8
    // before any int16, whatever the values.
    if (auto c = a.index_ <=> b.index_; c != 0) return c;
    return a.visit([&b](const auto& x) -> std::strong_ordering {
        using T = std::decay_t<decltype(x)>;
        // The indices are equal here, so b holds a T and the pointer is not null.
        const T& y = *b.get_if<T>();
        if constexpr (std::is_floating_point_v<T>) {
            // std::strong_order is the IEEE total order: -0.0 sorts before +0.0, and NaNs with the
            // same bits compare equal.
            return std::strong_order(x, y);
        } else if constexpr (std::is_same_v<T, std::monostate>) {
            return std::strong_ordering::equal;
        } else {
            return x <=> y;
        }
    });
}

}  // namespace tavro::trace

auto fmt::formatter<tavro::trace::CellValue>::format(const tavro::trace::CellValue& v,
                                                     format_context& ctx) const
    -> format_context::iterator {
    using tavro::trace::CellValue;
    std::string text = v.visit([](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
            return x ? "true" : "false";
        } else if constexpr (std::is_floating_point_v<T>) {
            return tavro::float_text(x);
        } else if constexpr (std::is_same_v<T, CellValue::Timestamp>) {
            return fmt::format("{}", x.ns);
        } else if constexpr (std::is_same_v<T, CellValue::Bytes>) {
            std::string hex;
            hex.reserve(x.data.size() * 2);
            // Two lowercase hex digits per byte: bytes 0x0a and 0xff print as "0aff".
            for (unsigned char c : x.data) fmt::format_to(std::back_inserter(hex), "{:02x}", c);
            return hex;
        } else if constexpr (std::is_same_v<T, CellValue::Text>) {
            return x.str();
        } else {
            return fmt::format("{}", x);
        }
    });
    // Formatting through the string_view formatter lets width and alignment specs apply to the
    // produced text.
    return fmt::formatter<std::string_view>::format(text, ctx);
}
