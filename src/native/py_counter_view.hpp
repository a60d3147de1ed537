#pragma once
// Binds one view of the capture's counters (decode/counters.hpp) as a
// read-only Python class: an attribute per counter the view shows, with the
// table's meaning as its doc, an `_ms` twin for each `_ns` counter, and a
// repr of `name=value` in table order that shows the `_ms` twins.

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "decode/counters.hpp"

namespace tavro::native {

template <typename Set>
void bind_counter_view(nanobind::module_& m, const char* name, const char* doc) {
    namespace nb = nanobind;
    constexpr std::string_view kNs = "_ns";
    nb::class_<Set> cls(m, name, doc);
    for (const decode::CounterField<Set>& f : decode::kCounterFields<Set>) {
        if (!decode::shown(f)) continue;
        const auto member = f.member;
        cls.def_prop_ro(
            f.name.data(), [member](const Set& s) { return s.*member; }, f.meaning.data());
    }
    for (const decode::CounterField<Set>& f : decode::kCounterFields<Set>) {
        if (!decode::shown(f) || !f.name.ends_with(kNs)) continue;
        const auto member = f.member;
        const std::string ms_name = fmt::format("{}_ms", f.name.substr(0, f.name.size() - 3));
        const std::string ms_doc = fmt::format("{} in milliseconds.", f.name);
        cls.def_prop_ro(
            ms_name.c_str(),
            [member](const Set& s) { return static_cast<double>(s.*member) / 1'000'000.0; },
            ms_doc.c_str());
    }
    cls.def("__repr__", [name = std::string_view(name)](const Set& s) {
        std::string out = fmt::format("{}(", name);
        std::string_view sep;
        for (const decode::CounterField<Set>& f : decode::kCounterFields<Set>) {
            if (!decode::shown(f)) continue;
            const std::uint64_t v = s.*f.member;
            if (f.name.ends_with(kNs)) {
                fmt::format_to(std::back_inserter(out), "{}{}_ms={:.3f}", sep,
                               f.name.substr(0, f.name.size() - 3),
                               static_cast<double>(v) / 1'000'000.0);
            } else {
                fmt::format_to(std::back_inserter(out), "{}{}={}", sep, f.name, v);
            }
            sep = ", ";
        }
        out += ')';
        return out;
    });
}

}  // namespace tavro::native
