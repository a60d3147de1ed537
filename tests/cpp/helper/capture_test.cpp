// Opening and reading a capture through a scripted libpcap.

#include "helper/capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decode/packet_row.hpp"
#include "dissect/dissect.hpp"
#include "dissect/frame_reach.hpp"
#include "helper/fake_pcap.hpp"
#include "support/frame_bytes.hpp"

namespace {

using namespace tavro::helper;
using namespace tavro::helper::capture;
using tavro::helper::test_support::FakePcap;
using tavro::helper::test_support::frame_of;
using tavro::helper::test_support::read_error;

// Every case starts from this config and changes only the fields it checks. The fields not set
// here keep CaptureConfig's defaults, which the next case sees applied as a 262144-byte snap
// length, an 8388608-byte buffer, promiscuous mode off and immediate mode off.
CaptureConfig config_for(std::string iface = "eth0") {
    CaptureConfig c;
    c.interface = std::move(iface);
    c.name = "t";
    c.agent_url = "http://127.0.0.1:2300";
    return c;
}

// The call list fixes the whole order of the open. Options are set before activate, and the link
// type is read after it. The "if_nametoindex lo" after datalink is the loopback check of an eth0
// capture that excludes nothing. The descriptor comes only after non-blocking mode is set. A
// default FakePcap answers index 7, link type 1 and descriptor 3. Its microsecond precision gives
// a unit of 1000, against 1 for nanoseconds below.
TEST(OpenCapture, TakesTheStepsInOrderWithTheEffectiveOptions) {
    FakePcap pcap;
    auto opened = open_capture(config_for(), pcap);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(pcap.calls,
              (std::vector<std::string>{
                  "if_nametoindex eth0", "create", "set_snaplen", "set_promisc", "set_buffer_size",
                  "set_timeout", "set_immediate_mode", "activate", "datalink", "if_nametoindex lo",
                  "setnonblock", "get_selectable_fd", "get_tstamp_precision"}));
    EXPECT_EQ(pcap.snaplen, 262144);
    EXPECT_EQ(pcap.promisc, 0);
    EXPECT_EQ(pcap.buffer, 8388608);
    // Linux: the block ring, whose partly filled blocks the kernel hands
    // over after the read timeout.
    EXPECT_EQ(pcap.timeout, kReadTimeoutMs);
    EXPECT_EQ(pcap.immediate, 0);
    EXPECT_TRUE(opened->holds_open_block);
    EXPECT_EQ(opened->ifindex, 7u);
    EXPECT_EQ(opened->link_type, 1);
    EXPECT_EQ(opened->descriptor, 3);
    EXPECT_EQ(opened->timestamp_unit, 1000u);
    EXPECT_TRUE(opened->nonblocking);
    EXPECT_FALSE(opened->kernel_agent_filter);
    // The opened capture owns the libpcap handle, so dropping it closes the handle exactly once
    // through the fake.
    opened->handle.reset();
    EXPECT_EQ(pcap.closed, 1);
}

// Effective values for out-of-range settings. A zero or all-ones snap length falls back to 262144,
// while 100 is kept. A buffer of 0 or 4095 rises to 4096, while 5000 and 67108864 pass unchanged.
TEST(OpenCapture, SnapLengthAndBufferAreClamped) {
    struct Case {
        std::uint32_t snaplen;
        std::uint64_t buffer;
        int applied_snaplen;
        int applied_buffer;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 262144, 4096},
                                           {262144, 67108864, 262144, 67108864},
                                           {4294967295u, 4095, 262144, 4096},
                                           {100, 5000, 100, 5000}}) {
        FakePcap pcap;
        auto config = config_for();
        config.snaplen = c.snaplen;
        config.buffer_bytes = c.buffer;
        ASSERT_TRUE(open_capture(config, pcap));
        EXPECT_EQ(pcap.snaplen, c.applied_snaplen);
        EXPECT_EQ(pcap.buffer, c.applied_buffer);
        // effective_snaplen must agree with what open_capture hands libpcap, so callers that size
        // things from the config see the applied value.
        EXPECT_EQ(effective_snaplen(c.snaplen), static_cast<std::uint32_t>(c.applied_snaplen));
    }
}

// Asking for both agent addresses and the agent port installs a BPF filter. The platform's link
// type 12 is reported as 101, the same mapping the corpus reader below applies to offline files.
TEST(OpenCapture, InstallsTheAgentFilterOnlyWhenAsked) {
    FakePcap pcap;
    pcap.link_type = 12;  // the platform's raw IP, read as 101
    auto config = config_for();
    config.exclude_agent_addrs = {*tavro::dissect::IpAddress::parse("10.0.0.5")};
    config.exclude_agent_port = 2300;
    auto opened = open_capture(config, pcap);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(opened->link_type, 101);
    // Besides the agent's port, the filter drops the agent host's IPv4 fragments and its IPv6
    // packets behind the listed next headers. In those packets the port is not at a fixed offset,
    // so matching on the port alone would let some agent traffic through.
    EXPECT_EQ(pcap.filter,
              "not ((host 10.0.0.5) and (port 2300 or (ip[6:2] & 0x1fff != 0) or (ip6[6] = 44 or "
              "ip6[6] = 0 or "
              "ip6[6] = 43 or ip6[6] = 60 or ip6[6] = 50 or ip6[6] = 51)))");
    // The first nine calls, "if_nametoindex eth0" through "datalink", match the plain open. The
    // filter is compiled, set and freed right after the link type is read, before the loopback
    // check.
    const std::vector<std::string> tail(pcap.calls.begin() + 9, pcap.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"compile", "setfilter", "freecode",
                                              "if_nametoindex lo", "setnonblock",
                                              "get_selectable_fd", "get_tstamp_precision"}));
}

