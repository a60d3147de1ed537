// The supervisor's one seam into Python: asking the tavro_packet package
// where its helper is staged. Installed when the extension loads, so the
// supervisor's own code never includes Python.

#include <optional>
#include <string>

#include "native/py_text_call.hpp"
#include "supervisor/helper_discovery.hpp"

namespace tavro::native {

namespace {

// tavro_packet.helper_path(), when it gives a str. The caller holds the
// interpreter lock; every Python error is discarded and means "no path".
std::optional<std::string> ask_python_package() {
    return call_for_text("tavro_packet", "helper_path");
}

[[maybe_unused]] const bool kInstalled =
    (supervisor::set_python_helper_path_source(&ask_python_package), true);

}  // namespace

}  // namespace tavro::native
