// Python's InterfaceInfo and list_interfaces().

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "native/py_exceptions.hpp"
#include "native/py_interpreter_exit.hpp"
#include "native/py_logging.hpp"
#include "native/py_remediation.hpp"
#include "native/py_text_signature.hpp"
#include "supervisor/capture_open_error.hpp"
#include "supervisor/interface_list.hpp"

namespace tavro::native {

namespace nb = nanobind;

namespace {

// Builds the addresses list by hand, each one quoted and comma-separated: two addresses a and b
// give ["a", "b"]. The flags print under the shorter names up, running and loopback, and mac is
// left out.
std::string interface_repr(const supervisor::InterfaceInfo& i) {
    std::string addresses = "[";
    for (std::size_t n = 0; n < i.addresses.size(); ++n) {
        if (n != 0) addresses += ", ";
        addresses += fmt::format("\"{}\"", i.addresses[n]);
    }
    addresses += "]";
    return fmt::format(
        "InterfaceInfo(name={}, index={}, up={}, running={}, loopback={}, addresses={})", i.name,
        i.index, i.is_up, i.is_running, i.is_loopback, addresses);
}

std::vector<supervisor::InterfaceInfo> list_interfaces_py() {
    // Constructed before the lock is released and destroyed on both the return path and the raise
    // path.
    const DeliverLogsOnExit logs;
    std::expected<std::vector<supervisor::InterfaceInfo>, int> listed;
    {
        // The interface query runs with the GIL released only within this inner scope, so other
        // Python threads can run meanwhile; the lock is held again before listed is read or any
        // Python error is raised.
        const GilRelease unlocked;
        listed = supervisor::list_interfaces();
    }
    // The error side holds an errno value. It becomes a CaptureOpenError tied to getifaddrs and
    // the interface list, with remediation text, and raise_capture_open_error then raises the
    // exception type for its kind.
    if (!listed) {
        raise_capture_open_error(supervisor::CaptureOpenError::from_errno(
            listed.error(), "getifaddrs", "interface list", remediation_text));
    }
    return std::move(*listed);
}

}  // namespace

void register_interface_info(nb::module_& m) {
    nb::class_<supervisor::InterfaceInfo>(
        m, "InterfaceInfo",
        "One network interface as getifaddrs(3) reports it.\n\n"
        "An interface picker calls list_interfaces() at render time to build its options.")
        .def_ro("name", &supervisor::InterfaceInfo::name,
                "Interface name, for example en0 or eth0.")
        .def_ro("index", &supervisor::InterfaceInfo::index, "Kernel interface index.")
        .def_ro("is_up", &supervisor::InterfaceInfo::is_up, "IFF_UP: administratively enabled.")
        .def_ro("is_running", &supervisor::InterfaceInfo::is_running,
                "IFF_RUNNING: link usable, carrier present.")
        .def_ro("is_loopback", &supervisor::InterfaceInfo::is_loopback, "IFF_LOOPBACK.")
        .def_ro("addresses", &supervisor::InterfaceInfo::addresses,
                "IPv4 and IPv6 addresses in presentation form.")
        .def_ro("mac", &supervisor::InterfaceInfo::mac,
                "Colon-separated hardware address, when the system exposes one.")
        .def("__repr__", &interface_repr);
}

void register_list_interfaces(nb::module_& m) {
    // Bound to list_interfaces_py, so each Python call goes through the GIL release and the
    // errno-to-exception mapping above.
    def_signed(m, "list_interfaces", "", &list_interfaces_py,
               "Enumerates the host's network interfaces, sorted by name; loopback is always "
               "included.");
}

}  // namespace tavro::native
