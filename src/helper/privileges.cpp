#include "helper/privileges.hpp"

#include <fcntl.h>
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

// A whole file, or the errno of the open or read that failed.
std::expected<std::string, int> read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// What one task still holds, as "CapPrm 000001ff, NoNewPrivs 0" (empty
// when nothing); or why its status does not show that it holds nothing
// (unreadable, or without its NoNewPrivs line).
struct TaskReading {
    std::string held;
    std::optional<std::string> unread;
};

TaskReading read_task(const std::string& task_dir) {
    auto text = read_whole(task_dir + "/status");
    if (!text) {
        return {{}, fmt::format("its status cannot be read ({})", std::strerror(text.error()))};
    }
    std::string held;
    bool saw_no_new_privs = false;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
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
    if (!saw_no_new_privs) return {held, "its status has no NoNewPrivs line"};
    return {held, std::nullopt};
}

std::expected<std::vector<std::string>, int> list_tasks(const std::string& task_root) {
    std::error_code error;
    std::vector<std::string> tids;
    for (const auto& entry : std::filesystem::directory_iterator(task_root, error)) {
        tids.push_back(entry.path().filename().string());
    }
    if (error) return std::unexpected(error.value());
    return tids;
}

// The first task that still holds something, or that cannot be shown to
// hold nothing: "task 123 (name) holds ...". A task whose status cannot
// be read counts unless it has left the task list meanwhile (it ended).
std::expected<std::optional<std::string>, int> first_task_holding(const std::string& task_root) {
    auto tids = list_tasks(task_root);
    if (!tids) return std::unexpected(tids.error());
    for (const std::string& tid : *tids) {
        const std::string task_dir = task_root + "/" + tid;
        const TaskReading reading = read_task(task_dir);
        if (reading.unread) {
            auto now = list_tasks(task_root);
            if (!now) return std::unexpected(now.error());
            if (std::find(now->begin(), now->end(), tid) == now->end()) continue;
            return fmt::format("task {} ({}) cannot be shown to hold nothing: {}", tid,
                               read_line(task_dir + "/comm"), *reading.unread);
        }
        if (reading.held.empty()) continue;
        return fmt::format("task {} ({}) still holds {}", tid, read_line(task_dir + "/comm"),
                           reading.held);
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
    return check_tasks_dropped_in("/proc/self/task", 20, 25ms);
}

std::expected<void, helper_protocol::HelperError> check_tasks_dropped_in(
    const std::string& task_root, int reads, std::chrono::milliseconds between) {
    std::optional<std::string> holding;
    for (int read = 0; read < reads; ++read) {
        if (read > 0) std::this_thread::sleep_for(between);
        auto found = first_task_holding(task_root);
        if (!found) {
            return std::unexpected(helper_protocol::HelperError{
                helper_protocol::ErrorCategory::Internal, found.error(),
                fmt::format("check that every thread gave up its privileges: read {}: {}",
                            task_root, std::strerror(found.error()))});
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
