#pragma once
// Arguments whose conversion failure names the argument.
//
// nanobind refuses a call whose argument does not convert with one
// "incompatible function arguments" TypeError that does not say which
// argument was wrong, and an int out of a parameter's range is refused the
// same way. An `Arg<T>` parameter always binds: its caster keeps either the
// converted value or the object given, and `take(name)` in the function body
// answers the value or raises OverflowError (an int out of range) or
// TypeError (any other refusal), each naming the argument. A str that
// cannot be encoded, and an error raised by the object's own Python code
// while converting (an __index__, __float__ or __fspath__ that raises, a
// sequence whose items cannot be had), are raised as they are, with a note
// naming the argument. The stub still shows T's own type, and None is
// accepted exactly when T accepts it.
//
// The conversions that may run the object's Python code (ints and floats
// that are not int or float, file names, sequences) are the extension's
// own, and run that code through `call_python`: they run inside nanobind's
// noexcept argument loading, where a thread the interpreter ends at exit
// would otherwise abort the process.
//
// `FsPath` is a file name as Python's open() takes it: a str (encoded like
// os.fsencode, so surrogate escapes become the original bytes), bytes, or an
// os.PathLike of either.
//
// Everything here runs with the GIL held.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/py_exceptions.hpp"

namespace tavro::native {

namespace nb = nanobind;

template <typename T>
struct Arg {
    std::optional<T> value;
    nb::object given;  // kept when the conversion failed
    // The error the object's own code raised while converting, and what
    // follows the argument's name in its note ("[1]" for a sequence item).
    nb::object cause;
    std::string cause_at;
    // What follows the refusal: "; item 1 is int" for a sequence argument.
    std::string detail;

    T take(std::string_view name);
    // The same, the refusal naming `expected` (for an int argument whose
    // valid range is narrower than its type's) instead of T's own range.
    T take(std::string_view name, std::string_view expected);
};

// The stored-frame cap: positive, as a signed 64-bit int, or None.
inline constexpr std::string_view kStoredFrameBytesRange =
    "an int from 1 to 9223372036854775807 or None";

struct FsPath {
    std::string bytes;
};

namespace arg_detail {

template <typename T>
struct Unwrap {
    using type = T;
    static constexpr bool optional = false;
};
template <typename T>
struct Unwrap<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};

template <typename T>
std::string expected_text() {
    using U = typename Unwrap<T>::type;
    std::string text;
    if constexpr (std::same_as<U, bool>) {
        text = "a bool";
    } else if constexpr (std::integral<U>) {
        text = "an int from " + std::to_string(std::numeric_limits<U>::min()) + " to " +
               std::to_string(std::numeric_limits<U>::max());
    } else if constexpr (std::floating_point<U>) {
        text = "a float";
    } else if constexpr (std::same_as<U, std::string>) {
        text = "a str";
    } else if constexpr (std::same_as<U, std::vector<std::string>>) {
        text = "a sequence of str";
    } else if constexpr (std::same_as<U, FsPath>) {
        text = "a str, bytes or os.PathLike file name";
    } else {
        text = U::kExpected;
    }
    if (Unwrap<T>::optional) text += " or None";
    return text;
}

std::string given_type_name(nb::handle given);
// The int's decimal text, or its size in bits when it is too long to show.
std::string int_text(nb::handle given);
// Clears the pending error, if any, and answers it.
nb::object take_cause() noexcept;
// Raises `error` (an exception object) with the note "argument: {name}".
[[noreturn]] void raise_with_note(nb::handle error, std::string_view name);
// For a str argument that cannot be encoded as UTF-8 (a lone surrogate):
// raises the encoder's UnicodeEncodeError with the note; else returns.
void raise_if_unencodable(nb::handle given, std::string_view name);

// What a conversion that may run the object's own code found: the value,
// or a refusal (the object to name, and the error its code raised).
struct Refusal {
    nb::object given;
    nb::object cause;
    std::string cause_at;
    std::string detail;
};

// An int of any size: the object itself when it is an int, else its
// __index__ (run through call_python); null when it has none, or its
// __index__ raised (`refusal.cause`).
nb::object as_int(nb::handle src, Refusal& refusal) noexcept;
// The int's value when it fits T (no Python code runs).
bool int_fits(nb::handle number, std::int64_t min, std::uint64_t max, std::int64_t& signed_out,
              std::uint64_t& unsigned_out) noexcept;

template <std::integral U>
bool load_integer(nb::handle src, U& out, Refusal& refusal) noexcept {
    nb::object number = as_int(src, refusal);
    if (!number.is_valid()) return false;
    std::int64_t s = 0;
    std::uint64_t u = 0;
    if (!int_fits(number, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(), s, u)) {
        // Named by the int __index__ gave, so that the refusal runs no more
        // of the object's code.
        refusal.given = std::move(number);
        return false;
    }
    if constexpr (std::is_signed_v<U>) {
        out = static_cast<U>(s);
    } else {
        out = static_cast<U>(u);
    }
    return true;
}

// A float, an int, or an object with __float__ or __index__ (run through
// call_python).
bool load_float(nb::handle src, double& out, Refusal& refusal) noexcept;
// os.fspath, its __fspath__ run through call_python, encoded as open() does.
bool load_fs_path(nb::handle src, std::string& out, Refusal& refusal) noexcept;
// A sequence other than a str or bytes, every item a str; the sequence
// read through call_python.
bool load_str_sequence(nb::handle src, std::vector<std::string>& out, Refusal& refusal) noexcept;
// A sequence of ints 0 to 255 other than a str or bytes; the sequence and
// each item's __index__ run through call_python.
bool load_byte_sequence(nb::handle src, std::vector<std::uint8_t>& out, Refusal& refusal) noexcept;

// A type that converts itself the same way: `U::load(src, out, refusal)`.
template <typename U>
concept SelfLoading = requires(nb::handle src, U& out, Refusal& refusal) {
    { U::load(src, out, refusal) } noexcept -> std::same_as<bool>;
};

// Whether Arg<T> converts U itself (U's conversion may run Python code).
template <typename U>
concept OwnConversion =
    (std::integral<U> && !std::same_as<U, bool>) || std::floating_point<U> ||
    std::same_as<U, FsPath> || std::same_as<U, std::vector<std::string>> || SelfLoading<U>;

template <typename U>
bool load_own(nb::handle src, U& out, Refusal& refusal) noexcept {
    if constexpr (SelfLoading<U>) {
        return U::load(src, out, refusal);
    } else if constexpr (std::integral<U>) {
        return load_integer(src, out, refusal);
    } else if constexpr (std::floating_point<U>) {
        double d = 0;
        if (!load_float(src, d, refusal)) return false;
        out = static_cast<U>(d);
        return true;
    } else if constexpr (std::same_as<U, FsPath>) {
        return load_fs_path(src, out.bytes, refusal);
    } else {
        return load_str_sequence(src, out, refusal);
    }
}

}  // namespace arg_detail

