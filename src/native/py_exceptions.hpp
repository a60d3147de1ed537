#pragma once
// The extension's three exception types, each created once per process on
// first use, and the raising of them from C++. A raise sets the Python error
// and throws nb::python_error, which nanobind hands back to the caller.

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "supervisor/capture_open_error.hpp"

namespace tavro::native {

namespace nb = nanobind;

nb::handle capture_permission_error_type();
nb::handle interface_not_found_error_type();
nb::handle capture_stop_timeout_type();

// Raises `type` with the whole message, NUL bytes included; bytes that are
// not UTF-8 are decoded with `errors` (a codec error handler name).
[[noreturn]] void raise_as(nb::handle type, std::string_view message,
                           const char* errors = "replace");
// PermissionDenied, InterfaceNotFound and Io as CapturePermissionError,
// InterfaceNotFoundError and RuntimeError.
[[noreturn]] void raise_capture_open_error(const supervisor::CaptureOpenError& error);

// Adds CapturePermissionError, InterfaceNotFoundError and CaptureStopTimeout.
void register_exceptions(nb::module_& m);

}  // namespace tavro::native
