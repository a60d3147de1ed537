// The module functions permission_remediation, capture_supported,
// sanitize_name and is_initialized.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>

#include "decode/event_prefix.hpp"
#include "native/py_args.hpp"
#include "native/py_remediation.hpp"
#include "native/py_sdk_abi.hpp"
#include "native/py_text_signature.hpp"

namespace tavro::native {

namespace nb = nanobind;

namespace {

// The capsule lookup's verdict; every error means no.
bool sdk_capsule_usable() {
    // The located ABI is thrown away here: only whether the lookup produced one reaches Python, as
    // a bool.
    return locate_sdk_abi().has_value();
}

}  // namespace

// Each def_signed call gives the Python name, the parameter list for its text signature (empty for
// the three functions that take none), the callable and the docstring.
void register_module_functions(nb::module_& m) {
    // The same remediation_text is appended to the missing-helper error in PacketCapture's
    // constructor and handed to each capture, so the text shown here matches the one raised.
    def_signed(m, "permission_remediation", "", &remediation_text,
               "The platform-specific instructions for granting capture privileges: the same text "
               "CapturePermissionError carries, exposed so that a user interface can show it "
               "before the failure.");
    // Returns true unconditionally: no privilege or interface is probed here, and a refused
    // capture only surfaces at start().
    def_signed(
        m, "capture_supported", "", [] { return true; },
        "Whether live capture is supported here. Live capture is supported on Linux and "
        "macOS only; offline pcap and pcapng decoding works everywhere.");
    // none() lets None past nanobind's dispatch so that take("name") refuses it under the
    // argument's name, while nb::sig keeps the stub's type as plain str.
    def_signed(
        m, "sanitize_name", "name",
        [](Arg<std::string> name) { return decode::sanitize_event_prefix(name.take("name")); },
        "Makes a name safe as an event-name prefix: '.', ':', '@', '/' and white space "
        "collapse to '_', leading and trailing '_' are trimmed, and an empty result becomes "
        "\"capture\". Both capture classes apply it to their names automatically; call it "
        "to predict a catalog path or detect duplicates before constructing anything.",
        nb::arg("name").none(), nb::sig("def sanitize_name(name: str) -> str"));
    // Shares the capsule lookup through sdk_capsule_usable, so it answers exactly what that lookup
    // answers.
    def_signed(m, "is_initialized", "", &sdk_capsule_usable,
               "Whether the tavro_sdk capsule can be located and has a version this build can "
               "call. The SDK publishes the capsule when tavro_sdk is imported, so this checks "
               "that the import has run. Never raises.");
}

}  // namespace tavro::native
