#include "helper/capture.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <asio/error.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "dissect/frame_reach.hpp"
#include "helper/filter_expression.hpp"
#include "helper_protocol/interface_name.hpp"

namespace tavro::helper::capture {

namespace {

constexpr std::string_view kTarget = "tavro_packet_helper::capture";
constexpr int kRawIpLinkType = 12;
constexpr int kRawLinkType = 101;

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// libpcap's text for a failed call on an open handle; its status text when
// the handle's buffer is empty (some statuses leave it so).
std::string handle_error_text(const PcapApi& api, pcap_t* p, int status) {
    const char* text = api.geterr(p);
    if (text != nullptr && *text != '\0') return text;
    return ::pcap_statustostr(status);
}

// Whether libpcap throws this device's outgoing frames away: on Linux the
// loopback device hands every frame over twice, leaving and arriving, and
// libpcap keeps only the arriving copy. It knows that device by its index
// being that of "lo", and so does this, so that the frames dropped earlier
// are exactly those libpcap drops (IFF_LOOPBACK could name a device whose
// outgoing copies libpcap keeps, and the capture would then lose frames).
bool libpcap_drops_outgoing(const PcapApi& api, unsigned int ifindex) {
    const unsigned int lo = api.if_nametoindex("lo");
    return lo != 0 && lo == ifindex;
}

helper_protocol::HelperError errno_error(helper_protocol::ErrorCategory category, int err,
                                         std::string detail) {
    return helper_protocol::HelperError{category, err, std::move(detail)};
}

}  // namespace

std::uint32_t effective_snaplen(std::uint32_t configured) {
    return configured >= 1 && configured < kMaxSnaplen ? configured : kMaxSnaplen;
}

std::uint64_t effective_buffer_bytes(std::uint64_t configured) {
    return std::clamp(configured, kMinBufferBytes, helper_protocol::kMaxBufferBytes);
}

std::uint64_t stored_copy_bytes(const CaptureConfig& config) {
    if (!config.log_frames) return 0;
    return config.stored_frame_bytes ? std::uint64_t{*config.stored_frame_bytes} : UINT64_MAX;
}

helper_protocol::HelperError classify_pcap_error(std::string_view message, std::string_view step,
                                                 std::string_view subject) {
    const std::string text = fmt::format("libpcap error: {}", message);
    const std::string low = lowered(text);
    struct Rule {
        std::string_view needle;
        std::int32_t err;
    };
    static constexpr Rule kPermission[] = {
        {"cap_net_raw may be required", EPERM},
        {"root privileges may be required", EACCES},
        {"operation not permitted", EPERM},
        {"permission denied", EACCES},
    };
    for (const Rule& rule : kPermission) {
        if (low.find(rule.needle) != std::string::npos) {
            return helper_protocol::HelperError{helper_protocol::ErrorCategory::PermissionDenied,
                                                rule.err,
                                                fmt::format("{} on '{}': {}", step, subject, text)};
        }
    }
    if (low.find("no such device") != std::string::npos ||
        low.find("no such file or directory") != std::string::npos) {
        return helper_protocol::HelperError{
            helper_protocol::ErrorCategory::InterfaceNotFound, std::nullopt,
            fmt::format("interface '{}' does not exist on this host: {}", subject, text)};
    }
    return helper_protocol::HelperError{helper_protocol::ErrorCategory::Internal, std::nullopt,
                                        fmt::format("{} on '{}': {}", step, subject, text)};
}

HelperResult<OpenedCapture> open_capture(const CaptureConfig& config, const PcapApi& api) {
    const std::string& name = config.interface;
    if (auto valid = helper_protocol::validate_interface(name); !valid)
        return std::unexpected(std::move(valid.error()));
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(
            helper_protocol::HelperError{helper_protocol::ErrorCategory::BadRequest, std::nullopt,
                                         "interface name contains a NUL byte"});
    }

