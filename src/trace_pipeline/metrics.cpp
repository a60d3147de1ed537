/*
 * Keeps the installed recorder in an atomic shared pointer, beside a flag that the inline calls
 * read first so they can skip loading the pointer.
 */
#include "trace_pipeline/metrics.hpp"

namespace tavro::trace_pipeline::metrics {

namespace detail {

std::atomic<bool> g_recording{false};

namespace {
std::atomic<std::shared_ptr<Recorder>> g_recorder;
}  // namespace

std::shared_ptr<Recorder> current() {
    return g_recorder.load();
}

}  // namespace detail

void install_recorder(std::shared_ptr<Recorder> recorder) {
    const bool on = recorder != nullptr;
    detail::g_recorder.store(std::move(recorder));
    // The flag and the pointer may briefly disagree, so the inline calls still check current() for
    // null.
    detail::g_recording.store(on, std::memory_order_relaxed);
}

}  // namespace tavro::trace_pipeline::metrics
