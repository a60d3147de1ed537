#include "native/py_sdk_abi.hpp"

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include <string>

#include "native/py_interpreter_exit.hpp"

namespace tavro::native {

namespace {

// Owns one reference.
struct Ref {
    PyObject* p;
    explicit Ref(PyObject* obj) : p(obj) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
};

std::string str_of(PyObject* obj) {
    if (obj == nullptr) return {};
    Ref text(PyObject_Str(obj));
    if (text.p == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.p, &len);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(utf8, static_cast<std::size_t>(len));
}

// The pending Python exception as "TypeName: str()", taken off the
// interpreter's error indicator.
sdk_sink::SdkAbiError take_python_error() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    Ref t(type), v(value), tb(trace);
    std::string name = "<unknown>";
    if (type != nullptr) {
        Ref qual(PyObject_GetAttrString(type, "__name__"));
        if (qual.p != nullptr) {
            name = str_of(qual.p);
        } else {
            PyErr_Clear();
        }
    }
    return sdk_sink::SdkAbiError::python(fmt::format("{}: {}", name, str_of(value)));
}

sdk_sink::AbiResult<const sdk_sink::SdkAbiTable*> lookup_with_gil() {
    const std::string key(sdk_sink::kSdkAbiCapsuleKey);
    Ref sys(call_python([] { return PyImport_ImportModule("sys"); }));
    if (sys.p == nullptr) return std::unexpected(take_python_error());
    Ref modules(PyObject_GetAttrString(sys.p, "modules"));
    if (modules.p == nullptr) return std::unexpected(take_python_error());
    // sys.modules may be any mapping, with methods of its own.
    Ref capsule(
        call_python([&] { return PyObject_CallMethod(modules.p, "get", "s", key.c_str()); }));
    if (capsule.p == nullptr) return std::unexpected(take_python_error());
    if (capsule.p == Py_None) return std::unexpected(sdk_sink::SdkAbiError::capsule_not_found(key));
    if (!PyCapsule_CheckExact(capsule.p)) {
        return std::unexpected(sdk_sink::SdkAbiError::python(
            fmt::format("sys.modules['{}'] exists but is not a PyCapsule", key)));
    }
    const char* name = PyCapsule_GetName(capsule.p);
    if (name == nullptr && PyErr_Occurred()) PyErr_Clear();
    void* pointer = PyCapsule_GetPointer(capsule.p, name);
    if (pointer == nullptr) {
        PyErr_Clear();
        return std::unexpected(sdk_sink::SdkAbiError::python(
            fmt::format("sys.modules['{}'] PyCapsule pointer is null", key)));
    }
    return sdk_sink::check_sdk_abi_version(pointer);
}

}  // namespace

sdk_sink::AbiResult<const sdk_sink::SdkAbiTable*> locate_sdk_abi() {
    if (const sdk_sink::SdkAbiTable* table = sdk_sink::cached_sdk_abi()) return table;
    // The slots that run with the GIL (a handle asked for at construction,
    // released as a decoder is dropped) are called from frames a forced
    // unwind cannot pass: a thread the interpreter ends inside one at exit
    // parks there instead.
    static const bool guarded = [] {
        sdk_sink::set_slot_unwind_handler([] { exit_gate::park(); });
        return true;
    }();
    (void)guarded;
    sdk_sink::AbiResult<const sdk_sink::SdkAbiTable*> found;
    {
        const GilAcquire gil;
        if (!gil.held()) {
            return std::unexpected(sdk_sink::SdkAbiError::python(
                "the interpreter is exiting: the SDK is not looked up"));
        }
        found = lookup_with_gil();
    }
    if (!found) return found;
    return sdk_sink::cache_sdk_abi(*found);
}

}  // namespace tavro::native
