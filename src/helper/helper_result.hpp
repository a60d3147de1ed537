#pragma once
// A value or the HelperError that a supervisor can act on.

#include <expected>

#include "helper_protocol/helper_error.hpp"

namespace tavro::helper {

template <typename T>
using HelperResult = std::expected<T, helper_protocol::HelperError>;

}  // namespace tavro::helper