// Outgoing frames that libpcap would throw away after the ring (on "lo",
// or when asked to exclude them) are kept from the socket by the kernel, so
// that they take no room in the ring and count in none of its totals. A
// kernel that cannot leaves it to libpcap: its own direction test when
// asked, and on "lo" its own drop.
TEST(OpenCapture, OutgoingFramesAreKeptOutByTheKernelWhereLibpcapWouldDropThem) {
    // kernel_errno is what the fake answers to ignore_outgoing, where 0 means the kernel accepts
    // it. calls is the expected run of steps between datalink and setnonblock.
    const struct {
        std::string name;
        std::string interface;
        bool exclude_outgoing;
        int kernel_errno;
        std::vector<std::string> calls;
    } cases[] = {
        {"neither", "eth0", false, 0, {"if_nametoindex lo"}},
        {"outgoing excluded", "eth0", true, 0, {"ignore_outgoing"}},
        {"loopback", "lo", false, 0, {"if_nametoindex lo", "ignore_outgoing"}},
        {"loopback, outgoing excluded", "lo", true, 0, {"ignore_outgoing"}},
        {"an old kernel, outgoing excluded",
         "eth0",
         true,
         ENOPROTOOPT,
         {"ignore_outgoing", "setdirection in"}},
        {"an old kernel on loopback",
         "lo",
         false,
         ENOPROTOOPT,
         {"if_nametoindex lo", "ignore_outgoing"}},
    };
    // When outgoing frames are excluded, ignore_outgoing is asked at once and the lo lookup is
    // skipped. On lo without exclusion the lookup comes first. Only an old kernel with exclusion
    // falls back to "setdirection in". On lo, libpcap's own drop is left to do the work.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePcap pcap;
        pcap.ignore_outgoing_errno = c.kernel_errno;
        auto config = config_for(c.interface);
        config.exclude_outgoing = c.exclude_outgoing;
        auto opened = open_capture(config, pcap);
        ASSERT_TRUE(opened) << opened.error().to_string();
        // Between the link type and the non-blocking mode.
        const auto from = std::find(pcap.calls.begin(), pcap.calls.end(), "datalink") + 1;
        const auto to = std::find(pcap.calls.begin(), pcap.calls.end(), "setnonblock");
        EXPECT_EQ(std::vector<std::string>(from, to), c.calls);
        // No BPF filter is ever used for direction; every case here leaves the fake's filter
        // empty.
        EXPECT_EQ(pcap.filter, "");
    }
}

// With the kernel option refused and the libpcap fallback failing too, the open fails rather than
// capturing outgoing frames it was asked to exclude. The handle already created is closed.
TEST(OpenCapture, ARefusedDirectionFailsTheOpen) {
    FakePcap pcap;
    pcap.ignore_outgoing_errno = ENOPROTOOPT;
    pcap.setdirection_status = -1;
    auto config = config_for();
    config.exclude_outgoing = true;
    auto opened = open_capture(config, pcap);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().detail, "pcap_setdirection on 'eth0': libpcap error: generic failure");
    EXPECT_EQ(pcap.closed, 1);
}

// With nanosecond precision, one timestamp tick is one nanosecond, so the unit drops from 1000 to
// 1.
TEST(OpenCapture, NanosecondPrecisionMakesTheUnitOne) {
    FakePcap pcap;
    pcap.precision = PCAP_TSTAMP_PRECISION_NANO;
    auto opened = open_capture(config_for(), pcap);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->timestamp_unit, 1u);
}

// script edits the fake before the open to inject one failure. closed is how many times the handle
// should be closed: 0 when the open fails before pcap_create yields a handle, and 1 after.
struct FailureCase {
    std::string name;
    void (*script)(FakePcap&);
    tavro::helper_protocol::ErrorCategory::Kind category;
    std::optional<std::int32_t> sys_errno;
    std::string detail;
    int closed;
};

// Each case checks the error's category, errno and wording, and that no handle is left open. An
// interface lookup failing with ENODEV means the interface does not exist (errno 19). EACCES is a
// permission problem (errno 13). A failed create is read from libpcap's text, so it carries no
// errno.
TEST(OpenCapture, FailuresAreClassifiedAndLeaveNothingOpen) {
    const std::vector<FailureCase> cases = {
        {"no index", [](FakePcap& p) { p.ifindex_errno = ENODEV; },
         tavro::helper_protocol::ErrorCategory::InterfaceNotFound, 19,
         "interface 'eth0' does not exist on this host", 0},
        {"index refused", [](FakePcap& p) { p.ifindex_errno = EACCES; },
         tavro::helper_protocol::ErrorCategory::PermissionDenied, 13,
         "if_nametoindex('eth0') failed: Permission denied", 0},
        {"create", [](FakePcap& p) { p.create_fails = true; },
         tavro::helper_protocol::ErrorCategory::InterfaceNotFound, std::nullopt,
         "interface 'eth0' does not exist on this host: libpcap error: no such device", 0},
        {"activate refused",
         [](FakePcap& p) {
             // A permission failure from activate is classified from libpcap's text. "Operation
             // not permitted" yields errno 1, as the classification case below also shows.
             p.activate_status = PCAP_ERROR_PERM_DENIED;
             p.error_text = "socket: Operation not permitted";
         },
         tavro::helper_protocol::ErrorCategory::PermissionDenied, 1,
         "pcap_activate on 'eth0': libpcap error: socket: Operation not permitted", 1},
        {"activate warning",
         [](FakePcap& p) {
             // A positive warning from activate still fails the open, as Internal, and closes the
             // handle rather than going on with a half-applied option.
             p.activate_status = PCAP_WARNING_PROMISC_NOTSUP;
             p.error_text = "promiscuous mode not supported";
         },
         tavro::helper_protocol::ErrorCategory::Internal, std::nullopt,
         "pcap_activate on 'eth0': libpcap error: promiscuous mode not supported", 1},
        {"interface down",
         [](FakePcap& p) {
             // A down interface gets its own wording, with the command to bring it up, ahead of
             // libpcap's text.
             p.activate_status = PCAP_ERROR_IFACE_NOT_UP;
             p.error_text = "That device is not up";
         },
         tavro::helper_protocol::ErrorCategory::UnsupportedInterface, std::nullopt,
         "interface 'eth0' is down: bring it up (ip link set eth0 up) and start the capture "
         "again; libpcap error: That device is not up",
         1},
        {"no selectable descriptor", [](FakePcap& p) { p.selectable_fd = -1; },
         tavro::helper_protocol::ErrorCategory::UnsupportedInterface, std::nullopt,
         "libpcap has no selectable descriptor for 'eth0', so it cannot be driven by the async "
         "read loop",
         1},
        {"nonblock", [](FakePcap& p) { p.nonblock_status = -1; },
         tavro::helper_protocol::ErrorCategory::Internal, std::nullopt,
         "pcap_setnonblock on 'eth0': libpcap error: generic failure", 1},
    };
    // SCOPED_TRACE labels every failed expectation with the case name, since all cases share one
    // body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePcap pcap;
        c.script(pcap);
        auto opened = open_capture(config_for(), pcap);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().category.kind(), c.category);
        EXPECT_EQ(opened.error().sys_errno, c.sys_errno);
        EXPECT_EQ(opened.error().detail, c.detail);
        EXPECT_EQ(pcap.closed, c.closed);
    }
}

