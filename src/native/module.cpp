// The Python-visible module tavro_packet._native.

#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_native, m) {
    m.doc() = "Packet capture and decoding for tavro traces.";
}
