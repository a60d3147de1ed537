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
// cannot be encoded, and an error raised while converting (an __fspath__
// that raises), are raised as they are, with a note naming the argument.
// The stub still shows T's own type, and None is accepted exactly when T
// accepts it.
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
    nb::object cause;  // the error the conversion raised, other than a TypeError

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

// An int (or an object with __index__) given for an integer parameter.
inline bool is_integer(nb::handle given) {
    return PyLong_Check(given.ptr()) || PyIndex_Check(given.ptr());
}

std::string given_type_name(nb::handle given);
// The int's decimal text, or its size in bits when it is too long to show.
std::string int_text(nb::handle given);
// Clears the pending error; answers it when it is more than a TypeError,
// which only says that the type did not fit (an __fspath__ that raised).
nb::object take_cause() noexcept;
// Raises `error` (an exception object) with the note "argument: {name}".
[[noreturn]] void raise_with_note(nb::handle error, std::string_view name);
// For a str argument that cannot be encoded as UTF-8 (a lone surrogate):
// raises the encoder's UnicodeEncodeError with the note; else returns.
void raise_if_unencodable(nb::handle given, std::string_view name);
// For a sequence argument: "; item {i} is {type}" for its first item that
// is not a str, raising the encoder's error for one that cannot be encoded;
// empty when every item is a str.
std::string bad_str_item(nb::handle given, std::string_view name);

}  // namespace arg_detail

template <typename T>
T Arg<T>::take(std::string_view name) {
    if (value) return std::move(*value);
    return take(name, arg_detail::expected_text<T>());
}

template <typename T>
T Arg<T>::take(std::string_view name, std::string_view expected_range) {
    if (value) return std::move(*value);
    if (cause.is_valid()) arg_detail::raise_with_note(cause, name);
    using U = typename arg_detail::Unwrap<T>::type;
    const std::string expected(expected_range);
    const bool is_int = arg_detail::is_integer(given) && !PyBool_Check(given.ptr());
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
    std::string detail;
    if constexpr (std::same_as<U, std::string>) {
        arg_detail::raise_if_unencodable(given, name);
    }
    if constexpr (std::same_as<U, std::vector<std::string>>) {
        detail = arg_detail::bad_str_item(given, name);
    }
    raise_as(PyExc_TypeError, std::string(name) + " must be " + expected + ", not " +
                                  arg_detail::given_type_name(given) + detail);
}

}  // namespace tavro::native

namespace nanobind::detail {

template <typename T>
struct type_caster<tavro::native::Arg<T>> {
    using Inner = make_caster<T>;
    NB_TYPE_CASTER(tavro::native::Arg<T>, Inner::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        Inner inner;
        if (inner.from_python(src, flags_for_local_caster<T>(flags), cleanup) &&
            inner.template can_cast<T>()) {
            value.value.emplace(inner.operator cast_t<T>());
        } else {
            value.cause = tavro::native::arg_detail::take_cause();
            value.given = borrow(src);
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

template <>
struct type_caster<tavro::native::FsPath> {
    NB_TYPE_CASTER(tavro::native::FsPath,
                   const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"))

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept;

    static handle from_cpp(const tavro::native::FsPath&, rv_policy, cleanup_list*) noexcept {
        return {};
    }
};

}  // namespace nanobind::detail