// pcap_freecode still runs when pcap_setfilter fails, so the compiled program is not leaked. The
// handle is then closed as on any other failed open.
TEST(OpenCapture, AFilterThatDoesNotInstallIsStillFreed) {
    FakePcap pcap;
    pcap.setfilter_status = -1;
    auto config = config_for();
    config.exclude_agent_addrs = {*tavro::dissect::IpAddress::parse("127.0.0.1")};
    config.exclude_agent_port = 2300;
    auto opened = open_capture(config, pcap);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().detail,
              "pcap_compile/pcap_setfilter on 'eth0': libpcap error: generic failure");
    EXPECT_EQ(pcap.freed, 1);
    EXPECT_EQ(pcap.closed, 1);
}

// Classification is by substring of libpcap's text, and the first known text wins. The first case
// mentions both permission and "Permission denied" and gets errno 13. "CAP_NET_RAW" and "Operation
// not permitted" map to errno 1, "root privileges" to 13. Not-found texts carry no errno, and
// unknown text falls to Internal.
TEST(ClassifyPcapError, MatchesTheFirstKnownText) {
    struct Case {
        std::string text;
        tavro::helper_protocol::ErrorCategory::Kind category;
        std::optional<std::int32_t> sys_errno;
    };
    for (const Case& c : std::vector<Case>{
             {"eth0: You don't have permission to capture on that device (socket: Permission "
              "denied)",
              tavro::helper_protocol::ErrorCategory::PermissionDenied, 13},
             {"CAP_NET_RAW may be required",
              tavro::helper_protocol::ErrorCategory::PermissionDenied, 1},
             {"root privileges may be required",
              tavro::helper_protocol::ErrorCategory::PermissionDenied, 13},
             {"socket: Operation not permitted",
              tavro::helper_protocol::ErrorCategory::PermissionDenied, 1},
             {"SIOCGIFHWADDR: No such device",
              tavro::helper_protocol::ErrorCategory::InterfaceNotFound, std::nullopt},
             {"No such file or directory", tavro::helper_protocol::ErrorCategory::InterfaceNotFound,
              std::nullopt},
             {"something else", tavro::helper_protocol::ErrorCategory::Internal, std::nullopt},
         }) {
        // The step and interface names passed here only shape the prefix of the detail; the
        // category and errno come from the text alone.
        const tavro::helper_protocol::HelperError e =
            classify_pcap_error(c.text, "pcap_activate", "eth0");
        EXPECT_EQ(e.category.kind(), c.category) << c.text;
        EXPECT_EQ(e.sys_errno, c.sys_errno) << c.text;
        // libpcap's text keeps its case.
        EXPECT_NE(e.detail.find("libpcap error: " + c.text), std::string::npos) << e.detail;
    }
}

// A capture adopted with the fake's reads; its descriptor is a pipe the
// test controls.
class Adopted : public ::testing::Test {
  protected:
    // A real pipe gives asio a descriptor it can wait on. The test decides readiness by writing to
    // fds_[1], and libpcap is never really read.
    void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
    void TearDown() override {
        // The capture goes first, so it stops using fds_[0] before the pipe is closed under it.
        capture_.reset();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // The pipe's read end is handed out as the selectable descriptor. stored_unlimited drops the
    // stored-bytes cap, so frames are copied whole. The returned reference lives in capture_.
    // Cases that adopt more than once reset capture_ in between, so each adopt starts from a fresh
    // open against the same fake.
    HelperCapture& adopt(std::uint64_t buffer_bytes = 8388608, bool stored_unlimited = false) {
        pcap_.selectable_fd = fds_[0];
        auto config = config_for();
        config.buffer_bytes = buffer_bytes;
        if (stored_unlimited) config.stored_frame_bytes.reset();
        auto opened = open_capture(config, pcap_);
        EXPECT_TRUE(opened);
        // adopt consumes the opened capture and takes the same config, which it reads again for
        // the buffer size and stored bytes.
        auto adopted = HelperCapture::adopt(std::move(*opened), config, ctx_.get_executor());
        EXPECT_TRUE(adopted);
        capture_ = std::move(*adopted);
        return *capture_;
    }

    // The fake outlives each capture, so cases can script reads and answers after the capture is
    // adopted.
    FakePcap pcap_;
    asio::io_context ctx_;
    int fds_[2] = {-1, -1};
    std::unique_ptr<HelperCapture> capture_;
};

// A 0-byte buffer is clamped to 4096, which gives 64 slots and a 4096-byte batch budget. The
// default 8388608 bytes gives 2048 slots.
TEST_F(Adopted, SlotsFollowTheBufferSize) {
    EXPECT_EQ(adopt(0).slot_capacity(), 64u);
    EXPECT_EQ(capture_->batch_budget(), 4096u);
    capture_.reset();
    EXPECT_EQ(adopt().slot_capacity(), 2048u);
}

// An error that comes before any frame fails read_batch itself. Here the handle is named 'libpcap
// handle' rather than the interface.
TEST_F(Adopted, AFirstReadErrorIsReturnedALaterOneWaits) {
    HelperCapture& c = adopt();
    pcap_.reads = {read_error()};
    auto first = c.read_batch();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().detail,
              "pcap_dispatch on 'libpcap handle': libpcap error: generic failure");

