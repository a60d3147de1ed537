#include "supervisor/capture_open_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tavro::supervisor {
namespace {

TEST(CaptureOpenError, ClassifiesErrnoAndSaysWhat) {
    struct Case {
        int err;
        CaptureOpenError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {EPERM, CaptureOpenError::Kind::PermissionDenied,
         "permission denied opening eth0 (EPERM): packet capture needs elevated "
         "privileges.\n\nGRANT IT\n"},
        {EACCES, CaptureOpenError::Kind::PermissionDenied,
         "permission denied opening eth0 (EACCES): packet capture needs elevated "
         "privileges.\n\nGRANT IT\n"},
        {ENXIO, CaptureOpenError::Kind::InterfaceNotFound,
         "network interface 'eth0' not found \u2014 call tavro_packet.list_interfaces() to see "
         "what is available"},
        {ENODEV, CaptureOpenError::Kind::InterfaceNotFound,
         "network interface 'eth0' not found \u2014 call tavro_packet.list_interfaces() to see "
         "what is available"},
        {ENOMEM, CaptureOpenError::Kind::Io, "getifaddrs: Cannot allocate memory"},
    };
    for (const auto& c : cases) {
        int asked = 0;
        auto e = CaptureOpenError::from_errno(c.err, "getifaddrs", "eth0", [&] {
            ++asked;
            return std::string("GRANT IT\n");
        });
        EXPECT_EQ(e.kind, c.kind) << c.err;
        EXPECT_EQ(e.to_string(), c.text) << c.err;
        // The remediation text is only built for a refusal.
        EXPECT_EQ(asked, c.kind == CaptureOpenError::Kind::PermissionDenied ? 1 : 0) << c.err;
    }
}

}  // namespace
}  // namespace tavro::supervisor
