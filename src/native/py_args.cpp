#include "native/py_args.hpp"

#include <new>

#include "native/py_interpreter_exit.hpp"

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
    // An int's subclass may have methods of its own.
    PyObject* bit_length =
        call_python([&] { return PyObject_CallMethod(number, "bit_length", nullptr); });
    const long long bits = bit_length != nullptr ? PyLong_AsLongLong(bit_length) : -1;
    Py_XDECREF(bit_length);
    if (bits < 0) PyErr_Clear();
    std::string text;
    if (bits > 256) {
        text = "an int of " + std::to_string(bits) + " bits";
    } else {
        text = text_of(call_python([&] { return PyObject_Str(number); }));
    }
    Py_DECREF(number);
    return text;
}

nb::object take_cause() noexcept {
    if (PyErr_Occurred() == nullptr) return {};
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
    // The error's own add_note may be Python code.
    PyObject* added = call_python([&] {
        return PyObject_CallMethod(error.ptr(), "add_note", "s",
                                   ("argument: " + std::string(name)).c_str());
    });
    Py_XDECREF(added);
    PyErr_Clear();  // without the note the error itself still says what went wrong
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

nb::object as_int(nb::handle src, Refusal& refusal) noexcept {
    if (PyLong_Check(src.ptr())) return nb::borrow(src);
    if (!PyIndex_Check(src.ptr())) return {};
    PyObject* number = call_python([&] { return PyNumber_Index(src.ptr()); });
    if (number == nullptr) refusal.cause = take_cause();
    return nb::steal(number);
}

bool int_fits(nb::handle number, std::int64_t min, std::uint64_t max, std::int64_t& signed_out,
              std::uint64_t& unsigned_out) noexcept {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow == 0 && !(value == -1 && PyErr_Occurred() != nullptr)) {
        if (value < min) return false;
        if (value >= 0 && static_cast<std::uint64_t>(value) > max) return false;
        signed_out = value;
        unsigned_out = static_cast<std::uint64_t>(value);
        return true;
    }
    PyErr_Clear();
    if (overflow < 0) return false;
    // Past the signed range: only an unsigned 64-bit parameter takes it.
    const unsigned long long big = PyLong_AsUnsignedLongLong(number.ptr());
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
    }
    if (big > max) return false;
    unsigned_out = big;
    return true;
}

bool load_float(nb::handle src, double& out, Refusal& refusal) noexcept {
    PyObject* o = src.ptr();
    if (PyFloat_Check(o)) {
        out = PyFloat_AsDouble(o);  // a float's own value, whatever its class
        return true;
    }
    if (PyLong_Check(o)) {
        out = PyLong_AsDouble(o);
        if (out == -1.0 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();  // too large: the refusal says so
            return false;
        }
        return true;
    }
    if (PyType_GetSlot(Py_TYPE(o), Py_nb_float) == nullptr && !PyIndex_Check(o)) return false;
    out = call_python([&] { return PyFloat_AsDouble(o); });
    if (out == -1.0 && PyErr_Occurred() != nullptr) {
        refusal.cause = take_cause();
        return false;
    }
    return true;
}

bool load_fs_path(nb::handle src, std::string& out, Refusal& refusal) noexcept {
    // os.fspath: a str or bytes as it is, an os.PathLike's answer; any
    // other object is refused by its type.
    PyObject* o = src.ptr();
    PyObject* path = nullptr;
    if (PyUnicode_Check(o) || PyBytes_Check(o)) {
        path = Py_NewRef(o);
    } else {
        const int has = call_python([&] {
            return PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__");
        });
        if (has != 1) return false;
        path = call_python([&] { return PyOS_FSPath(o); });
        if (path == nullptr) {
            refusal.cause = take_cause();
            return false;
        }
    }
    PyObject* encoded = path;
    if (PyUnicode_Check(path)) {
        // What os.fsencode and open() do: the filesystem encoding with
        // surrogateescape, so a name os.listdir returned maps back to its
        // bytes. A NUL stays in, for the open to refuse by name.
        encoded = PyUnicode_EncodeFSDefault(path);
        Py_DECREF(path);
        if (encoded == nullptr) {
            refusal.cause = take_cause();
            return false;
        }
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    const bool ok = PyBytes_AsStringAndSize(encoded, &data, &size) == 0;
    if (ok) out.assign(data, static_cast<std::size_t>(size));
    Py_DECREF(encoded);
    if (!ok) PyErr_Clear();
    return ok;
}

namespace {

// The items of a sequence that is not a str or bytes, as a tuple; its own
// code (__iter__, __len__, __getitem__) runs through call_python. Null when
// it is no such sequence, or its code raised (`refusal.cause`).
nb::object sequence_items(nb::handle src, Refusal& refusal) noexcept {
    PyObject* o = src.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return {};
    if (PyTuple_CheckExact(o)) return nb::borrow(src);
    PyObject* items = call_python([&] { return PySequence_Tuple(o); });
    if (items == nullptr) refusal.cause = take_cause();
    return nb::steal(items);
}

std::string item_at(Py_ssize_t i) {
    return "[" + std::to_string(i) + "]";
}

}  // namespace

namespace {

// Each item of a sequence given to `load_one(item, index)`, into `out`;
// false at the first item it refuses, or when the items cannot be had.
template <typename T, typename LoadOne>
bool load_items(nb::handle src, std::vector<T>& out, Refusal& refusal, LoadOne load_one) noexcept {
    nb::object items = sequence_items(src, refusal);
    if (!items.is_valid()) return false;
    const Py_ssize_t size = PyTuple_Size(items.ptr());
    try {
        out.reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!load_one(PyTuple_GetItem(items.ptr(), i), i)) return false;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        refusal.cause = take_cause();
        return false;
    }
    return true;
}

}  // namespace

bool load_str_sequence(nb::handle src, std::vector<std::string>& out, Refusal& refusal) noexcept {
    return load_items(src, out, refusal, [&](PyObject* item, Py_ssize_t i) {
        if (!PyUnicode_Check(item)) {
            refusal.detail = "; item " + std::to_string(i) + " is " + given_type_name(item);
            return false;
        }
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &length);
        if (utf8 == nullptr) {
            refusal.cause = take_cause();
            refusal.cause_at = item_at(i);
            return false;
        }
        out.emplace_back(utf8, static_cast<std::size_t>(length));
        return true;
    });
}

bool load_byte_sequence(nb::handle src, std::vector<std::uint8_t>& out, Refusal& refusal) noexcept {
    return load_items(src, out, refusal, [&](PyObject* item, Py_ssize_t i) {
        nb::object number = as_int(item, refusal);
        if (refusal.cause.is_valid()) refusal.cause_at = item_at(i);
        std::int64_t s = 0;
        std::uint64_t u = 0;
        if (!number.is_valid() || !int_fits(number, 0, 255, s, u)) return false;
        out.push_back(static_cast<std::uint8_t>(u));
        return true;
    });
}

}  // namespace tavro::native::arg_detail
