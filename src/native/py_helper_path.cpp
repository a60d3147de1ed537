// The supervisor's one seam into Python: asking the tavro_packet package
// where its helper is staged. Installed when the extension loads, so the
// supervisor's own code never includes Python.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <exception>
#include <optional>
#include <string>

#include "supervisor/helper_discovery.hpp"

namespace nb = nanobind;

namespace tavro::native {

namespace {

// tavro_packet.helper_path(), when it gives a str. The caller holds the
// interpreter lock; every Python error is discarded and means "no path".
std::optional<std::string> ask_python_package() {
    try {
        nb::object result = nb::module_::import_("tavro_packet").attr("helper_path")();
        if (!nb::isinstance<nb::str>(result)) return std::nullopt;
        return nb::cast<std::string>(result);
    } catch (const std::exception&) {
        // Not `...`: that would swallow the forced unwind of a thread that
        // the interpreter ends at exit.
        return std::nullopt;
    }
}

[[maybe_unused]] const bool kInstalled =
    (supervisor::set_python_helper_path_source(&ask_python_package), true);

}  // namespace

}  // namespace tavro::native