    errno = 0;
    const unsigned int ifindex = api.if_nametoindex(name.c_str());
    if (ifindex == 0) {
        const int err = errno;
        if (err == ENXIO || err == ENODEV) {
            return std::unexpected(
                errno_error(helper_protocol::ErrorCategory::InterfaceNotFound, err,
                            fmt::format("interface '{}' does not exist on this host", name)));
        }
        const helper_protocol::ErrorCategory category =
            err == EPERM || err == EACCES ? helper_protocol::ErrorCategory::PermissionDenied
                                          : helper_protocol::ErrorCategory::Internal;
        return std::unexpected(
            errno_error(category, err,
                        fmt::format("if_nametoindex('{}') failed: {}", name, std::strerror(err))));
    }

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* raw = api.create(name.c_str(), errbuf);
    if (raw == nullptr) return std::unexpected(classify_pcap_error(errbuf, "pcap_create", name));
    const PcapApi* owner = &api;
    std::shared_ptr<pcap_t> handle(raw, [owner](pcap_t* p) { owner->close(p); });

    // Setting an option fails only on an activated handle; checked anyway so
    // that nothing is silently left at libpcap's default.
    const auto set = [&](int status, std::string_view step) -> HelperResult<void> {
        if (status == 0) return {};
        return std::unexpected(
            classify_pcap_error(handle_error_text(api, raw, status), step, name));
    };
    TAVRO_TRY(set(api.set_snaplen(raw, static_cast<int>(effective_snaplen(config.snaplen))),
                  "pcap_set_snaplen"));
    TAVRO_TRY(set(api.set_promisc(raw, config.promiscuous ? 1 : 0), "pcap_set_promisc"));
    TAVRO_TRY(
        set(api.set_buffer_size(raw, static_cast<int>(effective_buffer_bytes(config.buffer_bytes))),
            "pcap_set_buffer_size"));
    TAVRO_TRY(set(api.set_timeout(raw, kReadTimeoutMs), "pcap_set_timeout"));
    TAVRO_TRY(set(api.set_immediate_mode(raw, kImmediateMode ? 1 : 0), "pcap_set_immediate_mode"));

    // A warning (a positive status) is a failure too: the capture would run
    // other than asked.
    if (const int status = api.activate(raw); status != 0) {
        // Not a fault of the helper's: the interface exists and captures
        // once it is up, which its user can do something about.
        if (status == PCAP_ERROR_IFACE_NOT_UP) {
            return std::unexpected(helper_protocol::HelperError{
                helper_protocol::ErrorCategory::UnsupportedInterface, std::nullopt,
                fmt::format("interface '{0}' is down: bring it up (ip link set {0} up) and start "
                            "the capture again; libpcap error: {1}",
                            name, handle_error_text(api, raw, status))});
        }
        return std::unexpected(
            classify_pcap_error(handle_error_text(api, raw, status), "pcap_activate", name));
    }

    OpenedCapture opened;
    opened.api = &api;
    opened.interface = name;
    opened.ifindex = ifindex;
    const int link = api.datalink(raw);
    opened.link_type = static_cast<std::uint16_t>(link == kRawIpLinkType ? kRawLinkType : link);

    if (!config.exclude_agent_addrs.empty() && config.exclude_agent_port) {
        auto expr = filter::filter_expression(opened.link_type, config.exclude_agent_addrs,
                                              *config.exclude_agent_port);
        if (!expr) return std::unexpected(std::move(expr.error()));
        TAVRO_LOG_DEBUG(kTarget, "compiling the agent filter", log::field("interface", name),
                        log::field("expr", *expr));
        bpf_program program{};
        if (api.compile(raw, &program, expr->c_str(), 1, 0) != 0) {
            return std::unexpected(classify_pcap_error(handle_error_text(api, raw, PCAP_ERROR),
                                                       "pcap_compile/pcap_setfilter", name));
        }
        const int installed = api.setfilter(raw, &program);
        api.freecode(&program);
        if (installed != 0) {
            return std::unexpected(classify_pcap_error(handle_error_text(api, raw, PCAP_ERROR),
                                                       "pcap_compile/pcap_setfilter", name));
        }
    }

