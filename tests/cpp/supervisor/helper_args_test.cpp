#include "supervisor/helper_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dissect/ip_address.hpp"

namespace tavro::supervisor {
namespace {

using Args = std::vector<std::string>;

HelperSettings defaults() {
    HelperSettings s;
    s.interface = "en0";
    s.name = "en0";
    s.agent_url = "grpc://127.0.0.1:2300";
    return s;
}

decode::AgentFilter exclusion(std::initializer_list<const char*> addrs, std::uint16_t port) {
    std::vector<dissect::IpAddress> parsed;
    for (const char* a : addrs) parsed.push_back(*dissect::IpAddress::parse(a));
    return *decode::AgentFilter::from_addrs(parsed, port);
}

const Args kDefaultArgs = {"capture",
                           "--interface",
                           "en0",
                           "--name",
                           "en0",
                           "--source",
                           "Packet",
                           "--agent-url",
                           "grpc://127.0.0.1:2300",
                           "--snaplen",
                           "0",
                           "--buffer-bytes",
                           "8388608",
                           "--stats-interval",
                           "1",
                           "--stored-frame-bytes",
                           "256"};

Args with(Args base, const Args& tail) {
    base.insert(base.end(), tail.begin(), tail.end());
    return base;
}

TEST(HelperArgs, Table) {
    struct Case {
        const char* name;
        HelperSettings settings;
        Args want;
    };
    std::vector<Case> cases;
    cases.push_back({"defaults", defaults(), kDefaultArgs});
    {
        auto s = defaults();
        s.agent_exclusion = exclusion({"127.0.0.1"}, 2300);
        cases.push_back({"derived exclusion", s,
                         with(kDefaultArgs, {"--exclude-agent-addr", "127.0.0.1",
                                             "--exclude-agent-port", "2300"})});
    }
    {
        auto s = defaults();
        s.stats_interval_secs = 0;
        s.stats_interval_nanos = 250'000'000;
        auto want = kDefaultArgs;
        want[14] = "0.25";
        cases.push_back({"250 ms", s, want});
    }
    {
        auto s = defaults();
        s.stored_frame_bytes.reset();
        auto want = kDefaultArgs;
        want.resize(15);
        want.push_back("--stored-frame-bytes-unlimited");
        cases.push_back({"unlimited storage", s, want});
    }
    {
        auto s = defaults();
        s.promiscuous = true;
        s.exclude_outgoing = true;
        s.log_frames = false;
        s.snaplen = 96;
        s.buffer_bytes = 67108864;
        s.source = "Mine";
        s.agent_exclusion = exclusion({"10.0.0.1", "::ffff:10.0.0.2", "fe80:0:0::1"}, 0);
        Args want = {"capture",
                     "--interface",
                     "en0",
                     "--name",
                     "en0",
                     "--source",
                     "Mine",
                     "--agent-url",
                     "grpc://127.0.0.1:2300",
                     "--snaplen",
                     "96",
                     "--buffer-bytes",
                     "67108864",
                     "--stats-interval",
                     "1",
                     "--promiscuous",
                     "--exclude-outgoing",
                     "--no-log-frames",
                     "--stored-frame-bytes",
                     "256",
                     "--exclude-agent-addr",
                     "10.0.0.1",
                     "--exclude-agent-addr",
                     "10.0.0.2",
                     "--exclude-agent-addr",
                     "fe80::1",
                     "--exclude-agent-port",
                     "0"};
        cases.push_back({"every flag, three addresses", s, want});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = helper_args(c.settings);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, c.want);
    }
}

// The helper takes at most 8 exclusion addresses; more are refused here,
// with its own reason, rather than by the helper's exit 2.
TEST(HelperArgs, RefusesMoreAgentAddressesThanTheHelperTakes) {
    auto s = defaults();
    s.agent_exclusion = exclusion({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                   "10.0.0.6", "10.0.0.7", "10.0.0.8"},
                                  2300);
    EXPECT_TRUE(helper_args(s).has_value());
    s.agent_exclusion = exclusion({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                   "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9"},
                                  2300);
    const auto got = helper_args(s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(),
              "exclude_agent_addrs: 9 agent addresses exceeds the 8 whose compiled filter still "
              "fits in BPF_MAXINSNS");
}

TEST(HelperArgs, RefusesNulInsteadOfCuttingShort) {
    const struct {
        std::string HelperSettings::*field;
        const char* what;
    } fields[] = {{&HelperSettings::interface, "the interface name"},
                  {&HelperSettings::name, "the capture name"},
                  {&HelperSettings::source, "the source name"},
                  {&HelperSettings::agent_url, "the agent URL"}};
    for (const auto& f : fields) {
        SCOPED_TRACE(f.what);
        auto s = defaults();
        (s.*f.field) += std::string("\0tail", 5);
        const auto got = helper_args(s);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().to_string(),
                  std::string(f.what) + " holds a NUL byte, which a command line cannot carry");
    }
}

TEST(SecondsText, ShortestFixedForm) {
    const struct {
        std::uint64_t secs;
        std::uint32_t nanos;
        const char* want;
    } cases[] = {
        {1, 0, "1"},
        {1, 500'000'000, "1.5"},
        {0, 1'000'000, "0.001"},
        {0, 250'000'000, "0.25"},
        {0, 100'000'000, "0.1"},
        {3600, 0, "3600"},
        {0, 1, "0.000000001"},
        {18446744073709551615ULL, 0, "18446744073709551616"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(seconds_text(c.secs, c.nanos), c.want);
    }
}

}  // namespace
}  // namespace tavro::supervisor
