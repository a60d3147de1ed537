#pragma once
// The failure of a system call on one interface, classified by errno the
// way Python sees it: a refused call (EPERM, EACCES), an interface the system
// does not have (ENXIO, ENODEV), or any other error with its context.

#include <string>
#include <utility>

namespace tavro::supervisor {

struct CaptureOpenError {
    enum class Kind { PermissionDenied, InterfaceNotFound, Io };

    Kind kind = Kind::Io;
    std::string interface;
    std::string context;      // Io: what was being done
    int sys_errno = 0;        // PermissionDenied and Io
    std::string remediation;  // PermissionDenied: how to grant capture access

    static Kind kind_of(int err);

    // `remediation` is asked for its text only for a refused call.
    template <typename Remediation>
    static CaptureOpenError from_errno(int err, std::string context, std::string interface,
                                       Remediation&& remediation) {
        CaptureOpenError e{kind_of(err), std::move(interface), std::move(context), err, {}};
        if (e.kind == Kind::PermissionDenied) e.remediation = remediation();
        return e;
    }

    static CaptureOpenError interface_not_found(std::string interface) {
        return {Kind::InterfaceNotFound, std::move(interface), {}, 0, {}};
    }

    // The message Python shows.
    std::string to_string() const;
};

}  // namespace tavro::supervisor
