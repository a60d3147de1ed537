#include "native/py_text_signature.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "native/py_interpreter_exit.hpp"

namespace tavro::native {

namespace {

struct SignedCallable {
    PyObject_HEAD PyObject* target;  // the nanobind function or method
    PyObject* name;                  // str
    PyObject* qualname;              // str
    PyObject* doc;                   // str, or None for an empty body
    PyObject* text_signature;        // "(args)"
    vectorcallfunc vectorcall;       // signed_vectorcall
    vectorcallfunc forward;          // the target's own, when it has one
    // The positional argument counts (self included) that always bind.
    Py_ssize_t min_positional;
    Py_ssize_t max_positional;
};

// The range of positional argument counts that bind to "($self, a, b=1, *,
// c=2)": every parameter before a "*", those without a default required.
std::pair<Py_ssize_t, Py_ssize_t> positional_range(std::string_view args) {
    Py_ssize_t required = 0;
    Py_ssize_t total = 0;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= args.size(); ++i) {
        const char c = i < args.size() ? args[i] : ',';
        if (quote != 0) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c != ',' || depth != 0) continue;
        std::string_view piece = args.substr(start, i - start);
        start = i + 1;
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        if (piece.empty()) continue;
        if (piece == "*") break;
        ++total;
        if (piece.find('=') == std::string_view::npos) ++required;
    }
    return {required, total};
}

nb::object str(std::string_view text) {
    return nb::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

SignedCallable* as_signed(PyObject* self) {
    return reinterpret_cast<SignedCallable*>(self);
}

int signed_traverse(PyObject* self, visitproc visit, void* arg) {
    SignedCallable* s = as_signed(self);
    Py_VISIT(s->target);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int signed_clear(PyObject* self) {
    SignedCallable* s = as_signed(self);
    Py_CLEAR(s->target);
    Py_CLEAR(s->name);
    Py_CLEAR(s->qualname);
    Py_CLEAR(s->doc);
    Py_CLEAR(s->text_signature);
    return 0;
}

void signed_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    signed_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// nanobind refuses a call whose arguments do not fit with one TypeError that
// names no argument. The bindings convert every argument themselves (and
// name the one that does not convert), so what is left is an argument list
// that does not bind to the signature: inspect's error for it names the
// missing or unexpected argument. Any other error is raised unchanged. Only
// a refused call comes here.
PyObject* explain_refusal(PyObject* self, PyObject* args, PyObject* kwargs) {
    nb::python_error refused;  // takes the raised error
    try {
        const std::string text = nb::cast<std::string>(nb::str(refused.value()));
        if (text.find("(): incompatible function arguments") == std::string::npos) {
            refused.restore();
            return nullptr;
        }
        // inspect.signature(self).bind(*args, **kwargs): Python code.
        PyObject* bound = call_python([&]() -> PyObject* {
            PyObject* inspect = PyImport_ImportModule("inspect");
            if (inspect == nullptr) return nullptr;
            PyObject* signature = PyObject_CallMethod(inspect, "signature", "O", self);
            Py_DECREF(inspect);
            if (signature == nullptr) return nullptr;
            PyObject* bind = PyObject_GetAttrString(signature, "bind");
            Py_DECREF(signature);
            if (bind == nullptr) return nullptr;
            PyObject* result = PyObject_Call(bind, args, kwargs);
            Py_DECREF(bind);
            return result;
        });
        if (bound == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            // inspect's text names the missing or unexpected argument; a
            // constructor is named by its class, as it was called.
            nb::python_error unbound;
            std::string called = nb::cast<std::string>(nb::str(nb::handle(as_signed(self)->name)));
            if (called == "__init__") {
                called = nb::cast<std::string>(nb::str(nb::handle(as_signed(self)->qualname)));
                called = called.substr(0, called.rfind('.'));
            }
            const std::string message =
                called + "(): " + nb::cast<std::string>(nb::str(unbound.value()));
            PyErr_SetObject(PyExc_TypeError, str(message).ptr());
            return nullptr;
        }
        Py_DECREF(bound);
        refused.restore();
        return nullptr;
    } catch (const std::exception&) {
        // The explanation failed, not the call: report the call's own error.
        PyErr_Clear();
        refused.restore();
        return nullptr;
    }
}

bool refused_as_type_error(PyObject* result) {
    return result == nullptr && PyErr_ExceptionMatches(PyExc_TypeError);
}

PyObject* signed_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* result = PyObject_Call(as_signed(self)->target, args, kwargs);
    if (!refused_as_type_error(result)) return result;
    return explain_refusal(self, args, kwargs);
}

// A refused vectorcall, explained: the arguments as a tuple and a dict, for
// inspect. Out of line, so that the call's own path stays a forward.
[[gnu::noinline, gnu::cold]] PyObject* explain_vectorcall_refusal(PyObject* self,
                                                                  PyObject* const* args,
                                                                  std::size_t nargsf,
                                                                  PyObject* kwnames) {
    nb::python_error refused;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    nb::object tuple = nb::steal(PyTuple_New(nargs));
    nb::object kwargs = nb::steal(PyDict_New());
    if (!tuple.is_valid() || !kwargs.is_valid()) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.ptr(), i, Py_NewRef(args[i]));
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0)
            return nullptr;
    }
    refused.restore();
    return explain_refusal(self, tuple.ptr(), kwargs.ptr());
}

