#include "native/py_remediation.hpp"

#include <optional>
#include <string>
#include <utility>

#include "helper_protocol/permission_remediation.hpp"
#include "native/py_interpreter_exit.hpp"
#include "native/py_text_call.hpp"

namespace tavro::native {

namespace {

// A str-returning function of tavro_packet.cli, called with no argument;
// none on any Python error (the error is dropped).
std::optional<std::string> cli_text(const char* name) {
    return call_for_text("tavro_packet.cli", name);
}

struct Remediation {
    std::string install{helper_protocol::kFixedInstallCommand};
    std::string status{helper_protocol::kFixedStatusCommand};
    helper_protocol::GrantGap gap = helper_protocol::GrantGap::Unknown;
    std::string add_member;
    std::string cause;
};

helper_protocol::GrantGap gap_named(const std::string& name) {
    using helper_protocol::GrantGap;
    if (name == "not_granted") return GrantGap::NotGranted;
    if (name == "not_in_group") return GrantGap::NotInGroup;
    if (name == "not_in_this_login") return GrantGap::NotInThisLogin;
    if (name == "cannot_use") return GrantGap::CannotUse;
    return GrantGap::Unknown;
}

// The commands come as a pair: one missing gives the fixed texts for both.
// What the package finds missing for this user only sharpens the text.
Remediation ask_cli() {
    Remediation r;
    auto install = cli_text("sudo_command");
    auto status = cli_text("status_command");
    if (!install || !status) return r;
    r.install = std::move(*install);
    r.status = std::move(*status);
    auto gap = cli_text("grant_gap");
    if (!gap) return r;
    r.gap = gap_named(*gap);
    if (r.gap == helper_protocol::GrantGap::NotInGroup) {
        auto add = cli_text("add_member_command");
        if (!add) {
            r.gap = helper_protocol::GrantGap::Unknown;
            return r;
        }
        r.add_member = std::move(*add);
    }
    // A grant this capture cannot use: the package's cause, or no gap.
    if (r.gap == helper_protocol::GrantGap::CannotUse) {
        auto cause = cli_text("grant_gap_cause");
        if (!cause) {
            r.gap = helper_protocol::GrantGap::Unknown;
            return r;
        }
        r.cause = std::move(*cause);
    }
    return r;
}

}  // namespace

std::string remediation_text() {
    Remediation r;
    {
        // Once the interpreter exits, the fixed texts: no Python code.
        const GilAcquire gil;
        if (gil.held()) r = ask_cli();
    }
    return helper_protocol::permission_remediation(r.install, r.status, r.gap, r.add_member,
                                                   r.cause);
}

}  // namespace tavro::native