template <typename T>
T Arg<T>::take(std::string_view name) {
    if (value) return std::move(*value);
    return take(name, arg_detail::expected_text<T>());
}

template <typename T>
T Arg<T>::take(std::string_view name, std::string_view expected_range) {
    if (value) return std::move(*value);
    if (cause.is_valid()) arg_detail::raise_with_note(cause, std::string(name) + cause_at);
    using U = typename arg_detail::Unwrap<T>::type;
    const std::string expected(expected_range);
    const bool is_int = PyLong_Check(given.ptr()) && !PyBool_Check(given.ptr());
    if constexpr (std::integral<U> && !std::same_as<U, bool>) {
        if (is_int) {
            raise_as(PyExc_OverflowError, std::string(name) + " must be " + expected + ", not " +
                                              arg_detail::int_text(given));
        }
    }
    if constexpr (std::floating_point<U>) {
        if (is_int) {
            raise_as(PyExc_OverflowError, std::string(name) + " must be " + expected + ", not " +
                                              arg_detail::int_text(given) +
                                              ", which is too large for a float");
        }
    }
    if constexpr (std::same_as<U, std::string>) {
        arg_detail::raise_if_unencodable(given, name);
    }
    raise_as(PyExc_TypeError, std::string(name) + " must be " + expected + ", not " +
                                  arg_detail::given_type_name(given) + detail);
}

}  // namespace tavro::native

namespace nanobind::detail {

template <typename T>
struct type_caster<tavro::native::Arg<T>> {
    using Inner = make_caster<T>;
    using U = typename tavro::native::arg_detail::Unwrap<T>::type;
    NB_TYPE_CASTER(tavro::native::Arg<T>, Inner::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        if constexpr (tavro::native::arg_detail::OwnConversion<U>) {
            if constexpr (tavro::native::arg_detail::Unwrap<T>::optional) {
                if (src.is_none()) {
                    value.value.emplace(std::nullopt);
                    return true;
                }
            }
            tavro::native::arg_detail::Refusal refusal;
            U converted{};
            if (tavro::native::arg_detail::load_own(src, converted, refusal)) {
                value.value.emplace(std::move(converted));
            } else {
                value.given = refusal.given.is_valid() ? std::move(refusal.given) : borrow(src);
                value.cause = std::move(refusal.cause);
                value.cause_at = std::move(refusal.cause_at);
                value.detail = std::move(refusal.detail);
            }
        } else {
            // nanobind's own: no Python code of the object runs (a str, a
            // bool, a buffer's bytes or a sequence read through ours).
            Inner inner;
            if (inner.from_python(src, flags_for_local_caster<T>(flags), cleanup) &&
                inner.template can_cast<T>()) {
                value.value.emplace(inner.operator cast_t<T>());
            } else {
                value.cause = tavro::native::arg_detail::take_cause();
                value.given = borrow(src);
            }
        }
        return true;
    }

    static handle from_cpp(const tavro::native::Arg<T>&, rv_policy, cleanup_list*) noexcept {
        return {};
    }
};

// None reaches the caster exactly when T itself accepts it, and the
// signature shows "| None" once, as for T.
template <typename T>
struct has_arg_defaults<tavro::native::Arg<T>> : has_arg_defaults<T> {};
template <typename T>
struct remove_opt_mono<tavro::native::Arg<T>> {
    using type = tavro::native::Arg<remove_opt_mono_t<T>>;
};

// Only named, for the stub: Arg<FsPath> converts it.
template <>
struct type_caster<tavro::native::FsPath> {
    NB_TYPE_CASTER(tavro::native::FsPath,
                   const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"))

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        tavro::native::arg_detail::Refusal refusal;
        return tavro::native::arg_detail::load_fs_path(src, value.bytes, refusal);
    }

    static handle from_cpp(const tavro::native::FsPath&, rv_policy, cleanup_list*) noexcept {
        return {};
    }
};

}  // namespace nanobind::detail