    // Four frames come before the error. The batch returns them, and the error is held back
    // instead of losing them. The sixth frame stays unread.
    pcap_.reads = {frame_of(60), frame_of(60), frame_of(60),
                   frame_of(60), read_error(), frame_of(60)};
    auto second = c.read_batch();
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second);
    EXPECT_EQ(c.slots().size(), 4u);
    ASSERT_TRUE(c.has_pending_error());
    // The readiness branch hands the pending error over at once.
    auto ready = c.on_readable().poll();
    ASSERT_TRUE(ready);
    ASSERT_FALSE(*ready);
    EXPECT_FALSE(c.has_pending_error());
}

// An interface that went away mid-capture is named as gone, whether its
// error ends the batch at once or waits behind frames; a failed read of one
// still there keeps libpcap's classification. Either way the handle counts
// as failed, so that nothing reads it again.
TEST_F(Adopted, AReadErrorOfAVanishedInterfaceNamesIt) {
    using Kind = tavro::helper_protocol::ErrorCategory::Kind;
    const std::string gone_detail =
        "interface 'eth0' disappeared during the capture: libpcap error: The interface "
        "disappeared";
    const struct {
        std::string name;
        void (*after_open)(FakePcap&);
        bool frames_first;
        Kind category;
        std::string detail;
    } cases[] = {
        {"no such device", [](FakePcap& p) { p.ifindex_errno = ENODEV; }, false,
         Kind::InterfaceGone, gone_detail},
        {"no such device, after frames", [](FakePcap& p) { p.ifindex_errno = ENODEV; }, true,
         Kind::InterfaceGone, gone_detail},
        {"the name now gives another index", [](FakePcap& p) { p.ifindex = 9; }, false,
         Kind::InterfaceGone, gone_detail},
        {"still there", [](FakePcap&) {}, false, Kind::Internal,
         "pcap_dispatch on 'libpcap handle': libpcap error: The interface disappeared"},
        {"the lookup refused, not gone", [](FakePcap& p) { p.ifindex_errno = EACCES; }, true,
         Kind::Internal,
         "pcap_dispatch on 'libpcap handle': libpcap error: The interface disappeared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake for each case, since an earlier case's after_open edits would otherwise
        // carry over; error_text must be set before adopt reads it.
        pcap_ = FakePcap{};
        pcap_.error_text = "The interface disappeared";
        HelperCapture& capture = adopt();
        EXPECT_FALSE(capture.read_failed());
        c.after_open(pcap_);
        pcap_.reads = {read_error()};
        // push_front places a frame ahead of the error, so the batch succeeds and the error
        // becomes pending instead of returned.
        if (c.frames_first) pcap_.reads.push_front(frame_of(60));
        auto read = capture.read_batch();
        std::optional<tavro::helper_protocol::HelperError> error;
        if (c.frames_first) {
            ASSERT_TRUE(read);
            EXPECT_TRUE(*read);
            error = capture.take_pending_error();
        } else if (!read) {
            error = read.error();
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->category.kind(), c.category);
        EXPECT_EQ(error->detail, c.detail);
        EXPECT_EQ(error->sys_errno, std::nullopt);
        EXPECT_TRUE(capture.read_failed());
        capture_.reset();
    }
}

// A batch ends at whichever comes first: 2048 frames, the slot count, or the byte budget. The
// budget is counted in bytes as copied, not as captured. A frame that starts below the budget is
// still taken whole, and the next one is left for the next batch.
TEST_F(Adopted, BatchesEndAtTheFrameCapTheSlotsOrTheByteBudget) {
    struct Case {
        std::string name;
        std::uint64_t buffer;
        std::vector<std::size_t> sizes;
        std::size_t expected;
        // Whether libpcap ran out of frames before a limit ended the batch.
        bool ran_dry = false;
        bool stored_unlimited = false;
    };
    // n frames of the same captured size.
    const auto many = [](std::size_t n, std::size_t size) {
        return std::vector<std::size_t>(n, size);
    };
    // A 3900-byte frame first, so that the budget is almost used up before the n smaller frames.
    const auto big_then = [](std::size_t n, std::size_t size) {
        std::vector<std::size_t> sizes{3900};
        sizes.insert(sizes.end(), n, size);
        return sizes;
    };
    // 4096 bytes of 70-byte frames. After 58 frames the tally is 4060, below 4096, so the 59th is
    // taken and brings it to 4130. The batch ends there at 59.
    const std::vector<Case> cases = {
        {"2048 frames", 8388608, many(2100, 60), 2048},
        // 4096 bytes allow 69 frames at 60 bytes each, but there are 64 slots.
        {"slots of a small buffer", 4096, many(100, 40), 64},
        {"bytes as copied", 4096, many(100, 70), 59},
        // 40-byte frames count as 60: 3900 + 4 * 60 passes 4096.
        {"small frames tallied as 60", 4096, big_then(10, 40), 5, false, true},
        // Of a 3900-byte frame 256 bytes are copied: 256 + 55 * 70 passes
        // 4096.
        {"a large frame tallied as its copy", 4096, big_then(100, 70), 56},
        {"libpcap runs dry", 8388608, many(3, 60), 3, true},
    };
    // Each case adopts anew, so slots and budget follow that case's buffer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperCapture& capture = adopt(c.buffer, c.stored_unlimited);
        pcap_.reads.clear();
        for (std::size_t s : c.sizes) pcap_.reads.push_back(frame_of(s));
        auto drained = capture.read_batch();
        ASSERT_TRUE(drained);
        EXPECT_EQ(capture.slots().size(), c.expected);
        // AtLimit means a limit ended the batch; any other end means libpcap had no more frames.
        EXPECT_EQ(capture.read_end() != HelperCapture::ReadEnd::AtLimit, c.ran_dry);
        // A limit breaks libpcap's hand-over off: the frames past it wait
        // for the next batch instead of being taken beyond the budget.
        EXPECT_EQ(pcap_.reads.size(), c.sizes.size() - c.expected);
        capture_.reset();
    }
}

