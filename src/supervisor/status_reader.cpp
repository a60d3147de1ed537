/*
 * Turns the helper's stdout into updates of the shared supervisor state. read_status_stream cuts
 * the byte stream into lines and passes each to handle_status_line. That function does a generic
 * JSON parse only to find a string `type`, checks protocol_major on `started` lines, then decodes
 * the typed line, which store writes under the shared mutex. Drifts go through report_drift, which
 * keeps only the first reader error, and unreadable lines go to UnreadableLines for rate-limited
 * warnings. At end of stream the reader publishes reader_done under the lock and only afterwards
 * sets reader_finished, which tells the supervisor that joining the thread will not block.
 */
#include "supervisor/status_reader.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "helper_protocol/json_reader.hpp"
#include "helper_protocol/permission_remediation.hpp"
#include "helper_protocol/protocol_version.hpp"

namespace tavro::supervisor {

namespace {

// Bytes per read call; a line longer than this spans several reads and collects in `pending`.
constexpr std::size_t kReadBuffer = 8192;

// Empty for an all-whitespace string, else the span from the first to the last non-space
// character: "  {} \r" gives "{}". Used only to detect blank lines.
std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const std::size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

void store(SharedState& shared, helper_protocol::StatusLine line) {
    std::lock_guard lock(shared.mutex);
    SupervisorState& s = shared.state;
    // `started` and `stopped` wake waiters because wait_started and join_reader wait on them;
    // counters wake nobody, since nothing waits for them.
    if (auto* started = std::get_if<helper_protocol::Started>(&line.value)) {
        s.started = std::move(*started);
        shared.changed.notify_all();
    } else if (auto* counters = std::get_if<helper_protocol::Counters>(&line.value)) {
        // Once a terminal line is stored, later `status` lines are ignored, so the terminal line's
        // counters stay final.
        if (!s.stopped) s.counters = *counters;
    } else if (auto* stopped = std::get_if<helper_protocol::Stopped>(&line.value)) {
        s.counters = stopped->counters;
        // Only the first `stopped` line can set this, and only when no stop was requested; error()
        // uses it to tell a helper that ended on its own from one the supervisor signalled.
        if (!s.stopped && !s.stop_requested) s.stopped_unasked = true;
        s.stopped = std::move(*stopped);
        shared.changed.notify_all();
    }
}

// Checks the `started` line's protocol_major before anything else; false
// when it drifted (and was reported).
bool protocol_matches(SharedState& shared, const helper_protocol::JsonValue& object) {
    // find_last takes the last of repeated keys, as the lenient parse does; a value of any kind
    // other than UInt counts as missing.
    const helper_protocol::JsonValue* major = object.find_last("protocol_major");
    if (major == nullptr || major->kind != helper_protocol::JsonValue::Kind::UInt) {
        report_drift(shared, fmt::format("its `started` line carries no protocol_major, so it "
                                         "predates status protocol {}",
                                         helper_protocol::kProtocolMajor));
        return false;
    }
    if (major->uint != helper_protocol::kProtocolMajor) {
        report_drift(shared,
                     fmt::format("it speaks status protocol {}, this tavro-packet speaks {}",
                                 major->uint, helper_protocol::kProtocolMajor));
        return false;
    }
    return true;
}

}  // namespace

std::string drift_text(std::string_view reason) {
    return fmt::format(
        "the installed capture helper and this tavro-packet have drifted: {}. Reinstall the helper "
        "with:\n\n    {}\n",
        reason, helper_protocol::kReinstallCommand);
}

// Every drift is logged, but only the first becomes reader_error, so the error shown names the
// earliest mismatch; the wake-up lets wait_started return it as a start failure.
void report_drift(SharedState& shared, std::string_view reason) {
    std::string text = drift_text(reason);
    TAVRO_LOG_ERROR(kSupervisorLogTarget, text);
    std::lock_guard lock(shared.mutex);
    if (!shared.state.reader_error) shared.state.reader_error = std::move(text);
    shared.changed.notify_all();
}

// Example with lines at 0, 1, 2 and 6 s: the 0 s line is logged with its text; 1 s and 2 s raise
// the count to 2; at 6 s it reaches 3, 6 − 0 ≥ 5, so one warning "3 more" names the 6 s line and
// the count resets. The period runs from the last warning.
void UnreadableLines::seen(std::string_view line) {
    const Clock::time_point now = now_();
    if (!last_warning_) {
        last_warning_ = now;
        TAVRO_LOG_WARN(
            kSupervisorLogTarget,
            fmt::format("unreadable line on the capture helper's status stream: {}", line));
        return;
    }
    ++unreported_;
    if (now - *last_warning_ < kUnreadableLogPeriod) return;
    last_warning_ = now;
    TAVRO_LOG_WARN(kSupervisorLogTarget,
                   fmt::format("{} more unreadable lines on the capture helper's status stream, "
                               "the last: {}",
                               std::exchange(unreported_, 0), line));
}

// Only the count is reported here, without any line's text.
void UnreadableLines::finish() {
    if (unreported_ == 0) return;
    TAVRO_LOG_WARN(kSupervisorLogTarget,
                   fmt::format("{} more unreadable lines on the capture helper's status stream",
                               std::exchange(unreported_, 0)));
}

void handle_status_line(SharedState& shared, std::string_view line) {
    // A fresh counter per call, so every unreadable line given this way is logged with its text.
    UnreadableLines unreadable;
    handle_status_line(shared, line, unreadable);
}

void handle_status_line(SharedState& shared, std::string_view line, UnreadableLines& unreadable) {
    if (trim(line).empty()) return;
    // This parse only routes the line; the typed decode below parses it again.
    const auto generic = helper_protocol::parse_json(line);
    const helper_protocol::JsonValue* type = nullptr;
    if (generic && generic->kind == helper_protocol::JsonValue::Kind::Object) {
        type = generic->find_last("type");
        if (type != nullptr && type->kind != helper_protocol::JsonValue::Kind::String)
            type = nullptr;
    }
    if (type == nullptr) {
        unreadable.seen(line);
        return;
    }
    const std::string_view kind = type->text;
    // The version check runs before the typed decode, so a helper of another protocol is reported
    // as such rather than as a schema mismatch.
    if (kind == helper_protocol::kStartedType && !protocol_matches(shared, *generic)) return;

    auto decoded = helper_protocol::StatusLine::decode(line);
    if (decoded) {
        store(shared, *std::move(decoded));
        return;
    }
    if (kind == helper_protocol::kStartedType || kind == helper_protocol::kStatusType ||
        kind == helper_protocol::kStoppedType) {
        report_drift(shared,
                     fmt::format("its `{}` line does not match the schema this build reads ({})",
                                 kind, decoded.error().to_string()));
        return;
    }
    // A type this build does not know reaches here because its decode failed; it is only logged at
    // debug level, and the capture goes on.
    TAVRO_LOG_DEBUG(
        kSupervisorLogTarget,
        fmt::format("ignoring an unknown `{}` line on the capture helper's status stream", kind));
}

void read_status_stream(const std::shared_ptr<SharedState>& shared, UniqueFd stdout_fd) {
    std::array<char, kReadBuffer> buf;
    std::string pending;
    UnreadableLines unreadable;
    // Hands over every complete line in `pending`; false when one is not
    // UTF-8, which ends the reading.
    const auto take_line = [&](std::string_view line) {
        // Accepts CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // One invalid line ends all reading: the rest of the stream is left unread and the reader
        // is marked done.
        if (!is_valid_utf8(line)) {
            TAVRO_LOG_WARN(kSupervisorLogTarget,
                           "reading the capture helper's status stream: stream did not contain "
                           "valid UTF-8");
            return false;
        }
        handle_status_line(*shared, line, unreadable);
        return true;
    };
    for (bool reading = true; reading;) {
        const ssize_t n = ::read(stdout_fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            TAVRO_LOG_WARN(kSupervisorLogTarget,
                           fmt::format("reading the capture helper's status stream: {}",
                                       std::system_category().message(errno)));
            break;
        }
        if (n == 0) {
            // A last line without its line feed still counts.
            if (!pending.empty()) take_line(pending);
            break;
        }
        // Only the new bytes can hold a line feed: a long line costs one scan.
        std::size_t scan = pending.size();
        pending.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        // `start` and `scan` both move past each line feed: with "a\nb\nc" the lines "a" and "b"
        // are taken, `start` ends at 4, and the erase below keeps "c".
        for (std::size_t lf; (lf = pending.find('\n', scan)) != std::string::npos;
             start = scan = lf + 1) {
            if (!take_line(std::string_view(pending).substr(start, lf - start))) {
                reading = false;
                break;
            }
        }
        pending.erase(0, start);
    }
    // Closed before reader_done is published, so any waiter that sees reader_done knows the read
    // end is already closed.
    stdout_fd.reset();
    unreadable.finish();

    bool died_mid_capture;
    {
        std::lock_guard lock(shared->mutex);
        shared->state.reader_done = true;
        // Decided under the lock; the log line below is written after it is released.
        died_mid_capture = shared->state.started && !shared->state.stopped;
        shared->changed.notify_all();
    }
    if (died_mid_capture) {
        TAVRO_LOG_ERROR(
            kSupervisorLogTarget,
            "the capture helper's status stream ended without a terminal line \u2014 it "
            "died mid-capture; rows it had not yet handed to the agent are lost");
    }
    // Set last, with release ordering paired with the supervisor's acquire loads; once true,
    // join() on this thread only waits for it to return.
    shared->reader_finished.store(true, std::memory_order_release);
}

}  // namespace tavro::supervisor
