#pragma once
// The error an exception becomes where it would otherwise cross a task or
// thread boundary.

#include <exception>
#include <string_view>

#include "base/error.hpp"

namespace tavro {

// "<what_failed>: <exception text>", or "<what_failed> with an unknown
// exception" for one not derived from std::exception. `e` must not be null.
Error exception_error(const std::exception_ptr& e, std::string_view what_failed);

}  // namespace tavro
