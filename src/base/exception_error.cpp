/*
 * Rethrows the stored exception only to catch it again and read its message. Anything not derived
 * from std::exception gets a fixed text instead.
 */
#include "base/exception_error.hpp"

#include <fmt/format.h>

namespace tavro {

Error exception_error(const std::exception_ptr& e, std::string_view what_failed) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return Error(fmt::format("{}: {}", what_failed, ex.what()));
    } catch (...) {
        return Error(fmt::format("{} with an unknown exception", what_failed));
    }
}

}  // namespace tavro
