/*
 * Turns each status line into one JSON object and writes it, with its line feed, to a descriptor
 * under a mutex; the process-wide writer sits on stdout. encode picks the fields by the line's
 * variant. emit encodes outside the lock, then writes unless a stopped line has already gone out.
 * The ns helpers convert durations into counter values.
 */
#include "helper/status_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/overloaded.hpp"
#include "base/saturating.hpp"
#include "helper/json_writer.hpp"
#include "helper/write_all.hpp"

namespace tavro::helper::status {

namespace {

void write_counters(JsonObjectWriter& w, const helper_protocol::Counters& c) {
    // Fields follow the order of kCounterFields, each read through a member pointer, so a counter
    // listed there appears in both counters and stopped lines.
    for (const auto& f : helper_protocol::kCounterFields) w.field(f.name, c.*(f.member));
}

void report_write_failure(int err) {
    const std::string message =
        fmt::format("tavro-packet-helper: could not write a status line: {}\n", std::strerror(err));
    (void)write_all(STDERR_FILENO, message);
}

}  // namespace

std::string encode(const helper_protocol::StatusLine& line) {
    std::string out;
    out.reserve(128);
    JsonObjectWriter w(out);
    // The type key is written first for every variant, before the visit adds the variant's own
    // keys.
    w.field("type", line.type());
    std::visit(Overloaded{
                   [&](const helper_protocol::Started& s) {
                       w.field("protocol_major", std::uint64_t{s.protocol_major});
                       w.field("protocol_minor", std::uint64_t{s.protocol_minor});
                       w.field("helper_version", s.helper_version);
                       w.field("pid", std::uint64_t{s.pid});
                       w.field("interface", s.interface);
                       w.field("name", s.name);
                       w.field("source", s.source);
                       w.field("ifindex", std::uint64_t{s.ifindex});
                       w.field("link_type", std::uint64_t{s.link_type});
                       w.field("snaplen", std::uint64_t{s.snaplen});
                       w.field("promiscuous", s.promiscuous);
                       if (s.kernel_agent_filter) {
                           w.field("kernel_agent_filter", *s.kernel_agent_filter);
                       } else {
                           w.null_field("kernel_agent_filter");
                       }
                   },
                   [&](const helper_protocol::Counters& c) { write_counters(w, c); },
                   [&](const helper_protocol::Stopped& s) {
                       w.field("reason", s.reason.name());
                       if (s.category) w.field("category", *s.category);
                       if (s.sys_errno) w.field("errno", std::int64_t{*s.sys_errno});
                       if (s.detail) w.field("detail", *s.detail);
                       write_counters(w, s.counters);
                   },
               },
               line.value);
    w.finish();
    return out;
}

void StatusWriter::emit(const helper_protocol::StatusLine& line) {
    // Encoding runs before the lock, so the critical section holds only the check and the write.
    const bool terminal = std::holds_alternative<helper_protocol::Stopped>(line.value);
    std::string text = encode(line);
    text += '\n';
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // The flag is set before the write, so even a failed terminal write blocks every later line.
    if (terminal) stopped_ = true;
    // Written straight to the descriptor: no stdio buffer to flush, and one
    // write per line unless the pipe takes it in parts.
    if (const int err = write_all(fd_, text); err != 0) report_write_failure(err);
}

bool StatusWriter::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

StatusWriter& stdout_writer() {
    static StatusWriter writer(STDOUT_FILENO);
    return writer;
}

std::uint64_t ns(std::chrono::nanoseconds d) {
    // Negative durations count as 0 rather than wrapping: -5 ns gives 0, not 2^64 - 5.
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

std::uint64_t ns(LongDuration d) {
    // For example, secs 3 and nanos 250 give 3000000250; a secs value whose product passes the u64
    // maximum stays at that maximum instead of wrapping.
    return saturating_add(saturating_mul(d.secs, 1'000'000'000), d.nanos);
}

}  // namespace tavro::helper::status
