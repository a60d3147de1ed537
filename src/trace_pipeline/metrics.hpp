#pragma once
// A process-wide metrics facade: counters, gauges and histograms with
// labels, forwarded to whatever recorder the process installed. With none
// installed (the capture helper installs none) each call costs one relaxed
// atomic load.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tavro::trace_pipeline::metrics {

struct Label {
    std::string_view key;
    std::string_view value;
};

class Recorder {
  public:
    virtual ~Recorder() = default;
    virtual void increment_counter(std::string_view name, std::span<const Label> labels,
                                   std::uint64_t delta) = 0;
    virtual void set_gauge(std::string_view name, std::span<const Label> labels, double value) = 0;
    virtual void record_histogram(std::string_view name, std::span<const Label> labels,
                                  double value) = 0;
};

// Replaces the installed recorder; nullptr uninstalls. Any thread.
void install_recorder(std::shared_ptr<Recorder> recorder);

namespace detail {
extern std::atomic<bool> g_recording;
std::shared_ptr<Recorder> current();
}  // namespace detail

// Whether a recorder is installed: a caller whose figures cost something to
// gather (a locked length, a clock read) asks first.
inline bool recording() {
    return detail::g_recording.load(std::memory_order_relaxed);
}

inline void increment_counter(std::string_view name, std::span<const Label> labels,
                              std::uint64_t delta = 1) {
    if (!recording()) return;
    if (auto r = detail::current()) r->increment_counter(name, labels, delta);
}

inline void set_gauge(std::string_view name, std::span<const Label> labels, double value) {
    if (!recording()) return;
    if (auto r = detail::current()) r->set_gauge(name, labels, value);
}

inline void record_histogram(std::string_view name, std::span<const Label> labels, double value) {
    if (!recording()) return;
    if (auto r = detail::current()) r->record_histogram(name, labels, value);
}

}  // namespace tavro::trace_pipeline::metrics