// A batch cut short by an error reports AtLimit, not Dry, even with one frame. A later batch with
// nothing to read then reports Dry.
TEST_F(Adopted, ABatchCutByAReadErrorHasNotRunDry) {
    HelperCapture& c = adopt();
    pcap_.reads = {frame_of(60), read_error()};
    ASSERT_TRUE(c.read_batch());
    EXPECT_EQ(c.read_end(), HelperCapture::ReadEnd::AtLimit);
    pcap_.reads = {};
    ASSERT_TRUE(c.read_batch());
    EXPECT_EQ(c.read_end(), HelperCapture::ReadEnd::Dry);
}

// Reads this process's resident set size in KiB from /proc/self/status. std::stoull skips the
// spaces after "VmRSS:" and stops at " kB". The result is 0 when no such line exists.
std::uint64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// The arena is the buffer plus one maximum snap length, so a frame starting just below the budget
// still fits.
TEST_F(Adopted, TheArenaCommitsOnlyWhatFramesUse) {
    // A 64 MiB buffer filled with zeros up front would be resident at once.
    const std::uint64_t before = resident_kib();
    HelperCapture& c = adopt(67108864);
    pcap_.reads = {frame_of(1500), frame_of(1500)};
    ASSERT_TRUE(c.read_batch());
    EXPECT_EQ(c.arena_size(), 67108864u + kMaxSnaplen);
    // std::min guards the unsigned subtraction in case the resident size shrank between the two
    // reads; two 1500-byte frames must not commit anything near 64 MiB.
    EXPECT_LT(resident_kib() - std::min(before, resident_kib()), 16u * 1024u);
    // Bytes past the frames read as zero.
    EXPECT_EQ(c.payload(FrameSlot{0, 67108864 - 64, 64, 64, 64, false})[63], 0);
}

// A frame that starts below the budget may run past it by up to a snap
// length, whole when the row stores it whole; libpcap never hands over a
// longer one, and one it did would be counted and left, never copied past
// the arena's end nor grown into (the callback runs inside libpcap).
TEST_F(Adopted, AFrameLongerThanTheArenaIsCountedAndLeft) {
    HelperCapture& c = adopt(4096, true);
    auto first = frame_of(3000);
    auto next = frame_of(kMaxSnaplen);
    // A uniform fill shows that the whole frame landed in the arena, not just a prefix.
    next.frame.bytes.assign(kMaxSnaplen, 0x5A);
    auto huge = frame_of(kMaxSnaplen + 4096 + 1);
    pcap_.reads = {first, next, huge, frame_of(60)};
    ASSERT_TRUE(c.read_batch());
    ASSERT_EQ(c.slots().size(), 1u + 1u);
    const auto payload = c.payload(c.slots()[1]);
    ASSERT_EQ(payload.size(), kMaxSnaplen);
    EXPECT_TRUE(std::all_of(payload.begin(), payload.end(), [](auto b) { return b == 0x5A; }));
    // take_unheld_frames reports and clears the count; nothing was dropped yet because the
    // oversized frame had not been reached.
    EXPECT_EQ(c.take_unheld_frames(), 0u);

    // The oversized frame is counted instead of copied, and the 60-byte frame behind it is still
    // taken.
    ASSERT_TRUE(c.read_batch());
    ASSERT_EQ(c.slots().size(), 1u);
    EXPECT_EQ(c.slots()[0].cap_len, 60u);
    EXPECT_EQ(c.take_unheld_frames(), 1u);
    EXPECT_EQ(c.take_unheld_frames(), 0u);
}

// With nanosecond precision, time_ns is seconds times 10^9 plus the sub-second part: 1700000000 s
// and 123456789 ns give 1700000000123456789. A zero or negative seconds field is not marked as a
// kernel timestamp.
TEST_F(Adopted, TimestampsFollowTheUnitAndMarkKernelTime) {
    pcap_.precision = PCAP_TSTAMP_PRECISION_NANO;
    HelperCapture& c = adopt();
    pcap_.reads = {frame_of(60, 1514, 1700000000, 123456789), frame_of(60, 60, 0, 0),
                   frame_of(60, 60, -1, 0)};
    ASSERT_TRUE(c.read_batch());
    ASSERT_EQ(c.slots().size(), 3u);
    EXPECT_EQ(c.slots()[0].time_ns, 1700000000123456789);
    EXPECT_TRUE(c.slots()[0].kernel_timestamp);
    EXPECT_EQ(c.slots()[0].orig_len, 1514u);
    EXPECT_FALSE(c.slots()[1].kernel_timestamp);
    EXPECT_FALSE(c.slots()[2].kernel_timestamp);
}