    // libpcap tests a frame's direction after the frame has crossed the
    // ring: an outgoing frame it throws away has taken room there and
    // counts in the kernel's received and dropped totals. The kernel keeps
    // outgoing frames from the socket altogether when asked, so that every
    // frame it counts is one the capture reads or one it lost. (libpcap's
    // `inbound` in the kernel filter would do the same, but libpcap filters
    // the first block after a new filter again in user space, where that
    // test cannot run and rejects every frame.) Where the kernel cannot,
    // libpcap's own test stays.
    if (config.exclude_outgoing || libpcap_drops_outgoing(api, ifindex)) {
        if (const int err = api.ignore_outgoing(raw); err != 0) {
            TAVRO_LOG_DEBUG(kTarget,
                            "the kernel cannot keep outgoing frames from the capture; libpcap "
                            "drops them after the ring",
                            log::field("interface", name), log::field("errno", err));
            if (config.exclude_outgoing && api.setdirection(raw, PCAP_D_IN) != 0) {
                return std::unexpected(classify_pcap_error(handle_error_text(api, raw, PCAP_ERROR),
                                                           "pcap_setdirection", name));
            }
        }
    }

    errbuf[0] = '\0';
    if (api.setnonblock(raw, 1, errbuf) != 0) {
        const std::string text =
            errbuf[0] != '\0' ? std::string(errbuf) : handle_error_text(api, raw, PCAP_ERROR);
        return std::unexpected(classify_pcap_error(text, "pcap_setnonblock", name));
    }
    opened.nonblocking = true;

    opened.descriptor = api.get_selectable_fd(raw);
    if (opened.descriptor < 0) {
        return std::unexpected(helper_protocol::HelperError{
            helper_protocol::ErrorCategory::UnsupportedInterface, std::nullopt,
            fmt::format("libpcap has no selectable descriptor for '{}', so it cannot "
                        "be driven by the async read loop",
                        name)});
    }
    opened.timestamp_unit = api.get_tstamp_precision(raw) == PCAP_TSTAMP_PRECISION_NANO ? 1 : 1000;
    opened.holds_open_block = !kImmediateMode;
    opened.handle = std::move(handle);
    return opened;
}

HelperResult<FrameArena> FrameArena::reserve(std::size_t size) {
    // Fresh anonymous pages read as zero and take no memory until written;
    // nothing is reserved against the commit limit for the pages a batch
    // never reaches.
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        const int err = errno;
        return std::unexpected(
            errno_error(helper_protocol::ErrorCategory::Internal, err,
                        fmt::format("mapping {} bytes for the read batch failed: {}", size,
                                    std::strerror(err))));
    }
    return FrameArena(static_cast<std::uint8_t*>(mapped), size);
}