// A call that may not bind (keywords, or a positional count out of range):
// forwarded, and a refusal explained.
[[gnu::noinline]] PyObject* checked_vectorcall(PyObject* self, PyObject* const* args,
                                               std::size_t nargsf, PyObject* kwnames) {
    SignedCallable* s = as_signed(self);
    PyObject* result = s->forward != nullptr
                           ? s->forward(s->target, args, nargsf, kwnames)
                           : PyObject_Vectorcall(s->target, args, nargsf, kwnames);
    if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
    return explain_vectorcall_refusal(self, args, nargsf, kwnames);
}

// The call itself: the target's own vectorcall, arguments untouched. With
// Py_TPFLAGS_METHOD_DESCRIPTOR, `obj.method(...)` calls this with obj as the
// first argument and binds nothing, as for the nanobind method itself.
// Positional arguments that bind leave nothing to explain, so the call is
// handed on as it is, a tail call: a signature costs a call next to nothing.
PyObject* signed_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) {
    SignedCallable* s = as_signed(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && s->forward != nullptr && nargs >= s->min_positional &&
        nargs <= s->max_positional) [[likely]] {
        return s->forward(s->target, args, nargsf, nullptr);
    }
    return checked_vectorcall(self, args, nargsf, kwnames);
}

// Looked up through the class: the callable itself; through an instance: a
// bound method, so inspect drops $self the way it does for Python methods.
PyObject* signed_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    static PyObject* method_type = [] {
        PyObject* types = PyImport_ImportModule("types");
        if (types == nullptr) return static_cast<PyObject*>(nullptr);
        PyObject* t = PyObject_GetAttrString(types, "MethodType");
        Py_DECREF(types);
        return t;
    }();
    if (method_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "types.MethodType is unavailable");
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(method_type, self, instance, nullptr);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_signed(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_signed(self)->qualname);
}
PyObject* get_doc(PyObject* self, void*) {
    return Py_NewRef(as_signed(self)->doc);
}
PyObject* get_text_signature(PyObject* self, void*) {
    return Py_NewRef(as_signed(self)->text_signature);
}
PyObject* get_module(PyObject* self, void*) {
    return PyObject_GetAttrString(as_signed(self)->target, "__module__");
}
PyObject* get_nb_func(PyObject* self, void*) {
    return Py_NewRef(as_signed(self)->target);
}

PyObject* signed_repr(PyObject* self) {
    return PyUnicode_FromFormat("<built-in function %U>", as_signed(self)->qualname);
}

PyGetSetDef signed_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__nb_func__", get_nb_func, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef signed_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(SignedCallable, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot signed_slots[] = {
    {Py_tp_members, signed_members},
    {Py_tp_dealloc, reinterpret_cast<void*>(signed_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(signed_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(signed_clear)},
    {Py_tp_call, reinterpret_cast<void*>(signed_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(signed_get)},
    {Py_tp_repr, reinterpret_cast<void*>(signed_repr)},
    {Py_tp_getset, signed_getset},
    {0, nullptr},
};

PyType_Spec signed_spec = {
    "tavro_packet._native.signed_function",
    static_cast<int>(sizeof(SignedCallable)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    signed_slots,
};

}  // namespace

nb::handle signed_callable_type() {
    static PyObject* type = [] {
        PyObject* t = PyType_FromSpec(&signed_spec);
        if (t == nullptr) throw nb::python_error();
        return t;
    }();
    return type;
}

void sign(nb::handle scope, const char* name, std::string_view args, std::string_view doc) {
    nb::object target = nb::getattr(scope, name);
    // Methods are read from the class dict: getattr on a class would hand
    // back whatever the descriptor binds to.
    if (PyType_Check(scope.ptr())) target = nb::borrow(scope.attr("__dict__")[name]);

    nb::handle type = signed_callable_type();
    auto* self = PyObject_GC_New(SignedCallable, reinterpret_cast<PyTypeObject*>(type.ptr()));
    if (self == nullptr) throw nb::python_error();
    self->target = target.release().ptr();
    self->name = str(name).release().ptr();
    nb::object qualname = nb::getattr(nb::handle(self->target), "__qualname__", nb::none());
    if (qualname.is_none()) qualname = str(name);
    self->qualname = qualname.release().ptr();
    self->doc = doc.empty() ? Py_NewRef(Py_None) : str(doc).release().ptr();
    self->text_signature = str("(" + std::string(args) + ")").release().ptr();
    self->vectorcall = &signed_vectorcall;
    std::tie(self->min_positional, self->max_positional) = positional_range(args);
#ifdef Py_LIMITED_API
    self->forward = nullptr;
#else
    self->forward = PyVectorcall_Function(self->target);
#endif
    PyObject_GC_Track(self);
    nb::object wrapped = nb::steal(reinterpret_cast<PyObject*>(self));
    nb::setattr(scope, name, wrapped);
    if (PyType_Check(scope.ptr()) && std::string_view(name) == "__init__") {
        // nanobind's fast constructor call goes straight to its own
        // __init__; without it, calling the class runs this one, so a
        // refused argument list is explained as for every method.
        reinterpret_cast<PyTypeObject*>(scope.ptr())->tp_vectorcall = nullptr;
    }
}

}  // namespace tavro::native
