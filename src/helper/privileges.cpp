#include "helper/privileges.hpp"

#include <fmt/format.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tavro::helper {

namespace {

helper_protocol::HelperError failure(std::string_view what, int err) {
    return {helper_protocol::ErrorCategory::Internal, err,
            fmt::format("drop the capture's privileges: {}: {}", what, std::strerror(err))};
}

// The sets of a task that give it a capability now or across an exec.
constexpr std::array<std::string_view, 4> kHeldSets = {"CapEff", "CapPrm", "CapInh", "CapAmb"};

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// What one task still holds, as "CapPrm 000001ff, NoNewPrivs 0"; empty
// when it holds nothing, and nothing at all when the task is gone.
std::optional<std::string> held_by(const std::string& task_dir) {
    std::ifstream in(task_dir + "/status");
    if (!in) return std::nullopt;
    std::string held;
    bool saw_no_new_privs = false;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view key(line.data(), colon);
        std::string_view value(line);
        value.remove_prefix(colon + 1);
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        const bool is_set = std::find(kHeldSets.begin(), kHeldSets.end(), key) != kHeldSets.end();
        if (is_set && value.find_first_not_of('0') != std::string_view::npos) {
            held += fmt::format("{}{} {}", held.empty() ? "" : ", ", key, value);
        } else if (key == "NoNewPrivs") {
            saw_no_new_privs = true;
            if (value != "1")
                held += fmt::format("{}NoNewPrivs {}", held.empty() ? "" : ", ", value);
        }
    }
    // A status file cut short by a task that ended meanwhile.
    if (!saw_no_new_privs) return std::nullopt;
    return held;
}

// The first task that still holds something: "task 123 (name) holds ...".
std::expected<std::optional<std::string>, int> first_task_holding() {
    std::error_code error;
    std::vector<std::string> tids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        tids.push_back(entry.path().filename().string());
    }
    if (error) return std::unexpected(error.value());
    for (const std::string& tid : tids) {
        const std::string task_dir = "/proc/self/task/" + tid;
        const auto held = held_by(task_dir);
        if (!held || held->empty()) continue;
        return fmt::format("task {} ({}) still holds {}", tid, read_line(task_dir + "/comm"),
                           *held);
    }
    return std::optional<std::string>{};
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

std::expected<void, helper_protocol::HelperError> check_every_task_dropped() {
    using namespace std::chrono_literals;
    // A thread that the program's pthread_create started drops within
    // microseconds of its start; one that is still holding after this has
    // no drop of its own coming.
    constexpr int kReads = 20;
    constexpr auto kBetweenReads = 25ms;
    std::optional<std::string> holding;
    for (int read = 0; read < kReads; ++read) {
        if (read > 0) std::this_thread::sleep_for(kBetweenReads);
        auto found = first_task_holding();
        if (!found) {
            return std::unexpected(helper_protocol::HelperError{
                helper_protocol::ErrorCategory::Internal, found.error(),
                fmt::format("check that every thread gave up its privileges: read "
                            "/proc/self/task: {}",
                            std::strerror(found.error()))});
        }
        holding = std::move(*found);
        if (!holding) return {};
    }
    return std::unexpected(helper_protocol::HelperError{
        helper_protocol::ErrorCategory::Internal, std::nullopt,
        fmt::format("a thread kept privileges after the capture's drop: {}; a thread that "
                    "neither the helper's drop nor its own start reached (started by the C "
                    "library, or by a preloaded or other library around pthread_create) could "
                    "use them, so the capture does not go on",
                    *holding)});
}

}  // namespace tavro::helper
