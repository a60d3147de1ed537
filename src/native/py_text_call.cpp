/*
 * Runs module.function() through call_python and copies a str result out as UTF-8, with the GIL
 * held; any other outcome becomes an empty optional.
 */
#include "native/py_text_call.hpp"

#include <Python.h>

#include "native/py_interpreter_exit.hpp"

namespace tavro::native {

std::optional<std::string> call_for_text(const char* module, const char* function) {
    PyObject* result = call_python([&]() -> PyObject* {
        PyObject* imported = PyImport_ImportModule(module);
        if (imported == nullptr) return nullptr;
        PyObject* called = PyObject_CallMethod(imported, function, nullptr);
        // The module reference is dropped whether or not the call succeeded.
        Py_DECREF(imported);
        return called;
    });
    std::optional<std::string> text;
    // A non-str result, such as None, gives no text.
    if (result != nullptr && PyUnicode_Check(result)) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(result, &size)) {
            text.emplace(utf8, static_cast<std::size_t>(size));
        }
    }
    Py_XDECREF(result);
    // Clears any error from the import, the call or the UTF-8 conversion, so the caller never sees
    // a pending exception.
    PyErr_Clear();
    return text;
}

}  // namespace tavro::native
