// The Python-visible module tavro_packet._native. Members are added in a
// fixed order: the classes, then the functions, then the exception types.

#include <nanobind/nanobind.h>

#include "native/py_interpreter_exit.hpp"

namespace nb = nanobind;

namespace tavro::native {

void register_capture_stats(nb::module_& m);
void register_interface_info(nb::module_& m);
void register_metrics(nb::module_& m);
void register_packet_capture(nb::module_& m);
void register_packet_decoder(nb::module_& m);
void register_list_interfaces(nb::module_& m);
void register_module_functions(nb::module_& m);
void register_exceptions(nb::module_& m);
void install_python_logging();

}  // namespace tavro::native

NB_MODULE(_native, m) {
    using namespace tavro::native;
    m.doc() =
        "Packet capture and decoding into tavro traces: live capture through a helper "
        "process, and in-process decoding of frames, pcap and pcapng.";
    register_capture_stats(m);
    register_interface_info(m);
    register_metrics(m);
    register_packet_capture(m);
    register_packet_decoder(m);
    register_list_interfaces(m);
    register_module_functions(m);
    register_exceptions(m);
    install_python_logging();
    exit_gate::install();
    nb::module_::import_("sys").attr("modules")["tavro_packet._native"] = m;
}