// libpcap's counters are 32-bit, and the totals are 64-bit. A smaller reading is taken as a wrap.
// Received goes from 4294967290 to 5, which is 6 up to 2^32 and 5 more, so 11.
TEST_F(Adopted, KernelCountersWrapAndArePolledAtMostOnceASecond) {
    HelperCapture& c = adopt();
    pcap_.stat_answers = {pcap_stat{4294967290u, 10, 0}, pcap_stat{5, 3, 0}};
    auto first = c.kernel_stats();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 4294967290u);
    auto second = c.kernel_stats();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, 4294967290ULL + 11);
    // 3 after 10 wrapped too: 2^32 - 7 more drops.
    EXPECT_EQ(second->second, 10ULL + 4294967289ULL);

    // Backdating the last poll by two seconds lets exactly one of two back-to-back polls query
    // libpcap. That reading of 6 adds 1, for +12 in all.
    pcap_.stats_calls = 0;
    pcap_.stat_answers = {pcap_stat{6, 3, 0}, pcap_stat{7, 3, 0}};
    c.set_kernel_stats_time(HelperCapture::Clock::now() - std::chrono::seconds(2));
    c.poll_kernel_stats();
    c.poll_kernel_stats();
    EXPECT_EQ(pcap_.stats_calls, 1);
    EXPECT_EQ(c.kernel_totals().first, 4294967290ULL + 12);

    // A failed stats call returns nothing and leaves the totals where they were.
    pcap_.stats_fail = true;
    EXPECT_FALSE(c.kernel_stats());
    EXPECT_EQ(c.kernel_totals().first, 4294967290ULL + 12);
}

}  // namespace

namespace {

// Bytes to copy of each frame for storage. Nothing is copied when frames are not logged.
// UINT64_MAX means no cap, and an explicit value is kept even above what the dissector reads.
TEST(StoredCopyBytes, AreWhatTheRowStores) {
    struct Case {
        std::string name;
        bool log_frames;
        std::optional<std::uint32_t> stored;
        std::uint64_t expected;
    };
    for (const Case& c : std::vector<Case>{
             {"the default 256 stored bytes", true, 256, 256},
             {"stored frames without a cap", true, std::nullopt, UINT64_MAX},
             {"more stored than the dissector reads", true, 100000, 100000},
             {"no stored frames", false, std::nullopt, 0},
         }) {
        auto config = config_for();
        config.log_frames = c.log_frames;
        config.stored_frame_bytes = c.stored;
        EXPECT_EQ(stored_copy_bytes(config), c.expected) << c.name;
    }
}

// A 65536-byte frame with shallow headers. Only the default 256 stored bytes are copied, or all of
// it when unlimited. The slot still reports the full captured length.
TEST_F(Adopted, ALargeFrameIsCopiedOnlyAsFarAsItIsRead) {
    for (const bool unlimited : {false, true}) {
        SCOPED_TRACE(unlimited);
        HelperCapture& c = adopt(8388608, unlimited);
        auto big = frame_of(65536);
        for (std::size_t i = 0; i < big.frame.bytes.size(); ++i)
            big.frame.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        pcap_.reads = {big, frame_of(60)};
        ASSERT_TRUE(c.read_batch());
        ASSERT_EQ(c.slots().size(), 2u);
        const auto payload = c.payload(c.slots()[0]);
        // The captured length stands; the bytes are the frame's as far as
        // they are copied, which for headers that end early is as far as the
        // row stores them.
        ASSERT_EQ(payload.size(), 65536u);
        const std::size_t copied = unlimited ? 65536 : 256;
        EXPECT_EQ(c.slots()[0].copied, copied);
        EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + copied, big.frame.bytes.begin()));
        // The next frame follows the copy, back to back.
        EXPECT_EQ(c.slots()[1].offset, copied);
        EXPECT_EQ(c.copied_bytes(), copied + 60);
        if (!unlimited) {
            // Under the cap, bytes past the copy belong to the next frame or to untouched arena,
            // so the full payload must differ from the source.
            EXPECT_FALSE(std::equal(payload.begin(), payload.end(), big.frame.bytes.begin()))
                << "the rest of the frame is not copied";
        }
        capture_.reset();
    }
}

// Frames whose headers reach as deep as the dissector goes, padded to 64 KiB.
std::vector<std::uint8_t> deepest_ipv6_frame() {
    std::vector<std::uint8_t> f;
    const auto put16 = [&](std::uint16_t v) {
        f.push_back(static_cast<std::uint8_t>(v >> 8));
        f.push_back(static_cast<std::uint8_t>(v));
    };
    f.insert(f.end(), 12, 0x02);  // MAC addresses
    for (int i = 0; i < 4; ++i) {
        put16(0x8100);
        put16(static_cast<std::uint16_t>(100 + i));
    }
    put16(0x86DD);
    const std::size_t ip = f.size();
    f.push_back(0x60);
    f.insert(f.end(), 3, 0);
    // IPv6 payload length.
    put16(65000);
    f.push_back(0);  // hop-by-hop first
    f.push_back(64);
    f.insert(f.end(), 32, 0x20);  // addresses
    const std::uint8_t chain[] = {0, 43, 60, 0, 43, 60, 0, 60};
    // A length byte of 255 makes each extension header (255 + 1) * 8 = 2048 bytes. Each header's
    // first byte names the next one from chain, and the last names TCP.
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t at = f.size();
        f.insert(f.end(), 2048, 0x11);
        f[at] = i + 1 < 8 ? chain[i + 1] : 6;  // then TCP
        f[at + 1] = 255;
    }
    (void)ip;
    const std::size_t tcp = f.size();
    f.insert(f.end(), 60, 0);
    f[tcp] = 0x1F;
    f[tcp + 1] = 0x90;
    f[tcp + 2] = 0x00;
    f[tcp + 3] = 0x50;
    // A data offset of 15 words makes the TCP header 60 bytes, the longest it can be.
    f[tcp + 12] = 15 << 4;
    f[tcp + 13] = 0x18;
    // Padding to 65536 bytes lies past every header, so the dissector never reads it.
    f.resize(65536, 0x33);
    return f;
}

