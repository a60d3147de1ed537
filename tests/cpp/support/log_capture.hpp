/*
 * Records log events for the lifetime of a LogCapture. The constructor installs a Sink with a
 * filter parsed from the directives, the Sink copies each record into a LoggedEvent under its
 * mutex, and the destructor uninstalls logging. Readers take a copy of the list under the same
 * lock.
 */
#pragma once
// Test support: records log events while alive.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace tavro::test_support {

struct LoggedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // Returns the first field with that name, or an empty string when none matches.
    std::string field(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) return v;
        }
        return {};
    }
};

class LogCapture {
  public:
    explicit LogCapture(std::string_view directives = "trace") : sink_(std::make_shared<Sink>()) {
        log::install(log::Filter::parse(directives).value(), sink_);
    }
    ~LogCapture() { log::uninstall(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedEvent> events() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->events;
    }

    // Events whose message equals `message`.
    std::vector<LoggedEvent> with_message(std::string_view message) const {
        auto all = events();
        std::erase_if(all, [&](const LoggedEvent& e) { return e.message != message; });
        return all;
    }

    std::size_t count(std::string_view message) const { return with_message(message).size(); }

  private:
    struct Sink final : log::Sink {
        void write(const log::Record& r) noexcept override {
            // Any exception, such as a failed allocation, is swallowed so that write keeps its
            // noexcept promise; that event is then not recorded.
            try {
                std::lock_guard lock(mutex);
                LoggedEvent e{r.level, std::string(r.target), std::string(r.message), {}};
                for (const auto& [n, v] : r.fields) e.fields.emplace_back(std::string(n), v);
                events.push_back(std::move(e));
            } catch (...) {
            }
        }
        mutable std::mutex mutex;
        std::vector<LoggedEvent> events;
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace tavro::test_support
