#pragma once
// Counts heap allocations in a benchmark program: operator new (plain and
// aligned), aligned_alloc (where Asio takes coroutine frames from, and the
// trace column writer its buffers), and those of Arrow's default memory
// pool (builders, arrays, IPC buffers), which bypass both.
// Include it in exactly one file of a program; it replaces the global
// allocation functions.

// The counting operator new forwards to malloc, so free is its match; GCC
// cannot see that across the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arrow/memory_pool.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tavro::bench {

inline std::atomic<std::uint64_t> g_allocations{0};

inline std::uint64_t allocations() {
    return g_allocations.load(std::memory_order_relaxed) +
           static_cast<std::uint64_t>(arrow::default_memory_pool()->num_allocations());
}

}  // namespace tavro::bench

void* operator new(std::size_t n) {
    tavro::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align) {
    tavro::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = ::memalign(static_cast<std::size_t>(align), n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
    tavro::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return ::memalign(align, n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