// IPv4 with a 60-byte header, carrying UDP toward port 53537 and an 8-byte payload header, padded
// to 65536 bytes with 0x44.
std::vector<std::uint8_t> udp_v2gtp_frame() {
    std::vector<std::uint8_t> f(12, 0x02);
    f.push_back(0x08);
    f.push_back(0x00);
    const std::size_t ip = f.size();
    f.insert(f.end(), 60, 0);
    f[ip] = 0x4F;  // IHL 15: 60 bytes
    f[ip + 2] = 0xFF;
    f[ip + 3] = 0xF0;
    // IPv4 TTL and, next, protocol 17 for UDP.
    f[ip + 8] = 64;
    f[ip + 9] = 17;
    const std::size_t udp = f.size();
    f.insert(f.end(), 8, 0);
    f[udp + 1] = 0x50;
    f[udp + 2] = 0xD1;
    f[udp + 3] = 0x21;  // 53537
    f[udp + 4] = 0xFF;
    f[udp + 5] = 0xDC;
    f.insert(f.end(), {0x01, 0xFE, 0x80, 0x01, 0x00, 0x00, 0x10, 0x00});
    f.resize(65536, 0x44);
    return f;
}

// A jumbo frame of UDP over IPv4, as the benchmark's bursts send them.
std::vector<std::uint8_t> jumbo_udp_frame(std::uint8_t fill) {
    using tavro::test_support::FrameBytes;
    // The headers come from FrameBytes, and the tail is padded to 9014 bytes. The pattern depends
    // on fill, so two such frames in one batch differ.
    FrameBytes f;
    f.ethernet(0x0800).ipv4(17, tavro::test_support::kHostA, tavro::test_support::kHostB, 8980);
    f.udp(40000, 9, 8980);
    auto bytes = f.bytes();
    for (std::size_t i = bytes.size(); i < 9014; ++i)
        bytes.push_back(static_cast<std::uint8_t>(fill + i * 13));
    return bytes;
}

// TCP over IPv6 behind two VLAN tags, padded to a jumbo frame.
std::vector<std::uint8_t> jumbo_tcp6_frame() {
    using tavro::test_support::FrameBytes;
    // An 0x88A8 outer tag and an 0x8100 inner tag lead to IPv6 with one extension header and TCP,
    // padded to 9014 bytes with 0x77.
    FrameBytes f;
    f.ethernet(0x88A8).vlan_tag(5, 0x8100).vlan_tag(7, 0x86DD);
    f.ipv6(0, tavro::test_support::kHost6A, tavro::test_support::kHost6B, 8952);
    f.ipv6_ext(6).tcp(443, 50000, 1, 2, 0x18, 512, 15);
    auto bytes = f.bytes();
    bytes.resize(9014, 0x77);
    return bytes;
}

// V2GTP after the longest IPv4 and TCP headers: the deepest a transport step
// reads without IPv6's extension headers.
std::vector<std::uint8_t> deep_v2gtp_tcp_frame() {
    using tavro::test_support::FrameBytes;
    // IPv4 and TCP built with their longest headers, then an 8-byte payload header, padded to 9014
    // bytes with 0x66.
    FrameBytes f;
    f.ethernet(0x0800).ipv4(6, tavro::test_support::kHostA, tavro::test_support::kHostB, 8940, 0,
                            0x1234, 40);
    f.tcp(50000, 15118, 1, 2, 0x18, 512, 15).raw({0x01, 0xFE, 0x80, 0x01, 0, 0, 0, 4});
    auto bytes = f.bytes();
    bytes.resize(9014, 0x66);
    return bytes;
}

// The row of a frame, its stored bytes cut as the decoder cuts them.
tavro::decode::PacketRow row_of(std::span<const std::uint8_t> bytes,
                                std::optional<std::uint32_t> stored) {
    // The frame's captured and original lengths are both the span's size. This matches how the
    // arena payload reports the full captured length.
    const tavro::dissect::CapturedFrame frame{bytes, 1, std::nullopt,
                                              static_cast<std::uint32_t>(bytes.size())};
    // stored cuts the bytes handed to the row, like the decoder does. nullopt hands over the whole
    // frame, and a cap above the size is clamped to it.
    return tavro::decode::packet_row(
        tavro::dissect::dissect(tavro::dissect::LinkType::ethernet(), frame),
        bytes.first(stored ? std::min<std::size_t>(*stored, bytes.size()) : bytes.size()));
}

