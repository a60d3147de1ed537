#include "native/py_remediation.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <exception>
#include <optional>
#include <utility>

#include "helper_protocol/permission_remediation.hpp"

namespace tavro::native {

namespace nb = nanobind;

namespace {

constexpr const char* kFixedInstall =
    "sudo <python of the tavro_packet install> -m tavro_packet install-helper";
constexpr const char* kFixedStatus = "<python of the tavro_packet install> -m tavro_packet status";

std::optional<std::pair<std::string, std::string>> cli_commands() {
    try {
        nb::module_ cli = nb::module_::import_("tavro_packet.cli");
        nb::object install = cli.attr("sudo_command")();
        nb::object status = cli.attr("status_command")();
        if (!nb::isinstance<nb::str>(install) || !nb::isinstance<nb::str>(status)) {
            return std::nullopt;
        }
        return std::pair{nb::cast<std::string>(install), nb::cast<std::string>(status)};
    } catch (const std::exception&) {
        // nb::python_error drops the Python error with it.
        return std::nullopt;
    }
}

}  // namespace

std::string remediation_text() {
    std::optional<std::pair<std::string, std::string>> commands;
    {
        nb::gil_scoped_acquire gil;
        commands = cli_commands();
    }
    if (!commands) return helper_protocol::permission_remediation(kFixedInstall, kFixedStatus);
    return helper_protocol::permission_remediation(commands->first, commands->second);
}

}  // namespace tavro::native
