#pragma once
// Text signatures that Python's introspection reads.
//
// CPython takes a builtin's signature from the start of its docstring,
// "name(args)\n--\n\nbody", and inspect.signature reads it back through
// __text_signature__. nanobind's function objects carry neither, so
// inspect.signature cannot read them. A signed callable wraps one function
// or method that nanobind bound: it forwards every call unchanged, answers
// __text_signature__, __doc__ (the body), __name__ and __qualname__, and as
// a class attribute binds to an instance like a method. A call goes through
// vectorcall straight to the nanobind function, and `obj.method(...)` binds
// nothing (a method descriptor, as nanobind's own methods are), so the
// signature costs a call nothing measurable. The nanobind object stays
// reachable as __nb_func__, so the stub generator still renders the typed
// signature.
//
// Everything here runs with the GIL held.

#include <nanobind/nanobind.h>

#include <string_view>
#include <utility>

namespace tavro::native {

namespace nb = nanobind;

// Replaces `scope.name`, a nanobind function of a module or method of a
// class, by a signed callable whose docstring is "name(args)\n--\n\ndoc".
// A method's args start with "$self".
void sign(nb::handle scope, const char* name, std::string_view args, std::string_view doc);

// m.def or cls.def, then sign.
template <typename Scope, typename Func, typename... Extra>
void def_signed(Scope& scope, const char* name, std::string_view args, Func&& f, const char* doc,
                const Extra&... extra) {
    scope.def(name, std::forward<Func>(f), extra..., doc);
    sign(scope, name, args, doc);
}

// The type of signed callables.
nb::handle signed_callable_type();

}  // namespace tavro::native