FrameArena::FrameArena(FrameArena&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FrameArena& FrameArena::operator=(FrameArena&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FrameArena::~FrameArena() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

HelperCapture::HelperCapture(Private, OpenedCapture capture, FrameArena arena, std::uint64_t budget,
                             std::size_t slots, std::uint64_t stored_bytes,
                             const asio::any_io_executor& executor)
    : capture_(std::move(capture)),
      link_(dissect::LinkType::from_number(capture_.link_type)),
      arena_(std::move(arena)),
      batch_budget_(budget),
      slot_capacity_(slots),
      stored_bytes_(stored_bytes),
      descriptor_(executor),
      retry_timer_(executor),
      kernel_stats_time_(Clock::now()) {
    slots_.reserve(slots);
}

HelperResult<std::unique_ptr<HelperCapture>> HelperCapture::adopt(
    OpenedCapture capture, const CaptureConfig& config, const asio::any_io_executor& executor) {
    const std::uint64_t budget = effective_buffer_bytes(config.buffer_bytes);
    const std::size_t slots =
        std::clamp<std::uint64_t>(budget / kBytesPerSlot, kMinSlots, kMaxBatchFrames);
    const int fd = capture.descriptor;
    // A batch stops once its copies reach the budget, so the last frame
    // starts below it and runs at most a snap length past it.
    TAVRO_ASSIGN_OR_RETURN(FrameArena arena, FrameArena::reserve(budget + kMaxSnaplen));
    auto adopted =
        std::make_unique<HelperCapture>(Private{}, std::move(capture), std::move(arena), budget,
                                        slots, stored_copy_bytes(config), executor);
    if (const std::error_code ec = adopted->descriptor_.assign(fd)) {
        return std::unexpected(helper_protocol::HelperError{
            helper_protocol::ErrorCategory::Internal, std::nullopt,
            fmt::format("registering the capture descriptor with the event loop failed: {}",
                        ec.message())});
    }
    return adopted;
}

HelperCapture::~HelperCapture() = default;

HelperResult<bool> HelperCapture::read_batch() {
    slots_.clear();
    write_offset_ = 0;
    tally_ = 0;
    read_end_ = ReadEnd::AtLimit;
    const PcapApi& api = *capture_.api;
    pcap_t* p = capture_.handle.get();
    const std::size_t frames = std::min(kMaxBatchFrames, slot_capacity_);
    for (;;) {
        // The batch's limits are checked per frame (`take_frame`), which
        // breaks the dispatch off; the count only keeps it within the slots.
        const int requested = static_cast<int>(frames - slots_.size());
        const int status =
            api.dispatch(p, requested, &HelperCapture::take_frame, reinterpret_cast<u_char*>(this));
        if (status == PCAP_ERROR_BREAK && batch_full()) break;
        // Fewer frames than asked for: libpcap had no more ready, which
        // spares the read that would find nothing.
        if (status == 0 || status == PCAP_ERROR_BREAK || (status > 0 && status < requested)) {
            read_end_ = ReadEnd::Dry;
            break;
        }
        if (status < 0) {
            read_failed_ = true;
            helper_protocol::HelperError error = read_error(status);
            if (slots_.empty()) return std::unexpected(std::move(error));
            pending_error_ = std::move(error);
            break;
        }
        if (batch_full()) break;
    }
    return !slots_.empty();
}

bool HelperCapture::batch_full() const {
    // The slots end a batch too: with a small buffer the byte budget allows
    // more frames than there are slots.
    return slots_.size() >= kMaxBatchFrames || slots_.size() >= slot_capacity_ ||
           tally_ >= batch_budget_;
}

void HelperCapture::take_frame(u_char* user, const pcap_pkthdr* header,
                               const u_char* data) noexcept {
    auto& self = *reinterpret_cast<HelperCapture*>(user);
    const std::uint64_t cap = header->caplen;
    // The slots are reserved and the arena mapped for the largest batch, so
    // neither can grow here; a frame that would not fit (a captured length
    // past libpcap's snap length) is counted and left.
    if (self.slots_.size() >= self.slots_.capacity() ||
        cap > self.arena_.size() - self.write_offset_) {
        ++self.unheld_frames_;
        if (self.slots_.size() >= self.slots_.capacity())
            self.capture_.api->breakloop(self.capture_.handle.get());
        return;
    }
    // A jumbo frame whose row keeps 256 bytes is not copied whole: the copy
    // ends where neither the dissector nor the row reads. Frames lie back to
    // back, so a frame's uncopied tail is the next frames' bytes.
    const std::uint64_t reach = dissect::frame_reach(self.link_, {data, cap});
    const std::uint64_t copied = std::min(cap, std::max(reach, self.stored_bytes_));
    if (copied > 0) std::memcpy(self.arena_.data() + self.write_offset_, data, copied);
    // Wrapping arithmetic: a corrupt header must not be undefined behaviour.
    const auto secs = static_cast<std::uint64_t>(static_cast<std::int64_t>(header->ts.tv_sec));
    const auto frac = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(header->ts.tv_usec)));
    const auto time_ns =
        static_cast<std::int64_t>(secs * 1'000'000'000ULL + frac * self.capture_.timestamp_unit);
    self.slots_.push_back(
        FrameSlot{time_ns, self.write_offset_, cap, copied, header->len, time_ns > 0});
    self.write_offset_ += copied;
    self.tally_ += std::max(copied, kMinFrameBytes);
    if (self.batch_full()) self.capture_.api->breakloop(self.capture_.handle.get());
}

helper_protocol::HelperError HelperCapture::read_error(int status) {
    const PcapApi& api = *capture_.api;
    const std::string text = handle_error_text(api, capture_.handle.get(), status);
    // libpcap's words for a vanished device vary with its version and with
    // how the kernel told it; the name no longer giving the index does not.
    errno = 0;
    const unsigned int now = api.if_nametoindex(capture_.interface.c_str());
    const bool gone = now == 0 ? errno == ENODEV || errno == ENXIO : now != capture_.ifindex;
    if (gone) {
        return helper_protocol::HelperError{
            helper_protocol::ErrorCategory::InterfaceGone, std::nullopt,
            fmt::format("interface '{}' disappeared during the capture: libpcap error: {}",
                        capture_.interface, text)};
    }
    return classify_pcap_error(text, "pcap_dispatch", kHandleSubject);
}

void HelperCapture::apply_stats(const pcap_stat& stats) {
    kernel_stats_time_ = Clock::now();
    const auto received = static_cast<std::uint32_t>(stats.ps_recv);
    const auto dropped = static_cast<std::uint32_t>(stats.ps_drop);
    received_total_ += static_cast<std::uint32_t>(received - last_received_);
    dropped_total_ += static_cast<std::uint32_t>(dropped - last_dropped_);
    last_received_ = received;
    last_dropped_ = dropped;
}

HelperResult<std::pair<std::uint64_t, std::uint64_t>> HelperCapture::kernel_stats() {
    pcap_stat stats{};
    const PcapApi& api = *capture_.api;
    if (api.stats(capture_.handle.get(), &stats) != 0) {
        return std::unexpected(
            classify_pcap_error(handle_error_text(api, capture_.handle.get(), PCAP_ERROR),
                                "pcap_stats", kHandleSubject));
    }
    apply_stats(stats);
    return std::pair{received_total_, dropped_total_};
}

void HelperCapture::poll_kernel_stats() {
    const auto now = Clock::now();
    if (now - kernel_stats_time_ < std::chrono::seconds(1)) return;
    kernel_stats_time_ = now;
    pcap_stat stats{};
    if (capture_.api->stats(capture_.handle.get(), &stats) == 0) apply_stats(stats);
}

std::optional<HelperCapture::Readiness> HelperCapture::poll_readiness() {
    if (pending_error_) return std::unexpected(*take_pending_error());
    auto ready = descriptor_.poll();
    if (!ready) {
        if (retry_->due) return std::monostate{};
        return std::nullopt;
    }
    if (*ready) {
        return std::unexpected(helper_protocol::HelperError{
            helper_protocol::ErrorCategory::Internal, std::nullopt,
            fmt::format("await capture fd readable: {}", (*ready)->message())});
    }
    return std::monostate{};
}

void HelperCapture::arm(const std::shared_ptr<async::Waker>& waker) {
    if (pending_error_ || retry_->due) {
        waker->wake();
        return;
    }
    descriptor_.arm(waker);
    const timeval* retry = capture_.api->required_select_timeout(capture_.handle.get());
    if (retry == nullptr) return;
    retry_armed_ = true;
    // libpcap asks for 1 ms, and keeps asking while an interface stays down;
    // the ring's timeout is soon enough to see one gone and wakes no more
    // often than a quiet link does.
    retry_timer_.expires_after(std::max<Clock::duration>(
        std::chrono::seconds(retry->tv_sec) + std::chrono::microseconds(retry->tv_usec),
        std::chrono::milliseconds(kReadTimeoutMs)));
    retry_timer_.async_wait(
        [state = retry_, weak = std::weak_ptr<async::Waker>(waker)](const std::error_code& ec) {
            if (ec) return;
            state->due = true;
            if (auto w = weak.lock()) w->wake();
        });
}

void HelperCapture::disarm(const async::Waker* waker) {
    descriptor_.disarm(waker);
    if (retry_armed_) {
        retry_armed_ = false;
        retry_timer_.cancel();
    }
}

}  // namespace tavro::helper::capture
