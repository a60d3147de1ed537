// Test support, preloaded into the helper: starts, from its constructor
// (before the helper's main), a thread that the helper's pthread_create
// does not reach, the way TAVRO_TEST_KEEPER says:
//   timer       a SIGEV_THREAD timer, whose thread the C library starts;
//   rtld_next   the next pthread_create, looked up with dlsym.
// The thread keeps whatever the process held when it started.

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void on_timer(sigval) {}

void* keep(void*) {
    ::prctl(PR_SET_NAME, "caps-keeper", 0, 0, 0);
    for (;;) ::pause();
    return nullptr;
}

[[gnu::constructor]] void start_keeper() {
    const char* how = std::getenv("TAVRO_TEST_KEEPER");
    if (how == nullptr) return;
    if (std::strcmp(how, "timer") == 0) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD;
        event.sigev_notify_function = on_timer;
        timer_t timer{};
        (void)::timer_create(CLOCK_MONOTONIC, &event, &timer);
    } else if (std::strcmp(how, "rtld_next") == 0) {
        using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
        auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
        pthread_t thread{};
        if (create != nullptr) (void)create(&thread, nullptr, keep, nullptr);
    }
}

}  // namespace
