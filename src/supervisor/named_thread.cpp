#include "supervisor/named_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <string>
#include <utility>

namespace tavro::supervisor {

Result<std::thread> start_named_thread(std::string_view name,
                                       std::move_only_function<void()> body) {
    std::string cut(name.substr(0, kThreadNameMax));
    // The new thread inherits the creator's mask: block everything for the
    // creation only, then give the creator its own mask back.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
    Result<std::thread> result = fail("thread not created");
    try {
        result = std::thread([cut = std::move(cut), body = std::move(body)]() mutable {
            (void)::pthread_setname_np(::pthread_self(), cut.c_str());
            body();
        });
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace tavro::supervisor
