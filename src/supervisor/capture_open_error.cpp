/*
 * Maps a failed system call's errno to one of three kinds and turns each kind into the message
 * Python shows. A refused call names EPERM or EACCES and adds the remediation text. A missing
 * interface points to list_interfaces(). Every other error pairs the caller's context with
 * strerror.
 */
#include "supervisor/capture_open_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tavro::supervisor {

CaptureOpenError::Kind CaptureOpenError::kind_of(int err) {
    // Any errno outside these four counts as Io. For example, ENOMEM becomes Io and is reported
    // through its context text.
    switch (err) {
        case EPERM:
        case EACCES:
            return Kind::PermissionDenied;
        case ENXIO:
        case ENODEV:
            return Kind::InterfaceNotFound;
        default:
            return Kind::Io;
    }
}

std::string CaptureOpenError::to_string() const {
    switch (kind) {
        case Kind::PermissionDenied:
            return fmt::format(
                "permission denied opening {} ({}): packet capture needs elevated "
                "privileges.\n\n{}",
                interface, sys_errno == EPERM ? "EPERM" : "EACCES", remediation);
        case Kind::InterfaceNotFound:
            return fmt::format(
                "network interface '{}' not found \u2014 call tavro_packet.list_interfaces() to "
                "see what is available",
                interface);
        case Kind::Io:
            // Io, and any value outside the enum, falls through to the generic "context: strerror"
            // message.
            break;
    }
    return fmt::format("{}: {}", context, std::strerror(sys_errno));
}

}  // namespace tavro::supervisor
