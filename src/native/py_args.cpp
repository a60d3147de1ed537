#include "native/py_args.hpp"

namespace tavro::native::arg_detail {

namespace {

std::string text_of(PyObject* str) {
    if (str == nullptr) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    std::string text = data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : "?";
    if (data == nullptr) PyErr_Clear();
    Py_DECREF(str);
    return text;
}

}  // namespace

std::string given_type_name(nb::handle given) {
    return text_of(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(given.ptr())), "__name__"));
}

std::string int_text(nb::handle given) {
    PyObject* number = PyNumber_Index(given.ptr());
    if (number == nullptr) {
        PyErr_Clear();
        return given_type_name(given);
    }
    // Past a few dozen digits they say little, and past the interpreter's
    // limit on int-to-str digits they cannot be had: the size says it.
    PyObject* bit_length = PyObject_CallMethod(number, "bit_length", nullptr);
    const long long bits = bit_length != nullptr ? PyLong_AsLongLong(bit_length) : -1;
    Py_XDECREF(bit_length);
    if (bits < 0) PyErr_Clear();
    std::string text;
    if (bits > 256) {
        text = "an int of " + std::to_string(bits) + " bits";
    } else {
        text = text_of(PyObject_Str(number));
    }
    Py_DECREF(number);
    return text;
}

nb::object take_cause() noexcept {
    if (PyErr_Occurred() == nullptr) return {};
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return {};
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return nb::steal(value);
}

void raise_with_note(nb::handle error, std::string_view name) {
    try {
        error.attr("add_note")(nb::str(("argument: " + std::string(name)).c_str()));
    } catch (const std::exception&) {
        PyErr_Clear();  // the error itself still says what went wrong
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

void raise_if_unencodable(nb::handle given, std::string_view name) {
    if (!PyUnicode_Check(given.ptr())) return;
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(given.ptr(), &size) != nullptr) return;
    nb::object error = take_cause();
    if (error.is_valid()) raise_with_note(error, name);
}

std::string bad_str_item(nb::handle given, std::string_view name) {
    if (!PySequence_Check(given.ptr()) || PyUnicode_Check(given.ptr()) ||
        PyBytes_Check(given.ptr())) {
        return {};
    }
    const Py_ssize_t size = PySequence_Size(given.ptr());
    if (size < 0) PyErr_Clear();
    for (Py_ssize_t i = 0; i < size; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(given.ptr(), i));
        if (!item.is_valid()) {
            PyErr_Clear();
            return {};
        }
        if (!PyUnicode_Check(item.ptr())) {
            return "; item " + std::to_string(i) + " is " + given_type_name(item);
        }
        raise_if_unencodable(item, std::string(name) + "[" + std::to_string(i) + "]");
    }
    return {};
}

}  // namespace tavro::native::arg_detail

namespace nanobind::detail {

bool type_caster<tavro::native::FsPath>::from_python(handle src, uint32_t, cleanup_list*) noexcept {
    // os.fspath: a str or bytes as it is, an os.PathLike's answer, else a
    // TypeError.
    // An error other than a TypeError (an __fspath__ that raised, a name
    // that cannot be encoded) stays pending for Arg to keep as the cause.
    PyObject* path = PyOS_FSPath(src.ptr());
    if (path == nullptr) return false;
    PyObject* encoded = path;
    if (PyUnicode_Check(path)) {
        // What os.fsencode and open() do: the filesystem encoding with
        // surrogateescape, so a name os.listdir returned maps back to its
        // bytes. A NUL stays in, for the open to refuse by name.
        encoded = PyUnicode_EncodeFSDefault(path);
        Py_DECREF(path);
        if (encoded == nullptr) return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    const bool ok = PyBytes_AsStringAndSize(encoded, &data, &size) == 0;
    if (ok) value.bytes.assign(data, static_cast<std::size_t>(size));
    Py_DECREF(encoded);
    if (!ok) PyErr_Clear();
    return ok;
}

}  // namespace nanobind::detail
