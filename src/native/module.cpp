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

// nanobind's module entry point, wrapped below.
#define PyInit__native nanobind_PyInit__native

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

#undef PyInit__native

// The extension keeps process-wide state that one interpreter owns: the exit
// gate and fork handlers, the log queue, the SDK table, and nanobind's
// registry of its types, which a second initialization would take over from
// the main interpreter. CPython 3.11 has no module slot to refuse another
// interpreter, so the entry point refuses before nanobind runs.
extern "C" NB_EXPORT PyObject* PyInit__native();
extern "C" PyObject* PyInit__native() {
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
        PyErr_SetString(PyExc_ImportError,
                        "tavro_packet._native cannot be imported in a subinterpreter: it keeps "
                        "process-wide state (its exit and fork handling, its log queue, the SDK "
                        "table and its Python types) that only the main interpreter can own; "
                        "import tavro_packet in the main interpreter");
        return nullptr;
    }
    return nanobind_PyInit__native();
}
