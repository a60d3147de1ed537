#pragma once
// Arrow reports failures as arrow::Status; at our boundary they become
// Errors carrying Arrow's own text unchanged.

#include <arrow/result.h>
#include <arrow/status.h>

#include "base/error.hpp"

namespace tavro::trace {

inline Error arrow_error(const arrow::Status& status) {
    return Error(status.ToString());
}

inline Status from_arrow(const arrow::Status& status) {
    if (status.ok()) return {};
    return std::unexpected(arrow_error(status));
}

template <typename T>
Result<T> from_arrow(arrow::Result<T>&& r) {
    if (!r.ok()) return std::unexpected(arrow_error(r.status()));
    return std::move(r).ValueUnsafe();
}

}  // namespace tavro::trace
