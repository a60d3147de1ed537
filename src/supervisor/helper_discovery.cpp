/*
 * Finds the helper executable. The TAVRO_PACKET_HELPER value takes priority over the path a
 * registered Python callback supplies. The callback is stored in an atomic, so it can be
 * registered on one thread and called on another. Each candidate is reduced to an absolute,
 * symlink-free path that must be a regular file this process can execute.
 */
#include "supervisor/helper_discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>

namespace tavro::supervisor {

namespace {

// Null until set_python_helper_path_source is called. While it is null, python_helper_path()
// returns none.
std::atomic<HelperPathSource> g_source{nullptr};

// The absolute, symlink-free path of `path` when it names a regular file
// this process may execute. A text holding NUL cannot name a file.
std::optional<std::string> runnable(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(path);
    // realpath allocates the result with malloc, so it is released with free when it goes out of
    // scope. It fails for missing paths, so those return none.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) return std::nullopt;
    struct stat st {};
    // access(X_OK) alone lets root pass on a directory.
    if (::stat(resolved.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (::access(resolved.get(), X_OK) != 0) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

void set_python_helper_path_source(HelperPathSource source) {
    // The release store pairs with the acquire load in python_helper_path, so a reader that sees
    // the pointer also sees what was written before it was set.
    g_source.store(source, std::memory_order_release);
}

std::optional<std::string> python_helper_path() {
    const HelperPathSource source = g_source.load(std::memory_order_acquire);
    if (source == nullptr) return std::nullopt;
    return source();
}

Result<std::string> find_helper_from(std::optional<std::string_view> env_value,
                                     const std::optional<std::string>& python_path) {
    // An empty variable counts as unset. A set but unusable value is an error and does not fall
    // back to the Python path.
    if (env_value && !env_value->empty()) {
        if (auto path = runnable(*env_value)) return *std::move(path);
        return failf("{} names {}, which is not an executable file", kHelperEnvVar, *env_value);
    }
    if (!python_path) {
        return fail(
            "this install of tavro_packet stages no capture helper that runs on this machine, "
            "though a release wheel carries one, so this is either a source or editable install "
            "(build and stage the helper with scripts/install.sh, or point TAVRO_PACKET_HELPER at "
            "a built tavro-packet-helper) or a wheel built for another architecture");
    }
    if (auto path = runnable(*python_path)) return *std::move(path);
    return failf("{} is not executable by this session", *python_path);
}

Result<std::string> find_helper(const std::optional<std::string>& python_path) {
    // The variable's text is passed on as a view, so the environment must not change before
    // find_helper_from finishes.
    const char* env = std::getenv(std::string(kHelperEnvVar).c_str());
    return find_helper_from(env ? std::optional<std::string_view>(env) : std::nullopt, python_path);
}

}  // namespace tavro::supervisor
