/*
 * With no causes, the rendered text is the message alone.
 */
#include "base/error.hpp"

namespace tavro {

std::string Error::to_string() const {
    std::string out = message_;
    for (const auto& cause : causes_) {
        out += ": ";
        out += cause;
    }
    return out;
}

}  // namespace tavro
