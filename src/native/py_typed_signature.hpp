#pragma once
// A binding's signature written once, as the stub shows it:
//
//   "def decode_frame(self, data: bytes, link_type: int = 1) -> None"
//
// From that one text come the three things nanobind and Python need: the
// typed signature of the stub (nb::sig), the argument list with its
// defaults (each argument reaching its converter, None included, so that a
// refusal names it), and the text signature that inspect.signature reads,
// with the real defaults. The text is parsed and checked at compile time
// (`well_formed`, a static_assert of def_typed), so a malformed one does not
// build.
//
// Parameters are "name: type" or "name: type = default", where a default
// is a Python literal; a bare "*" makes the rest keyword-only.
//
// Everything here runs with the GIL held.

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "native/py_text_signature.hpp"

namespace tavro::native {

namespace nb = nanobind;

namespace typed_signature {

struct Param {
    std::string_view name;
    std::string_view default_value;  // empty: required
    bool keyword_only = false;
};

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The text between the parentheses of "def name(...) -> result".
constexpr std::string_view params_text(std::string_view sig) {
    const std::size_t open = sig.find('(');
    int depth = 0;
    for (std::size_t i = open; i < sig.size(); ++i) {
        if (sig[i] == '(' || sig[i] == '[') ++depth;
        if (sig[i] == ')' || sig[i] == ']') --depth;
        if (depth == 0) return sig.substr(open + 1, i - open - 1);
    }
    return {};
}

// The pieces of `text` between top-level commas.
template <typename Visit>
constexpr void for_each_piece(std::string_view text, Visit visit) {
    int depth = 0;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ',';
        if (c == '\'') quoted = !quoted;
        if (quoted) continue;
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        if (c == ',' && depth == 0) {
            visit(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
}

// The name and default of one "name: type = default" piece.
constexpr Param param_of(std::string_view piece) {
    Param p;
    p.name = trim(piece.substr(0, piece.find(':')));
    if (const std::size_t eq = piece.find(" = "); eq != std::string_view::npos) {
        p.default_value = trim(piece.substr(eq + 3));
    }
    return p;
}

// The parameters after self, in order.
template <std::size_t N>
constexpr std::array<Param, N> parse(std::string_view sig) {
    std::array<Param, N> params{};
    std::size_t n = 0;
    bool keyword_only = false;
    for_each_piece(params_text(sig), [&](std::string_view piece) {
        if (piece.empty() || piece == "self") return;
        if (piece == "*") {
            keyword_only = true;
            return;
        }
        Param& p = params[n++];
        p = param_of(piece);
        p.keyword_only = keyword_only;
    });
    return params;
}

constexpr std::size_t count(std::string_view sig) {
    std::size_t n = 0;
    for_each_piece(params_text(sig), [&](std::string_view piece) {
        if (!piece.empty() && piece != "self" && piece != "*") ++n;
    });
    return n;
}

constexpr bool is_method(std::string_view sig) {
    return trim(params_text(sig)).starts_with("self");
}

// The default literal of parameter `name`; empty when it has none.
constexpr std::string_view default_of(std::string_view sig, std::string_view name) {
    std::string_view found;
    for_each_piece(params_text(sig), [&](std::string_view piece) {
        const Param p = param_of(piece);
        if (p.name == name) found = p.default_value;
    });
    return found;
}

// Whether `literal` is the decimal text of `value`.
constexpr bool is_decimal(std::string_view literal, std::uint64_t value) {
    std::uint64_t parsed = 0;
    for (char c : literal) {
        if (c < '0' || c > '9') return false;
        parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return !literal.empty() && parsed == value;
}

// Whether `literal` is the single-quoted Python text of `value`.
constexpr bool is_quoted(std::string_view literal, std::string_view value) {
    return literal.size() == value.size() + 2 && literal.front() == '\'' &&
           literal.back() == '\'' && literal.substr(1, value.size()) == value;
}

constexpr bool is_identifier(std::string_view s) {
    if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
    for (char c : s) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) return false;
    }
    return true;
}

// Whether brackets nest and quotes close, outside quotes.
constexpr bool balanced(std::string_view s) {
    int depth = 0;
    bool quoted = false;
    for (char c : s) {
        if (c == '\'') quoted = !quoted;
        if (quoted) continue;
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        if (depth < 0) return false;
    }
    return depth == 0 && !quoted;
}

// "def name(params) -> result": each parameter "name: type" or "name: type =
// default" with distinct identifiers, "self" only first, one "*" at most and
// not last, and no required positional parameter after one with a default.
constexpr bool well_formed(std::string_view sig) {
    if (!sig.starts_with("def ") || !balanced(sig)) return false;
    const std::size_t open = sig.find('(');
    if (open == std::string_view::npos || !is_identifier(trim(sig.substr(4, open - 4))))
        return false;
    const std::string_view params = params_text(sig);
    const std::size_t close = open + 1 + params.size();
    if (close >= sig.size() || sig[close] != ')') return false;
    const std::string_view result = sig.substr(close + 1);
    if (!result.starts_with(" -> ") || trim(result.substr(4)).empty()) return false;

    bool ok = true;
    bool first = true;
    bool star = false;
    bool last_star = false;
    bool seen_default = false;
    std::array<std::string_view, 32> names{};
    std::size_t count = 0;
    for_each_piece(params, [&](std::string_view piece) {
        const bool was_first = std::exchange(first, false);
        if (piece.empty()) {
            // Only "()" is empty: a stray comma is not.
            ok = ok && params.empty() && was_first;
            return;
        }
        last_star = false;
        if (piece == "self") {
            ok = ok && was_first;
            return;
        }
        if (piece == "*") {
            ok = ok && !star;
            star = last_star = true;
            return;
        }
        const std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) {
            ok = false;
            return;
        }
        const Param p = param_of(piece);
        const std::size_t eq = piece.find(" = ");
        const std::string_view type = trim(piece.substr(
            colon + 1, eq == std::string_view::npos ? std::string_view::npos : eq - colon - 1));
        ok = ok && is_identifier(p.name) && !type.empty() && count < names.size();
        if (piece.find('=') != std::string_view::npos) {
            ok = ok && eq != std::string_view::npos && piece.find('=') == eq + 1 &&
                 !p.default_value.empty();
        }
        if (!p.default_value.empty()) {
            seen_default = true;
        } else if (seen_default && !star) {
            ok = false;
        }
        for (std::size_t i = 0; ok && i < count; ++i) ok = names[i] != p.name;
        if (ok) names[count++] = p.name;
    });
    return ok && !last_star;
}

static_assert(well_formed("def f(self, a: int, b: str = 'x', *, c: bool = False) -> None"));
static_assert(well_formed("def f() -> int"));
static_assert(!well_formed("def f(self, a: int -> None"));
static_assert(!well_formed("def f(self, a) -> None"));
static_assert(!well_formed("def f(self, a: int = 1, b: int) -> None"));
static_assert(!well_formed("def f(self, a: int, a: str) -> None"));
static_assert(!well_formed("def f(a: int, self) -> None"));
static_assert(!well_formed("def f(self, *) -> None"));
static_assert(!well_formed("def f(self, a: int,) -> None"));
static_assert(!well_formed("def f(self, a: int = ) -> None"));
static_assert(!well_formed("def f(self, b: str = 'x) -> None"));
static_assert(!well_formed("f(self) -> None"));
static_assert(!well_formed("def f(self)"));

// "$self, name=default, *, flag=False": what __text_signature__ holds,
// without the parentheses.
std::string text_signature(bool method, const Param* params, std::size_t count);

// A default value's Python object, from its literal.
nb::object default_object(std::string_view literal);

// The names as C strings that outlive the binding.
const char* persistent_name(std::string_view name);

template <const std::string_view& Sig>
struct Parsed {
    static_assert(well_formed(Sig), "malformed binding signature");
    static constexpr std::size_t kCount = count(Sig);
    static constexpr std::array<Param, kCount> kParams = parse<kCount>(Sig);

