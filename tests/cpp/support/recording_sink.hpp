#pragma once
// A PacketSink for tests: records every call in order, with the schemas,
// cells and value tables it was given, and fails or waits where a test
// scripts it to.

#include <arrow/type.h>
#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "decode/packet_sink.hpp"
#include "decode/value_tables.hpp"
#include "trace/cell_value.hpp"

namespace tavro::test_support {

using namespace tavro::decode;  // support for the decode tests

struct RecordedEvent {
    std::string name;
    std::shared_ptr<arrow::Schema> schema;
};

struct RecordedRow {
    std::string event;
    std::int64_t time_ns;
    std::vector<trace::RowCell> cells;
};

struct RecordedValueTable {
    std::string event;
    std::string field;
    std::vector<std::pair<std::uint64_t, std::string>> entries;

    friend bool operator==(const RecordedValueTable&, const RecordedValueTable&) = default;
};

class RecordingSink {
  public:
    struct Event {
        std::string name;
    };

    // Script. The next `fail_add_event` registrations fail.
    int fail_add_event = 0;
    // Fields whose value table is refused.
    std::set<std::string> refused_tables;
    // Indexes (from 0, over every log_at call) of rows that fail.
    std::set<std::size_t> failing_rows;
    // How long each log_at waits on a timer before it records its row.
    std::chrono::milliseconds log_wait{0};

    // Record: one line per call, in order ("add_event x", "add_value_table
    // x.f", "log_at x"), and what each call carried.
    std::vector<std::string> calls;
    std::vector<RecordedEvent> events;
    std::vector<RecordedRow> rows;
    std::vector<RecordedValueTable> value_tables;

    asio::awaitable<Result<Event>> add_event(std::string name,
                                             std::shared_ptr<arrow::Schema> schema) {
        calls.push_back("add_event " + name);
        if (fail_add_event > 0) {
            --fail_add_event;
            co_return fail("scripted add_event failure");
        }
        for (const RecordedEvent& e : events) {
            if (e.name == name) co_return failf("Event={} already exists", name);
        }
        events.push_back({name, std::move(schema)});
        co_return Event{std::move(name)};
    }

    asio::awaitable<Status> log_at(Event& event, std::int64_t time_ns,
                                   std::span<const trace::RowCell> cells) {
        const std::size_t index = log_calls_++;
        calls.push_back("log_at " + event.name);
        // Read before waiting: the cells are valid until this completes, and
        // a copy shows what the sink was given at the call.
        std::vector<trace::RowCell> copy(cells.begin(), cells.end());
        if (log_wait.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, log_wait);
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (failing_rows.contains(index)) co_return failf("scripted failure of row {}", index);
        rows.push_back({event.name, time_ns, std::move(copy)});
        co_return Status{};
    }

    asio::awaitable<Status> add_value_table(Event& event, std::string_view field,
                                            std::span<const ValueLabel> entries) {
        calls.push_back(fmt::format("add_value_table {}.{}", event.name, field));
        if (refused_tables.contains(std::string(field)))
            co_return failf("Field '{}' refused", field);
        RecordedValueTable table{event.name, std::string(field), {}};
        for (const ValueLabel& e : entries) table.entries.emplace_back(e.key, std::string(e.label));
        value_tables.push_back(std::move(table));
        co_return Status{};
    }

  private:
    std::size_t log_calls_ = 0;
};

static_assert(PacketSink<RecordingSink>);

}  // namespace tavro::test_support
