/*
 * Tests the capture helper's command-line layer: `parse` turning an argument vector into a Help,
 * Version or Capture invocation, `collect_args` turning argv into strings, `seconds_to_duration`
 * and `LongDuration::saturated` for the stats interval, and the fixed usage and version texts.
 * Three local helpers carry most cases. `capture_with` supplies the three required capture
 * options, so a case states only what it adds. `parse_error` reduces a result to its error text,
 * and `parse_config` reduces it to the parsed CaptureConfig. Errors are compared as whole strings,
 * so a reworded message fails here just as a changed rule does.
 */
#include "helper/cli.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/strict_number.hpp"

namespace tavro::helper::cli {
namespace {

using Args = std::vector<std::string>;

// The three required options, ahead of the ones a case adds.
Args capture_with(Args extra) {
    // The required options come first and the case's extras follow them, so an extra that repeats
    // one of these three, such as a second --interface, is reported by the parser as given more
    // than once.
    Args args = {"capture", "--interface", "lo", "--name", "n", "--agent-url", "grpc://h:1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Returns the placeholder "<parsed>" on success instead of calling error() on a value, so a case
// that unexpectedly parses fails as a readable string mismatch rather than as an exception.
std::string parse_error(const Args& args) {
    const auto got = parse(args);
    if (got) return "<parsed>";
    return got.error();
}

// Records a failed parse as a test failure carrying the error text. It returns a
// default-constructed CaptureConfig for a failure or for a non-Capture result such as Help, so the
// caller's field checks still run and std::get is never reached with the wrong alternative.
CaptureConfig parse_config(const Args& args) {
    const auto got = parse(args);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
    if (!got || !std::holds_alternative<Capture>(*got)) return {};
    return std::get<Capture>(*got).config;
}

// An empty argument list means Help. The help and version words are matched exactly, and whatever
// follows them ("junk") is ignored rather than rejected.
TEST(CliParse, CommandsAndHelp) {
    EXPECT_EQ(parse({}), Invocation(Help{}));
    for (const char* word : {"help", "--help", "-h"})
        EXPECT_EQ(parse(Args{word, "junk"}), Invocation(Help{}));
    for (const char* word : {"--version", "-V"})
        EXPECT_EQ(parse(Args{word, "junk"}), Invocation(Version{}));
    // "Capture" and "--Help" differ from known words only by letter case, and both are refused as
    // unknown commands that quote the word as given.
    EXPECT_EQ(parse_error({"Capture"}), "unknown command 'Capture'");
    EXPECT_EQ(parse_error({"--Help"}), "unknown command '--Help'");
}

// The integer cases fix each option's range: 4294967296 (2^32) is not a valid --snaplen or
// --stored-frame-bytes, 65536 is not a valid port, and 18446744073709551616 (2^64) is not a valid
// --buffer-bytes, which also has its own inclusive 67108864 cap. A minus sign, hex, blanks, empty
// text, a bare plus and a doubled plus are all refused as not numbers.
TEST(CliParse, ErrorTexts) {
    const std::string any_text =
        "the 'any' pseudo-device is not supported by the capture helper: it yields cooked SLL "
        "framing, which this decoder does not read \u2014 bind a real interface instead";
    // These are nine distinct IPv4 addresses, one more than the eight the parser accepts. The port
    // is supplied so that the address count, not the missing-port rule, is what fails.
    const std::string nine_hosts[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                      "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9"};
    Args nine = capture_with({"--exclude-agent-port", "1"});
    for (const auto& h : nine_hosts) nine.insert(nine.end(), {"--exclude-agent-addr", h});

    struct Case {
        Args args;
        std::string error;
    };
    // The table also fixes the order of checks. Unknown and repeated options are reported during
    // the scan, before any missing required option ("capture --bogus"), and a repeated --interface
    // is reported ahead of the 'any' refusal. After the scan, the interface is checked before
    // --name and --name before --agent-url, so "en 0" is reported even though --name is absent.
    // The zero --stored-frame-bytes error holds whether or not --no-log-frames is given.
    const Case cases[] = {
        {{"capture"}, "capture requires --interface <IF>"},
        {{"capture", "--name", "n", "--agent-url", "u"}, "capture requires --interface <IF>"},
        {{"capture", "--interface", "any", "--name", "x", "--agent-url", "grpc://h:1"}, any_text},
        {{"capture", "--interface", "en 0"}, "interface name contains an illegal character ' '"},
        {{"capture", "--interface", "lo"}, "capture requires --name <NAME>"},
        {{"capture", "--interface", "lo", "--name", ""}, "--name is empty"},
        {{"capture", "--interface", "lo", "--name", "n"},
         "capture requires --agent-url <URL>: live capture streams to an agent"},
        {{"capture", "--bogus"}, "unknown option '--bogus'"},
        {{"capture", "lo"}, "unknown option 'lo'"},
        {{"capture", "--interface=lo"}, "unknown option '--interface=lo'"},
        {{"capture", "--inter", "lo"}, "unknown option '--inter'"},
        {{"capture", "-i", "lo"}, "unknown option '-i'"},
        {{"capture", "--name"}, "--name needs a value"},
        {{"capture", "--interface", "lo", "--interface", "lo"}, "--interface given more than once"},
        {{"capture", "--interface", "any", "--interface", "lo"},
         "--interface given more than once"},
        {{"capture", "--source", "a", "--source", "b"}, "--source given more than once"},
        {{"capture", "--agent-url", "a", "--agent-url", "b"}, "--agent-url given more than once"},
        {capture_with({"--snaplen", "-1"}), "--snaplen '-1' is not a valid number"},
        {capture_with({"--snaplen", "0x10"}), "--snaplen '0x10' is not a valid number"},
        {capture_with({"--snaplen", "4294967296"}), "--snaplen '4294967296' is not a valid number"},
        {capture_with({"--snaplen", ""}), "--snaplen '' is not a valid number"},
        {capture_with({"--snaplen", "+"}), "--snaplen '+' is not a valid number"},
        {capture_with({"--snaplen", "++1"}), "--snaplen '++1' is not a valid number"},
        {capture_with({"--snaplen", " 1"}), "--snaplen ' 1' is not a valid number"},
        {capture_with({"--snaplen", "1", "--snaplen", "2"}), "--snaplen given more than once"},
        // The second value is parsed before the repetition is noticed.
        {capture_with({"--snaplen", "1", "--snaplen", "x"}), "--snaplen 'x' is not a valid number"},
        {capture_with({"--buffer-bytes", "18446744073709551616"}),
         "--buffer-bytes '18446744073709551616' is not a valid number"},
        {capture_with({"--buffer-bytes", "67108865"}),
         "--buffer-bytes 67108865 exceeds the 67108864-byte maximum; it sizes both libpcap's "
         "buffer "
         "and the read buffer this process allocates up front"},
        {capture_with({"--buffer-bytes", "1", "--buffer-bytes", "1"}),
         "--buffer-bytes given more than once"},
        {capture_with({"--stored-frame-bytes", "4294967296"}),
         "--stored-frame-bytes '4294967296' is not a valid number"},
        {capture_with({"--exclude-agent-port", "65536"}),
         "--exclude-agent-port '65536' is not a valid number"},
        {capture_with({"--exclude-agent-port", "1", "--exclude-agent-port", "1"}),
         "--exclude-agent-port given more than once"},
        {capture_with({"--stats-interval", "abc"}),
         "--stats-interval 'abc' is not a number of seconds"},
        {capture_with({"--stats-interval", "0x1p3"}),
         "--stats-interval '0x1p3' is not a number of seconds"},
        {capture_with({"--stats-interval", " 1"}),
         "--stats-interval ' 1' is not a number of seconds"},
        {capture_with({"--stats-interval", "1e"}),
         "--stats-interval '1e' is not a number of seconds"},
        {capture_with({"--stats-interval", "."}),
         "--stats-interval '.' is not a number of seconds"},
        {capture_with({"--stats-interval", "nan(1)"}),
         "--stats-interval 'nan(1)' is not a number of seconds"},
        {capture_with({"--stats-interval", "0"}),
         "--stats-interval must be a positive, finite number of seconds"},
        {capture_with({"--stats-interval", "-1"}),
         "--stats-interval must be a positive, finite number of seconds"},
        {capture_with({"--stats-interval", "inf"}),
         "--stats-interval must be a positive, finite number of seconds"},
        {capture_with({"--stats-interval", "-Infinity"}),
         "--stats-interval must be a positive, finite number of seconds"},
        {capture_with({"--stats-interval", "NaN"}),
         "--stats-interval must be a positive, finite number of seconds"},
        {capture_with({"--stats-interval", "1e400"}),
         "--stats-interval must be a positive, finite number of seconds"},
        {capture_with({"--stats-interval", "1e-400"}),
         "--stats-interval must be a positive, finite number of seconds"},
        {capture_with({"--stats-interval", "1e20"}), "--stats-interval '1e20' is out of range"},
        {capture_with({"--stats-interval", "18446744073709551616"}),
         "--stats-interval '18446744073709551616' is out of range"},
        {capture_with({"--stats-interval", "0.0009"}),
         "--stats-interval '0.0009' rounds to 900µs, below the 1ms minimum; a zero interval panics "
         "the "
         "stats ticker once the capture is already running"},
        {capture_with({"--stats-interval", "1e-12"}),
         "--stats-interval '1e-12' rounds to 0ns, below the 1ms minimum; a zero interval panics "
         "the "
         "stats ticker once the capture is already running"},
        {capture_with({"--stats-interval", "0.0009999994"}),
         "--stats-interval '0.0009999994' rounds to 999.999µs, below the 1ms minimum; a zero "
         "interval "
         "panics the stats ticker once the capture is already running"},
        {capture_with({"--stats-interval", "1", "--stats-interval", "1"}),
         "--stats-interval given more than once"},
        {capture_with({"--stored-frame-bytes", "5", "--stored-frame-bytes-unlimited"}),
         "--stored-frame-bytes and --stored-frame-bytes-unlimited are mutually exclusive"},
        {capture_with({"--stored-frame-bytes", "0"}),
         "--stored-frame-bytes 0 stores nothing; use --no-log-frames, or "
         "--stored-frame-bytes-unlimited "
         "to store every captured byte"},
        {capture_with({"--stored-frame-bytes", "0", "--no-log-frames"}),
         "--stored-frame-bytes 0 stores nothing; use --no-log-frames, or "
         "--stored-frame-bytes-unlimited "
         "to store every captured byte"},
        {capture_with({"--exclude-agent-addr", "host"}),
         "--exclude-agent-addr 'host' is not an IP address"},
        {capture_with({"--exclude-agent-addr", "[::1]"}),
         "--exclude-agent-addr '[::1]' is not an IP address"},
        {capture_with({"--exclude-agent-addr", "fe80::1%lo"}),
         "--exclude-agent-addr 'fe80::1%lo' is not an IP address"},
        {capture_with({"--exclude-agent-addr", "1.2.3.4:5"}),
         "--exclude-agent-addr '1.2.3.4:5' is not an IP address"},
        {capture_with({"--exclude-agent-addr", std::string("1.2.3.4\0x", 9)}),
         "--exclude-agent-addr '" + std::string("1.2.3.4\0x", 9) + "' is not an IP address"},
        {capture_with({"--exclude-agent-addr", "1.2.3.4"}),
         "--exclude-agent-addr needs --exclude-agent-port"},
        {capture_with({"--exclude-agent-port", "1"}),
         "--exclude-agent-port needs at least one --exclude-agent-addr"},
        {capture_with({"--exclude-agent-addr", "0.0.0.0", "--exclude-agent-port", "1"}),
         "--exclude-agent-addr: agent address 0.0.0.0 is a wildcard bind address; no captured "
         "packet "
         "carries it \u2014 pass the concrete addresses the agent is reachable on"},
        {nine, "9 agent addresses exceeds the 8 whose compiled filter still fits in BPF_MAXINSNS"},
    };
    // Each case's arguments are joined with spaces into the failure message, so a failing row
    // identifies itself; the trailing space is harmless.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(parse_error(c.args), c.error) << joined;
    }
}

TEST(CliParse, DefaultsAndEveryOption) {
    // Only the three required options are given, so every other field shows the parser's default.
    const CaptureConfig d = parse_config(capture_with({}));
    EXPECT_EQ(d.interface, "lo");
    EXPECT_EQ(d.name, "n");
    EXPECT_EQ(d.agent_url, "grpc://h:1");
    EXPECT_EQ(d.source, "Packet");
    EXPECT_EQ(d.snaplen, 0u);
    EXPECT_FALSE(d.promiscuous);
    EXPECT_EQ(d.buffer_bytes, 8388608u);
    EXPECT_FALSE(d.exclude_outgoing);
    // One second is held as a seconds count plus a nanoseconds count, here 1 and 0.
    EXPECT_EQ(d.stats_interval, (LongDuration{1, 0}));
    EXPECT_TRUE(d.log_frames);
    EXPECT_EQ(d.stored_frame_bytes, 256u);
    EXPECT_TRUE(d.exclude_agent_addrs.empty());
    EXPECT_FALSE(d.exclude_agent_port.has_value());

    // Every valued option takes the next argument verbatim, so "--weird" becomes the source. "+64"
    // shows that one leading plus is allowed, 67108864 shows the buffer maximum is inclusive, and
    // the doubled --promiscuous shows that flags may repeat while valued options may not.
    const CaptureConfig all = parse_config(capture_with({"--source",
                                                         "--weird",
                                                         "--snaplen",
                                                         "+64",
                                                         "--buffer-bytes",
                                                         "67108864",
                                                         "--stats-interval",
                                                         "0.25",
                                                         "--stored-frame-bytes",
                                                         "9",
                                                         "--promiscuous",
                                                         "--promiscuous",
                                                         "--exclude-outgoing",
                                                         "--no-log-frames",
                                                         "--exclude-agent-addr",
                                                         "127.0.0.1",
                                                         "--exclude-agent-addr",
                                                         "::ffff:127.0.0.1",
                                                         "--exclude-agent-addr",
                                                         "::1",
                                                         "--exclude-agent-port",
                                                         "0"}));
    EXPECT_EQ(all.source, "--weird");
    EXPECT_EQ(all.snaplen, 64u);
    EXPECT_EQ(all.buffer_bytes, 67108864u);
    // 0.25 s is stored as 0 seconds plus 250000000 ns.
    EXPECT_EQ(all.stats_interval, (LongDuration{0, 250'000'000}));
    EXPECT_EQ(all.stored_frame_bytes, 9u);
    EXPECT_TRUE(all.promiscuous);
    EXPECT_TRUE(all.exclude_outgoing);
    EXPECT_FALSE(all.log_frames);
    ASSERT_EQ(all.exclude_agent_addrs.size(), 2u);
    EXPECT_EQ(all.exclude_agent_addrs[0].to_text().view(), "127.0.0.1");
    EXPECT_EQ(all.exclude_agent_addrs[1].to_text().view(), "::1");
    EXPECT_EQ(all.exclude_agent_port, 0);

    // The unlimited flag may repeat as well, and it leaves stored_frame_bytes as nullopt instead
    // of a byte count.
    EXPECT_EQ(parse_config(capture_with({"--stored-frame-bytes-unlimited",
                                         "--stored-frame-bytes-unlimited"}))
                  .stored_frame_bytes,
              std::nullopt);
    // Zero is accepted for --buffer-bytes, whereas zero for --stored-frame-bytes is refused in the
    // error table.
    EXPECT_EQ(parse_config(capture_with({"--buffer-bytes", "0"})).buffer_bytes, 0u);
    // 0.001 is exactly the minimum and passes, while 0.0009999994 in the error table rounds to
    // 999999 ns and fails. The minimum is applied to the rounded nanoseconds, not to the text.
    EXPECT_EQ(parse_config(capture_with({"--stats-interval", "0.001"})).stats_interval,
              (LongDuration{0, 1'000'000}));
    // 1e12 seconds is far beyond what std::chrono::nanoseconds can hold, yet it is accepted,
    // because LongDuration keeps whole seconds apart from nanoseconds. Values at or above 2^64
    // seconds, such as 1e20 in the error table, are out of range.
    EXPECT_EQ(parse_config(capture_with({"--stats-interval", "1e12"})).stats_interval,
              (LongDuration{1'000'000'000'000, 0}));
    // --name takes the next argument whatever it looks like.
    EXPECT_EQ(
        parse_config({"capture", "--interface", "lo", "--name", "--source", "--agent-url", "u"})
            .name,
        "--source");
}

// There are nine --exclude-agent-addr arguments but only eight distinct addresses, because the
// last is the IPv4-mapped form of 10.0.0.1. After merging, eight remain and the parse passes,
// whereas nine distinct addresses are refused in the error table; the limit counts addresses after
// duplicates are merged.
TEST(CliParse, NineArgumentsNamingEightAddressesPass) {
    Args args = capture_with({"--exclude-agent-port", "2300"});
    for (int i = 1; i <= 8; ++i)
        args.insert(args.end(), {"--exclude-agent-addr", fmt::format("10.0.0.{}", i)});
    args.insert(args.end(), {"--exclude-agent-addr", "::ffff:10.0.0.1"});
    EXPECT_EQ(parse_config(args).exclude_agent_addrs.size(), 8u);
}

// seconds_to_duration turns a double count of seconds into whole seconds plus nanoseconds. It
// rounds to the nearest nanosecond and breaks exact ties toward the even nanosecond count.
TEST(CliParse, StatsIntervalRoundsToNearestNanosecondTiesToEven) {
    struct Case {
        double seconds;
        LongDuration expected;
    };
    const Case cases[] = {
        {1.5, {1, 500'000'000}},
        {0.001, {0, 1'000'000}},
        {1e-9, {0, 1}},
        {1e12, {1'000'000'000'000, 0}},
        {18446744073709549568.0, {18446744073709549568u, 0}},  // largest double below 2^64
        // Exact halves of a nanosecond: odd multiples of 2^-10 s.
        {0x1p-10, {0, 976'562}},     // 976562.5 ns, down to even
        {0x1.8p-9, {0, 2'929'688}},  // 2929687.5 ns, up to even
    };
    // Each failure prints the input seconds, so the failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(seconds_to_duration(c.seconds), c.expected) << c.seconds;
    // 2^64 seconds is the first double that no longer fits the 64-bit unsigned seconds count, so
    // it yields nullopt, while the largest double below it converts exactly.
    EXPECT_EQ(seconds_to_duration(18446744073709551616.0), std::nullopt);
    // saturated() converts to std::chrono::nanoseconds and clamps at its maximum. 1e12 s far
    // exceeds that maximum, {9223372036, 854775807} equals it exactly, and one nanosecond less
    // comes back unchanged.
    EXPECT_EQ((LongDuration{1'000'000'000'000, 0}).saturated(), std::chrono::nanoseconds::max());
    EXPECT_EQ((LongDuration{9'223'372'036, 854'775'807}).saturated(),
              std::chrono::nanoseconds::max());
    EXPECT_EQ((LongDuration{9'223'372'036, 854'775'806}).saturated().count(),
              9'223'372'036'854'775'806);
}

// argv[0] is dropped, and a valid two-byte UTF-8 sequence passes through untouched. The position
// in the error counts argv from zero with the program name included, so the lone 0xff byte at
// argv[3] is reported as "argument 3".
TEST(CliCollectArgs, RefusesInvalidUtf8ByPosition) {
    const char* good[] = {"prog", "capture", "\xc3\xa9"};
    EXPECT_EQ(collect_args(3, good), (std::vector<std::string>{"capture", "\xc3\xa9"}));
    const char* bad[] = {"prog", "capture", "--name", "\xff"};
    EXPECT_EQ(collect_args(4, bad).error(), "argument 3 is not valid UTF-8");
}

// The usage text byte for byte: it is generated from the option table and
// the parser's defaults, so a renamed option or a changed default shows
// here as a changed line.
TEST(Cli, UsageText) {
    const std::string_view expected =
        "tavro-packet-helper: the capture process. Emits rows to an agent, never a socket or a "
        "privilege.\n"
        "\n"
        "USAGE:\n"
        "    tavro-packet-helper capture --interface <IF> --name <NAME> --agent-url <URL>\n"
        "    tavro-packet-helper --version\n"
        "\n"
        "CAPTURE OPTIONS:\n"
        "    --interface <IF>            Device to bind. 'any' is refused.\n"
        "    --name <NAME>               Event prefix: {NAME}/packets and {NAME}/stats.\n"
        "    --agent-url <URL>           Stream to an agent (grpc://host:port). Required.\n"
        "    --source <NAME>             Trace source name. Default: Packet\n"
        "    --snaplen <BYTES>           Bytes kept per packet. 0 = whole frame (default).\n"
        "    --promiscuous               Join the interface's promiscuous group. OFF by\n"
        "                                default, unlike tcpdump/dumpcap: on a shared\n"
        "                                segment the default would record a neighbor's\n"
        "                                traffic into a trace that leaves this host.\n"
        "    --buffer-bytes <BYTES>      libpcap buffer size: the TPACKET ring on\n"
        "                                Linux, BIOCSBLEN on macOS. Default 8388608,\n"
        "                                maximum 67108864 (64 MiB). Not SO_RCVBUF, so\n"
        "                                no net.core.rmem_max clamp applies.\n"
        "    --exclude-outgoing          Drop frames this host transmitted. On Linux\n"
        "                                the kernel keeps them out of the ring, so this\n"
        "                                saves ring room as well as rows and decode.\n"
        "                                Loopback always does this regardless.\n"
        "    --stats-interval <SECONDS>  pkt_stats row + status line cadence. Default: 1\n"
        "                                Minimum 0.001.\n"
        "    --no-log-frames             Leave the `frame` column null.\n"
        "    --stored-frame-bytes <BYTES>\n"
        "                                Cap on stored frame bytes. Default: 256\n"
        "    --stored-frame-bytes-unlimited\n"
        "                                Store every captured byte.\n"
        "    --exclude-agent-addr <IP>   Agent address to exclude in the kernel filter.\n"
        "                                Repeatable, at most 8. A wildcard address\n"
        "                                (0.0.0.0, ::) is refused. Needs\n"
        "                                --exclude-agent-port.\n"
        "    --exclude-agent-port <PORT> Agent port. Needs --exclude-agent-addr.\n"
        "\n"
        "I/O:\n"
        "    stdin   supervisor liveness pipe. Carries no data; EOF stops the capture\n"
        "            through the normal bounded drain. Ignored unless it is a pipe or\n"
        "            socket, and then it must be watchable or the capture refuses to\n"
        "            start. Losing the parent process stops the capture either way.\n"
        "    stdout  newline-delimited JSON status lines, and nothing else\n"
        "    stderr  human-readable logs\n"
        "\n"
        "EXIT CODES:\n"
        "    0  the capture ran and stopped on a signal\n"
        "    1  the capture failed; the terminal status line carries the category\n"
        "    2  the invocation was rejected before any capture existed\n";
    // The comparison is exact, so column alignment, wrapped continuation lines and the blank lines
    // between sections all count.
    EXPECT_EQ(usage_text(), expected);
}

// The defaults the text states are the ones the parser applies.
TEST(Cli, UsageDefaultsAreTheParsersDefaults) {
    // These are the values the usage text prints as defaults: Packet, 8388608, 256, one second,
    // and 0 meaning the whole frame.
    const CaptureConfig config = parse_config(capture_with({}));
    EXPECT_EQ(config.source, "Packet");
    EXPECT_EQ(config.buffer_bytes, 8388608u);
    EXPECT_EQ(config.stored_frame_bytes, 256u);
    EXPECT_EQ(config.stats_interval, (LongDuration{1, 0}));
    EXPECT_EQ(config.snaplen, 0u);
}

TEST(Cli, VersionBanner) {
    // The banner is a fixed string compared whole, so any change to its name or numbers fails
    // here.
    EXPECT_EQ(version_banner(), "tavro-packet-helper 0.1.0 (protocol 1.1)");
}

}  // namespace
}  // namespace tavro::helper::cli
