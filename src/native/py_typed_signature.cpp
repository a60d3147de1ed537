#include "native/py_typed_signature.hpp"

#include <deque>

namespace tavro::native::typed_signature {

std::string text_signature(bool method, const Param* params, std::size_t count) {
    std::string text = method ? "$self" : "";
    for (std::size_t i = 0; i < count; ++i) {
        const Param& p = params[i];
        if (!text.empty()) text += ", ";
        if (p.keyword_only && (i == 0 || !params[i - 1].keyword_only)) text += "*, ";
        text += p.name;
        if (!p.default_value.empty()) {
            text += '=';
            text += p.default_value;
        }
    }
    return text;
}

nb::object default_object(std::string_view literal) {
    return nb::module_::import_("ast").attr("literal_eval")(
        nb::str(literal.data(), literal.size()));
}

const char* persistent_name(std::string_view name) {
    // Registration runs once, under the GIL; the names live as long as the
    // bindings that point at them.
    static auto* names = new std::deque<std::string>();
    return names->emplace_back(name).c_str();
}

}  // namespace tavro::native::typed_signature
