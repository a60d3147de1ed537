#include "decode/counters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string_view>

#include "decode/metrics.hpp"

namespace tavro::decode {
namespace {

using Counters = CounterSet<std::uint64_t, CounterView::StatusLine>;
using Stats = CounterSet<std::uint64_t, CounterView::CaptureStats>;

// Every counter numbered by its position in the table, from 1.
Counters numbered() {
    Counters c;
    std::uint64_t v = 1;
    for (const auto& f : kCounterFields<Counters>) c.*f.member = v++;
    return c;
}

TEST(Counters, EveryRowNamesItsOwnMemberOnce) {
    const Counters c = numbered();
    std::set<std::string_view> names;
    std::set<std::uint64_t> values;
    for (const auto& f : kCounterFields<Counters>) {
        EXPECT_TRUE(names.insert(f.name).second) << f.name;
        // A row that repeated another's member would see its number
        // overwritten.
        EXPECT_TRUE(values.insert(c.*f.member).second) << f.name;
        EXPECT_FALSE(f.meaning.empty()) << f.name;
    }
    // Every member of the set is some row's: a member no row names keeps 0.
    EXPECT_EQ(sizeof(Counters), kCounterCount * sizeof(std::uint64_t));
}

TEST(Counters, AViewTakesExactlyTheCountersItShows) {
    const Counters all = numbered();
    const auto stats = shown_counters<Stats>(all);
    const auto metrics = shown_counters<MetricsSnapshot>(all);
    std::uint64_t v = 1;
    for (std::size_t i = 0; i < kCounterCount; ++i, ++v) {
        const auto& f = kCounterFields<Counters>[i];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(stats.*kCounterFields<Stats>[i].member, (f.shown & kInCaptureStats) ? v : 0);
        EXPECT_EQ(metrics.*kCounterFields<MetricsSnapshot>[i].member,
                  (f.shown & kInMetrics) ? v : 0);
    }
    const std::set<std::string_view> in_both = {"packets_truncated"};
    for (const auto& f : kCounterFields<Counters>) {
        EXPECT_EQ(in_both.contains(f.name), (f.shown & kInCaptureStats) && (f.shown & kInMetrics))
            << f.name;
    }
}

TEST(Counters, TheDecodersMetricsCopyIntoTheStatusLineAndNothingElse) {
    Metrics m;
    for (const auto& f : kCounterFields<Metrics>) {
        (m.*f.member).store(1000, std::memory_order_relaxed);
    }
    Counters c = numbered();
    copy_shown_counters(m.snapshot(), c);
    std::uint64_t v = 1;
    for (const auto& f : kCounterFields<Counters>) {
        EXPECT_EQ(c.*f.member, (f.shown & kInMetrics) ? 1000 : v) << f.name;
        ++v;
    }
}

// Each owner's copy takes its own rows and leaves every other counter as
// it was, so that gathering the status line from its owners fills each
// counter once.
TEST(Counters, AnOwnersCopyTakesExactlyItsOwnRows) {
    for (const CounterOwner owner : {CounterOwner::Metrics, CounterOwner::ReadLoop,
                                     CounterOwner::RowLedger, CounterOwner::Uptime}) {
        SCOPED_TRACE(static_cast<int>(owner));
        Counters from;
        for (const auto& f : kCounterFields<Counters>) from.*f.member = 1000;
        Counters c = numbered();
        copy_owned_counters(owner, from, c);
        std::uint64_t v = 1;
        for (const auto& f : kCounterFields<Counters>) {
            EXPECT_EQ(c.*f.member, f.owner == owner ? 1000 : v) << f.name;
            ++v;
        }
    }
}

}  // namespace
}  // namespace tavro::decode
