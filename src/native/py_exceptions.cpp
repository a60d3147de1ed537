/*
 * Creates the extension's exception types on demand and raises them, or built-in types, from C++.
 * Each getter keeps its type in a function-local static, so the first call builds it and every
 * later call returns that same handle. raise_capture_open_error picks the type from a
 * CaptureOpenError's kind, and register_exceptions publishes all three as module attributes.
 */
#include "native/py_exceptions.hpp"

#include <stdexcept>

namespace tavro::native {

namespace {

// Type objects live for the process: created under the GIL, never freed.
nb::handle new_exception_type(const char* qualified_name, const char* doc, PyObject* base) {
    PyObject* type = PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr);
    if (type == nullptr) {
        // The pending Python error is cleared, so the std::runtime_error is the only report of the
        // failure.
        PyErr_Clear();
        throw std::runtime_error("Failed to initialize new exception type.");
    }
    return type;
}

}  // namespace

nb::handle capture_permission_error_type() {
    // C++ runs this initializer once, on the first call, and later calls from register_exceptions
    // or raise_capture_open_error get this same type object.
    static nb::handle type =
        new_exception_type("tavro_packet._native.CapturePermissionError",
                           "Raised when the kernel refuses a capture handle. The message carries "
                           "platform-specific, copy-pasteable remediation.",
                           PyExc_PermissionError);
    return type;
}

nb::handle interface_not_found_error_type() {
    static nb::handle type = new_exception_type(
        "tavro_packet._native.InterfaceNotFoundError",
        "Raised when the named interface does not exist. Call `list_interfaces()` to see what "
        "does.",
        PyExc_ValueError);
    return type;
}

nb::handle capture_stop_timeout_type() {
    static nb::handle type = new_exception_type(
        "tavro_packet._native.CaptureStopTimeout",
        "Raised when `stop()` gives up waiting for the capture to end. The helper is SIGKILLed, "
        "discarding whatever it had not yet handed to the agent.",
        PyExc_RuntimeError);
    return type;
}

void raise_as(nb::handle type, std::string_view message, const char* errors) {
    // Length-aware: a C string would end the message at its first NUL.
    PyObject* text =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), errors);
    // When decoding fails, for example under a strict errors handler with bytes that are not
    // UTF-8, the decoder's own error stays pending and is what nb::python_error carries.
    if (text != nullptr) {
        // PyErr_SetObject takes its own reference to the text, so ours is released right after.
        PyErr_SetObject(type.ptr(), text);
        Py_DECREF(text);
    }
    throw nb::python_error();
}

void raise_capture_open_error(const supervisor::CaptureOpenError& error) {
    // raise_as never returns, so no case falls into the next one; Io breaks out to the generic
    // RuntimeError below.
    switch (error.kind) {
        case supervisor::CaptureOpenError::Kind::PermissionDenied:
            raise_as(capture_permission_error_type(), error.to_string());
        case supervisor::CaptureOpenError::Kind::InterfaceNotFound:
            raise_as(interface_not_found_error_type(), error.to_string());
        case supervisor::CaptureOpenError::Kind::Io:
            break;
    }
    raise_as(PyExc_RuntimeError, error.to_string());
}

void register_exceptions(nb::module_& m) {
    // Calling the getters here creates the types at import, unless a raise has already done so.
    m.attr("CapturePermissionError") = capture_permission_error_type();
    m.attr("InterfaceNotFoundError") = interface_not_found_error_type();
    m.attr("CaptureStopTimeout") = capture_stop_timeout_type();
}

}  // namespace tavro::native
