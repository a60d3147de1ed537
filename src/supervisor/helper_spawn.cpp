/*
 * Starts the capture helper with posix_spawn and explains a kernel refusal to run it. spawn_helper
 * first passes its arguments and the inherited environ through secret_free_command, then builds
 * null-terminated argv and envp arrays. It opens two close-on-exec pipes kept above stderr, and
 * SpawnSetup records the dup2s onto the child's stdin and stdout, a blocked SIGINT and SIGTERM
 * mask, and a new process group. exec_refusal_cause reads the file's security.capability attribute
 * and the CapBnd line of /proc/self/status, and names the permitted capabilities the bounding set
 * lacks.
 */
#include "supervisor/helper_spawn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/url_redaction.hpp"
#include "helper_protocol/capture_options.hpp"

extern char** environ;

namespace tavro::supervisor {

namespace {

std::unexpected<Error> os_error(int err) {
    return failf("{} (os error {})", std::system_category().message(err), err);
}

// Moves a descriptor above stderr, keeping close-on-exec, so that dup2 onto
// 0 or 1 in the child always makes a fresh, inheritable copy.
Result<UniqueFd> above_stdio(UniqueFd fd) {
    // A descriptor already at 3 or above is kept as is. One at 0, 1 or 2 (possible when the host
    // has closed its stdio) is duplicated to the lowest free number from 3 up.
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return os_error(errno);
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // Both ends are created close-on-exec, so only the child's dup2 copies reach the helper. Each
    // end is then moved above stderr, and an error on either returns before the Pipe is handed
    // out.
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    TAVRO_ASSIGN_OR_RETURN(p.read, above_stdio(std::move(p.read)));
    TAVRO_ASSIGN_OR_RETURN(p.write, above_stdio(std::move(p.write)));
    return p;
}

// Holds the posix_spawn file actions and attributes for one spawn. Each is destroyed only if its
// init succeeded, and the object cannot be copied because both are initialised in place.
class SpawnSetup {
  public:
    SpawnSetup() {
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup() {
        if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 or an errno value.
    int prepare(int stdin_fd, int stdout_fd) {
        // A failed init in the constructor surfaces here as ENOMEM, so spawn_helper reports an OS
        // error instead of spawning with unset actions.
        if (!actions_ok_ || !attr_ok_) return ENOMEM;
        // The dup2 actions run in the child in this order. Both sources sit above stderr, so
        // neither is overwritten by the other's target.
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, stdin_fd, STDIN_FILENO)) return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO))
            return e;
        // The stop signals start blocked: the helper's own start-up takes
        // them over, so that a stop in its first milliseconds (while its
        // libraries load) is held for it instead of killing it unheard.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        if (int e = ::posix_spawnattr_setsigmask(&attr_, &stops)) return e;
        // A process group of its own: a terminal's Ctrl-C (or any signal
        // sent to the host's group) does not reach it, so only the
        // supervisor decides when it stops.
        if (int e = ::posix_spawnattr_setpgroup(&attr_, 0)) return e;
        // Neither the mask nor the group takes effect unless its flag is set, so both flags are
        // set together, after their values.
        return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool actions_ok_ = false;
    bool attr_ok_ = false;
};

// The capabilities the kernel knows by name, enough for a capture helper's.
std::string capability_names(std::uint64_t caps) {
    // Each named bit that is set is listed and cleared, and any bits still set are appended in
    // hex. For example, both named bits plus bit 0 give "cap_net_admin,cap_net_raw and
    // capabilities 0x1".
    static constexpr std::pair<int, std::string_view> kNames[] = {{CAP_NET_ADMIN, "cap_net_admin"},
                                                                  {CAP_NET_RAW, "cap_net_raw"}};
    std::string names;
    for (const auto& [bit, name] : kNames) {
        if ((caps >> bit) & 1U) {
            if (!names.empty()) names += ",";
            names += name;
            caps &= ~(std::uint64_t{1} << bit);
        }
    }
    if (caps != 0) names += fmt::format("{}capabilities {:#x}", names.empty() ? "" : " and ", caps);
    return names;
}

// Parses the hex after the 7 characters of "CapBnd:", with stoull skipping the whitespace. An
// unreadable file, a missing line or an unparsable value gives none.
std::optional<std::uint64_t> bounding_set() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("CapBnd:", 0) == 0) {
            try {
                return std::stoull(line.substr(7), nullptr, 16);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> exec_refusal_cause(std::uint64_t file_permitted, bool file_effective,
                                              std::uint64_t bounding) {
    // Only capabilities the file asks for and the bounding set lacks count. For example, permitted
    // 0x6 against bounding 0x3 leaves lacking 0x4. Without the effective flag, this refusal does
    // not apply.
    const std::uint64_t lacking = file_permitted & ~bounding;
    if (!file_effective || lacking == 0) return std::nullopt;
    return fmt::format(
        "the program carries the file capabilities {} and this process's capability bounding set "
        "lacks {} (a container or a service that drops them), so the kernel refuses to run it; "
        "capture from a process whose bounding set keeps them",
        capability_names(file_permitted), capability_names(lacking));
}

std::optional<std::string> exec_refusal_cause(const std::string& path) {
    vfs_ns_cap_data caps{};
    const ssize_t size = ::getxattr(path.c_str(), "security.capability", &caps, sizeof caps);
    // A missing attribute, or one shorter than the revision-1 layout, gives none.
    if (size < static_cast<ssize_t>(XATTR_CAPS_SZ_1)) return std::nullopt;
    const std::uint32_t magic = caps.magic_etc;
    std::uint64_t permitted = caps.data[0].permitted;
    // The upper 32 permitted bits are added only for a later revision whose data is long enough to
    // hold them.
    if ((magic & VFS_CAP_REVISION_MASK) != VFS_CAP_REVISION_1 &&
        size >= static_cast<ssize_t>(XATTR_CAPS_SZ_2)) {
        permitted |= std::uint64_t{caps.data[1].permitted} << 32;
    }
    const auto bounding = bounding_set();
    // Without the bounding set the refusal cannot be judged, so the answer is none.
    if (!bounding) return std::nullopt;
    return exec_refusal_cause(permitted, (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0, *bounding);
}

// Walks args once. An option equal to the agent-url name, followed by a value that redact_url_user
// changes, is dropped together with that value, and the value is kept aside. Any other pair stays,
// as does a trailing option with no value. When several qualify, only the last URL survives.
HelperCommand secret_free_command(std::vector<std::string> args,
                                  const std::vector<std::string>& environment) {
    HelperCommand command;
    const std::string_view option =
        helper_protocol::option_name(helper_protocol::CaptureOption::AgentUrl);
    const std::string prefix = std::string(helper_protocol::kAgentUrlEnv) + "=";
    std::optional<std::string> secret_url;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == option && i + 1 < args.size() &&
            redact_url_user(args[i + 1]) != args[i + 1]) {
            secret_url = std::move(args[i + 1]);
            ++i;
            continue;
        }
        command.args.push_back(std::move(args[i]));
    }
    for (const auto& entry : environment) {
        // One the host happens to carry never reaches the helper.
        if (entry.rfind(prefix, 0) == 0) continue;
        command.environment.push_back(entry);
    }
    // Appended after the filtering, so the helper sees exactly one entry of that name, and it
    // holds the secret URL.
    if (secret_url) command.environment.push_back(prefix + *secret_url);
    return command;
}

Result<SpawnedHelper> spawn_helper(const std::string& path, const std::vector<std::string>& args) {
    // Checked before any pipe is opened, so a refused path leaves nothing open.
    if (path.find('\0') != std::string::npos) return os_error(EINVAL);
    std::vector<std::string> inherited;
    for (char** e = environ; *e != nullptr; ++e) inherited.emplace_back(*e);
    const HelperCommand command = secret_free_command(args, inherited);
    std::vector<char*> argv;
    // argv is the path, then each argument, then the terminating null, hence size plus 2. The
    // c_str pointers stay valid because command and path outlive the posix_spawn call.
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : command.args) {
        if (a.find('\0') != std::string::npos) return os_error(EINVAL);
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(command.environment.size() + 1);
    for (const auto& e : command.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The child reads liveness's read end as its stdin and writes out's write end as its stdout.
    TAVRO_ASSIGN_OR_RETURN(Pipe liveness, make_pipe());
    TAVRO_ASSIGN_OR_RETURN(Pipe out, make_pipe());
    SpawnSetup setup;
    if (int e = setup.prepare(liveness.read.get(), out.write.get())) return os_error(e);

    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the path was resolved and checked once.
    if (int e = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(),
                              envp.data())) {
        return os_error(e);
    }
    // The child holds its own copies; ours of its ends close here.
    return SpawnedHelper{pid, std::move(out.read), std::move(liveness.write)};
}

}  // namespace tavro::supervisor
