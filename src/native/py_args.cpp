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
    std::string text = text_of(PyObject_Str(number));
    Py_DECREF(number);
    return text;
}

}  // namespace tavro::native::arg_detail

namespace nanobind::detail {

bool type_caster<tavro::native::FsPath>::from_python(handle src, uint32_t, cleanup_list*) noexcept {
    // os.fspath: a str or bytes as it is, an os.PathLike's answer, else a
    // TypeError.
    PyObject* path = PyOS_FSPath(src.ptr());
    if (path == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* encoded = path;
    if (PyUnicode_Check(path)) {
        // What os.fsencode and open() do: the filesystem encoding with
        // surrogateescape, so a name os.listdir returned maps back to its
        // bytes. A NUL stays in, for the open to refuse by name.
        encoded = PyUnicode_EncodeFSDefault(path);
        Py_DECREF(path);
        if (encoded == nullptr) {
            PyErr_Clear();
            return false;
        }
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
