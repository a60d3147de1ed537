// Every thread that starts through pthread_create begins with no
// capability and no way to gain one. Capabilities belong to each thread,
// and libraries start threads before main (libarrow's allocator starts its
// background thread from a library constructor) while the process still
// holds what it needs to open the capture: the drop in main reaches none
// of them. So the helper defines pthread_create itself; every call that
// resolves the symbol through the dynamic linker, a library's included,
// reaches this one first, and the new thread drops everything before its
// routine runs.
//
// What this does not reach: threads the C library starts through its own
// internal entry (a SIGEV_THREAD timer's or mq_notify's helper thread), a
// library that looks up the next pthread_create itself (dlsym with
// RTLD_NEXT) or calls clone directly. Such a thread started before main's
// drop keeps what the process held; check_every_task_dropped, after that
// drop, reads every task and stops the helper before the first frame if
// one does. A thread started after the drop, by whatever route, inherits
// the empty sets of the thread that started it. Linked into the program only, never into the test
// binaries.

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "helper/privileges.hpp"
#include "helper/startup_failure.hpp"

namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadStart {
    void* (*routine)(void*);
    void* arg;
};

// libc's pthread_create (or a sanitizer's, which calls libc's). Looked up
// on first use: the first call may come from a library constructor, before
// any static object of the helper exists.
CreateThread next_create_thread() {
    static std::atomic<CreateThread> next{nullptr};
    CreateThread found = next.load(std::memory_order_acquire);
    if (found == nullptr) {
        found = reinterpret_cast<CreateThread>(::dlsym(RTLD_NEXT, "pthread_create"));
        next.store(found, std::memory_order_release);
    }
    return found;
}

void* start_without_privileges(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    std::free(raw);
    if (auto dropped = tavro::helper::drop_privileges(); !dropped) {
        // A thread that could keep a capability must not run at all.
        tavro::helper::write_stderr("tavro-packet-helper: " + dropped.error().to_string() +
                                    " (in a new thread)\n");
        ::_exit(1);
    }
    return start.routine(start.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*routine)(void*), void* __restrict arg) noexcept {
    const CreateThread create = next_create_thread();
    if (create == nullptr) return EAGAIN;
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return EAGAIN;
    *start = ThreadStart{routine, arg};
    const int rc = create(thread, attr, &start_without_privileges, start);
    if (rc != 0) std::free(start);
    return rc;
}
