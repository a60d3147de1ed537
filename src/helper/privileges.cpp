#include "helper/privileges.hpp"

#include <fmt/format.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tavro::helper {

namespace {

helper_protocol::HelperError failure(std::string_view what, int err) {
    return {helper_protocol::ErrorCategory::Internal, err,
            fmt::format("drop the capture's privileges: {}: {}", what, std::strerror(err))};
}

}  // namespace

std::expected<void, helper_protocol::HelperError> drop_privileges() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return std::unexpected(failure("PR_SET_NO_NEW_PRIVS", errno));
    }
    // EINVAL: a kernel without ambient capabilities has none to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        return std::unexpected(failure("PR_CAP_AMBIENT_CLEAR_ALL", errno));
    }
    // Dropping from the bounding set needs CAP_SETPCAP: root drops it all,
    // a granted user none of it (EPERM), and EINVAL marks the kernel's last
    // capability. The empty permitted set below is what holds either way.
    for (unsigned long cap = 0; cap < 64; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
        if (errno == EINVAL || errno == EPERM) break;
        return std::unexpected(failure("PR_CAPBSET_DROP", errno));
    }
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) != 0) return std::unexpected(failure("capset", errno));
    return {};
}

}  // namespace tavro::helper
