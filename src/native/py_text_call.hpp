#pragma once
// Asking Python code for a text: a function of a module (of the package,
// of the SDK), called with no argument, with the GIL held.

#include <optional>
#include <string>

namespace tavro::native {

// module.function() when it gives a str; none on any Python error (which
// is dropped) or another result. A thread the interpreter ends inside the
// call at exit parks there (see `call_python`).
std::optional<std::string> call_for_text(const char* module, const char* function);

}  // namespace tavro::native