// The agent's bytes do not depend on how much of a frame is copied: a batch
// of jumbo and deep frames gives, frame by frame, the rows the frames
// themselves give, with the default stored bytes and with no cap, although
// the default copies a few hundred bytes of each and lays the next frame
// where the last one's tail would be.
TEST_F(Adopted, RowsOfCopiedFramesAreTheFramesOwn) {
    // Jumbo and deep frames mixed, so that short copies sit back to back and each payload's tail
    // overlaps the next frame.
    const std::vector<std::vector<std::uint8_t>> frames = {jumbo_udp_frame(1), jumbo_tcp6_frame(),
                                                           deepest_ipv6_frame(), udp_v2gtp_frame(),
                                                           jumbo_udp_frame(2)};
    for (const bool unlimited : {false, true}) {
        SCOPED_TRACE(unlimited);
        HelperCapture& c = adopt(8388608, unlimited);
        pcap_.reads.clear();
        for (const auto& f : frames) {
            // frame_of(0) supplies the remaining fields, and the bytes and original length are
            // then replaced by the prepared frame.
            auto read = frame_of(0);
            read.frame.bytes = f;
            read.frame.orig_len = static_cast<std::uint32_t>(f.size());
            pcap_.reads.push_back(std::move(read));
        }
        ASSERT_TRUE(c.read_batch());
        ASSERT_EQ(c.slots().size(), frames.size());
        const std::optional<std::uint32_t> stored =
            unlimited ? std::nullopt : std::optional<std::uint32_t>(256);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            const auto payload = c.payload(c.slots()[i]);
            ASSERT_EQ(payload.size(), frames[i].size());
            // Each payload spans the full captured length, even when only part was copied. Equal
            // rows show the bytes past the copy never reach the row.
            EXPECT_TRUE(row_of(payload, stored) == row_of(frames[i], stored));
        }
        if (unlimited) {
            // With no cap every frame is copied whole: three 9014-byte frames and two 65536-byte
            // ones.
            EXPECT_EQ(c.copied_bytes(), 9014u * 3 + 65536u * 2);
        } else {
            // The jumbo frames as far as their rows store them; the deep one
            // as far as its headers go.
            EXPECT_EQ(c.slots()[0].copied, 256u);
            EXPECT_EQ(c.slots()[1].copied, 256u);
            EXPECT_GT(c.slots()[2].copied, 16384u);
            EXPECT_LT(c.copied_bytes(), 20000u);
        }
        capture_.reset();
    }
}

// Frames whose bytes past their reach change no row: the crafted deep ones,
// and every frame of the corpus of real captures, read with libpcap.
TEST(FrameReach, BytesPastItChangeNoRow) {
    using tavro::dissect::LinkType;
    // For each frame, the bytes past its reach are overwritten with four fills. Every overwritten
    // frame must give the same row as the original, with nothing cut for storage. A reach that
    // covers the whole frame leaves nothing to check.
    const auto no_row_change = [](LinkType link, const std::vector<std::uint8_t>& frame) {
        const std::size_t reach = tavro::dissect::frame_reach(link, frame);
        EXPECT_LE(reach, tavro::dissect::kMaxFrameReach);
        if (reach >= frame.size()) return;
        const auto row = [&](const std::vector<std::uint8_t>& bytes) {
            const tavro::dissect::CapturedFrame captured{bytes, 1, std::nullopt,
                                                         static_cast<std::uint32_t>(frame.size())};
            return tavro::decode::packet_row(tavro::dissect::dissect(link, captured), std::nullopt);
        };
        const auto whole = row(frame);
        for (const std::uint8_t fill : {0x00, 0x60, 0xA5, 0xFF}) {
            auto cut = frame;
            std::fill(cut.begin() + static_cast<std::ptrdiff_t>(reach), cut.end(), fill);
            EXPECT_TRUE(row(cut) == whole) << "fill " << int(fill) << ", reach " << reach;
        }
    };
    for (const auto& frame :
         {deepest_ipv6_frame(), udp_v2gtp_frame(), jumbo_udp_frame(0), jumbo_tcp6_frame(),
          deep_v2gtp_tcp_frame(), frame_of(65536).frame.bytes}) {
        no_row_change(LinkType::ethernet(), frame);
    }

    std::size_t frames = 0;
    // TAVRO_CORPUS_DIR is supplied to the build. Files other than .pcap or .pcapng, and files
    // libpcap cannot open, are skipped.
    for (const auto& entry : std::filesystem::directory_iterator(TAVRO_CORPUS_DIR)) {
        const auto ext = entry.path().extension();
        if (ext != ".pcap" && ext != ".pcapng") continue;
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_t* p = ::pcap_open_offline(entry.path().c_str(), errbuf);
        if (p == nullptr) continue;
        const int dlt = ::pcap_datalink(p);
        // Link type 12 is read as 101, as open_capture reports it for live captures.
        const LinkType link =
            LinkType::from_number(dlt == 12 ? 101 : static_cast<std::uint32_t>(dlt));
        SCOPED_TRACE(entry.path().filename().string());
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        while (::pcap_next_ex(p, &header, &data) == 1) {
            no_row_change(link, std::vector<std::uint8_t>(data, data + header->caplen));
            ++frames;
        }
        ::pcap_close(p);
    }
    // At least 101 frames must have been checked, so an empty or unreadable corpus fails the case
    // instead of passing vacuously.
    EXPECT_GT(frames, 100u);
}

// Reach is what makes a jumbo frame cheap: its headers end early.
TEST(FrameReach, EndsWithTheHeadersTheDissectorWalks) {
    using tavro::dissect::LinkType;
    // Both jumbo frames' headers end within 256 bytes, so the default stored bytes already cover
    // everything the dissector reads.
    EXPECT_LE(tavro::dissect::frame_reach(LinkType::ethernet(), jumbo_udp_frame(0)), 256u);
    EXPECT_LE(tavro::dissect::frame_reach(LinkType::ethernet(), jumbo_tcp6_frame()), 256u);
    const auto deep = deepest_ipv6_frame();
    EXPECT_GT(tavro::dissect::frame_reach(LinkType::ethernet(), deep), 16384u);
    // Link type 147 is not a type the dissector walks, so its reach is 0.
    EXPECT_EQ(tavro::dissect::frame_reach(LinkType::other(147), deep), 0u);
}

}  // namespace