    template <std::size_t I>
    static auto arg() {
        constexpr Param p = kParams[I];
        auto base = nb::arg(persistent_name(p.name)).none();
        auto bound = [&] {
            if constexpr (p.default_value.empty()) {
                return base;
            } else {
                return base = default_object(p.default_value);
            }
        }();
        if constexpr (p.keyword_only && (I == 0 || !kParams[I - 1].keyword_only)) {
            return std::make_tuple(nb::kw_only(), std::move(bound));
        } else {
            return std::make_tuple(std::move(bound));
        }
    }

    template <std::size_t... I>
    static auto args(std::index_sequence<I...>) {
        return std::tuple_cat(arg<I>()...);
    }

    static std::string text() { return text_signature(is_method(Sig), kParams.data(), kCount); }
};

}  // namespace typed_signature

// scope.def(name, f) with the argument list, typed signature and text
// signature that `Sig` gives, and `doc` as the docstring's body.
template <const std::string_view& Sig, typename Scope, typename Func>
void def_typed(Scope& scope, const char* name, Func&& f, const char* doc) {
    using P = typed_signature::Parsed<Sig>;
    static const std::string sig(Sig);
    std::apply(
        [&](auto&&... args) {
            scope.def(name, std::forward<Func>(f), std::move(args)..., nb::sig(sig.c_str()), doc);
        },
        P::args(std::make_index_sequence<P::kCount>{}));
    sign(scope, name, P::text(), doc);
}

// The text signature of `Sig` without self, for a class docstring's
// "Class(args)\n--\n\n" line.
template <const std::string_view& Sig>
std::string constructor_text() {
    using P = typed_signature::Parsed<Sig>;
    return typed_signature::text_signature(false, P::kParams.data(), P::kCount);
}

}  // namespace tavro::native
