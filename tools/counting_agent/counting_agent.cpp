// counting_agent: a lean trace agent for the live capture benchmark. It
// serves the Publish method on a loopback port, counts what arrives
// (requests, messages, event batches and their rows per event) and, for the
// event named by --latency-event, the delay from each row's capture time to
// the request that carried it. It reads the time column straight out of the
// Arrow IPC body instead of decoding the batch, so that it stays far from
// being the bottleneck of what it measures. Each reply's status counts the
// messages of its own call.
//
// The first line of stdout is the port. On SIGUSR1 it prints one JSON line
// with the totals so far, so that a benchmark can count what arrived within
// its own window; on SIGTERM or SIGINT it stops and prints that line a last
// time, with its own CPU time.
//
// With --error-bytes N every --error-every-th reply (default each) carries a
// last_error of N bytes: a reply near the message limit, as an agent with a
// long error text sends.
//
//   counting_agent [--host 127.0.0.1] [--port 0] [--latency-event NAME]
//                  [--error-bytes N] [--error-every K]

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavrocloud/trace/trace_publish.grpc.pb.h"

namespace {

namespace pb = tavrocloud::trace;

std::int64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

template <typename T>
bool load(std::string_view bytes, std::size_t at, T& out) {
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return true;
}

// A flatbuffer table field: the absolute position of field `index` of the
// table at `table`, or 0 when the field is absent.
std::size_t fb_field(std::string_view fb, std::size_t table, unsigned index) {
    std::int32_t vt_rel = 0;
    if (!load(fb, table, vt_rel)) return 0;
    const auto vtable = static_cast<std::size_t>(static_cast<std::int64_t>(table) - vt_rel);
    std::uint16_t vt_size = 0;
    if (!load(fb, vtable, vt_size) || 4 + 2 * index + 2 > vt_size) return 0;
    std::uint16_t off = 0;
    if (!load(fb, vtable + 4 + 2 * index, off) || off == 0) return 0;
    return table + off;
}

// Where the offset stored at `at` points; 0 for an absent field (`at` 0)
// unless `root`, the one offset that sits at position 0.
std::size_t fb_deref(std::string_view fb, std::size_t at, bool root = false) {
    std::uint32_t rel = 0;
    if ((at == 0 && !root) || !load(fb, at, rel)) return 0;
    return at + rel;
}

// The int64 time column (the first column) of the first record batch of an
// Arrow IPC stream, appended to `out`. False when the stream is not what the
// helper writes (no batch, a compressed or odd layout).
bool read_time_column(std::string_view ipc, std::vector<std::int64_t>& out) {
    std::size_t pos = 0;
    while (pos < ipc.size()) {
        std::uint32_t cont = 0;
        std::int32_t meta_len = 0;
        if (!load(ipc, pos, cont)) return false;
        if (cont == 0xFFFFFFFFu) {
            pos += 4;
        }
        if (!load(ipc, pos, meta_len) || meta_len <= 0) return false;
        pos += 4;
        const std::string_view fb = ipc.substr(pos, static_cast<std::size_t>(meta_len));
        if (fb.size() != static_cast<std::size_t>(meta_len)) return false;
        const std::size_t body = pos + static_cast<std::size_t>(meta_len);
        const std::size_t message = fb_deref(fb, 0, true);
        std::uint8_t header_type = 0;
        std::int64_t body_len = 0;
        const std::size_t ht = fb_field(fb, message, 1);
        if (ht == 0 || !load(fb, ht, header_type)) return false;
        const std::size_t bl = fb_field(fb, message, 3);
        if (bl != 0 && !load(fb, bl, body_len)) return false;
        if (header_type == 3) {  // RecordBatch
            const std::size_t batch = fb_deref(fb, fb_field(fb, message, 2));
            std::int64_t length = 0;
            const std::size_t len_at = fb_field(fb, batch, 0);
            if (batch == 0 || len_at == 0 || !load(fb, len_at, length) || length < 0) return false;
            if (fb_field(fb, batch, 3) != 0) return false;  // compressed
            const std::size_t buffers = fb_deref(fb, fb_field(fb, batch, 2));
            std::uint32_t count = 0;
            if (buffers == 0 || !load(fb, buffers, count) || count < 2) return false;
            std::int64_t off = 0;
            std::int64_t len = 0;
            // Buffer structs are {offset, length}; the time column's values
            // are its second buffer (after the validity bitmap).
            if (!load(fb, buffers + 4 + 16, off) || !load(fb, buffers + 4 + 24, len)) return false;
            if (off < 0 || len < length * 8) return false;
            const std::string_view values = ipc.substr(body + static_cast<std::size_t>(off));
            if (values.size() < static_cast<std::size_t>(length) * 8) return false;
            for (std::int64_t i = 0; i < length; ++i) {
                std::int64_t t = 0;
                std::memcpy(&t, values.data() + i * 8, 8);
                out.push_back(t);
            }
            return true;
        }
        pos = body + static_cast<std::size_t>(std::max<std::int64_t>(body_len, 0));
    }
    return false;
}

// Delays counted in 10 µs buckets up to 2 s (the last bucket takes every
// longer one; the maximum is kept exactly), allocated once: an agent that
// kept every delay would grow its store now and then as a long run goes on,
// and the copy would hold its stream up, a tail of its own in what it
// measures.
class DelayHistogram {
  public:
    static constexpr std::int64_t kBucketNs = 10'000;
    static constexpr std::size_t kBuckets = 200'000;

    DelayHistogram() : counts_(kBuckets, 0) {}
    void add(std::int64_t delay_ns) {
        const auto bucket =
            static_cast<std::size_t>(std::max<std::int64_t>(delay_ns, 0) / kBucketNs);
        ++counts_[std::min(bucket, kBuckets - 1)];
        max_ns_ = n_ == 0 ? delay_ns : std::max(max_ns_, delay_ns);
        ++n_;
    }
    std::size_t size() const { return n_; }
    // The p-th fraction's delay in ms (its bucket's middle), -1 when empty.
    double percentile_ms(double p) const {
        if (n_ == 0) return -1.0;
        const auto rank = std::min<std::uint64_t>(
            n_ - 1, static_cast<std::uint64_t>(p * static_cast<double>(n_)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen > rank)
                return (static_cast<double>(i) + 0.5) * static_cast<double>(kBucketNs) / 1e6;
        }
        return max_ms();
    }
    double max_ms() const { return n_ == 0 ? -1.0 : static_cast<double>(max_ns_) / 1e6; }

  private:
    std::vector<std::uint64_t> counts_;
    std::uint64_t n_ = 0;
    std::int64_t max_ns_ = 0;
};

struct Totals {
    std::uint64_t calls = 0;
    std::uint64_t requests = 0;
    std::uint64_t messages = 0;
    // Encoded size of the requests: the bytes the client had to write.
    std::uint64_t request_bytes = 0;
    std::uint64_t undecodable = 0;
    std::map<std::string, std::uint64_t> batches;
    std::map<std::string, std::uint64_t> rows;
    std::int64_t first_batch_ns = 0;
    std::int64_t last_batch_ns = 0;
    DelayHistogram delays;
};

class CountingAgent final : public pb::TracePublish::Service {
  public:
    CountingAgent(std::string latency_event, std::size_t error_bytes, std::uint64_t error_every)
        : latency_event_(std::move(latency_event)),
          long_error_(error_bytes, 'e'),
          error_every_(std::max<std::uint64_t>(error_every, 1)) {}

    grpc::Status Publish(
        grpc::ServerContext*,
        grpc::ServerReaderWriter<pb::PublishResponse, pb::PublishRequest>* stream) override {
        {
            std::lock_guard lock(mu_);
            ++totals_.calls;
        }
        pb::PublishRequest request;
        pb::PublishResponse response;
        std::vector<std::int64_t> times;
        // Each reply counts this call's messages: the client reads a total
        // as the first messages of its stream, not of this process.
        std::uint64_t call_messages = 0;
        std::uint64_t replies = 0;
        while (stream->Read(&request)) {
            const std::int64_t now = realtime_ns();
            std::lock_guard lock(mu_);
            ++totals_.requests;
            totals_.messages += static_cast<std::uint64_t>(request.messages_size());
            totals_.request_bytes += request.ByteSizeLong();
            for (const auto& m : request.messages()) {
                if (!m.has_event_batch()) continue;
                const auto& b = m.event_batch();
                totals_.batches[b.event_name()] += 1;
                totals_.rows[b.event_name()] += b.num_rows();
                if (b.event_name() != latency_event_) continue;
                if (totals_.first_batch_ns == 0) totals_.first_batch_ns = now;
                totals_.last_batch_ns = now;
                times.clear();
                if (!read_time_column(b.arrow_ipc(), times) || times.size() != b.num_rows()) {
                    ++totals_.undecodable;
                    continue;
                }
                for (const std::int64_t t : times) totals_.delays.add(now - t);
            }
            call_messages += static_cast<std::uint64_t>(request.messages_size());
            auto* status = response.mutable_status();
            status->set_total_messages(call_messages);
            status->set_successful_messages(call_messages);
            if (!long_error_.empty() && ++replies % error_every_ == 0) {
                status->set_last_error(long_error_);
            } else {
                status->clear_last_error();
            }
            stream->Write(response);
        }
        return grpc::Status::OK;
    }

    void print_summary() {
        std::lock_guard lock(mu_);
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        const auto secs = [](const timeval& tv) {
            return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
        };
        const auto& d = totals_.delays;
        std::string per_event;
        for (const auto& [name, n] : totals_.batches) {
            if (!per_event.empty()) per_event += ',';
            per_event += "\"" + name + "\":{\"batches\":" + std::to_string(n) +
                         ",\"rows\":" + std::to_string(totals_.rows[name]) + "}";
        }
        std::printf(
            "{\"calls\":%llu,\"requests\":%llu,\"messages\":%llu,\"request_bytes\":%llu,"
            "\"events\":{%s},"
            "\"latency_rows\":%zu,\"undecodable\":%llu,\"latency_p50_ms\":%.3f,"
            "\"latency_p99_ms\":%.3f,\"latency_max_ms\":%.3f,\"batch_span_s\":%.3f,"
            "\"cpu_user_s\":%.3f,\"cpu_sys_s\":%.3f,\"peak_rss_kib\":%ld}\n",
            static_cast<unsigned long long>(totals_.calls),
            static_cast<unsigned long long>(totals_.requests),
            static_cast<unsigned long long>(totals_.messages),
            static_cast<unsigned long long>(totals_.request_bytes), per_event.c_str(), d.size(),
            static_cast<unsigned long long>(totals_.undecodable), d.percentile_ms(0.5),
            d.percentile_ms(0.99), d.max_ms(),
            static_cast<double>(totals_.last_batch_ns - totals_.first_batch_ns) / 1e9,
            secs(ru.ru_utime), secs(ru.ru_stime), ru.ru_maxrss);
        std::fflush(stdout);
    }

  private:
    std::string latency_event_;
    const std::string long_error_;
    const std::uint64_t error_every_;
    std::mutex mu_;
    Totals totals_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string port = "0";
    std::string latency_event = "bench/packets";
    std::size_t error_bytes = 0;
    std::uint64_t error_every = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--host") {
            host = argv[i + 1];
        } else if (key == "--port") {
            port = argv[i + 1];
        } else if (key == "--latency-event") {
            latency_event = argv[i + 1];
        } else if (key == "--error-bytes") {
            error_bytes = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (key == "--error-every") {
            error_every = std::strtoull(argv[i + 1], nullptr, 10);
        } else {
            std::fprintf(stderr,
                         "usage: counting_agent [--host H] [--port P] [--latency-event NAME] "
                         "[--error-bytes N] [--error-every K]\n");
            return 2;
        }
    }
    // Blocked before gRPC starts its threads, so that only sigwait sees them.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    CountingAgent agent(latency_event, error_bytes, error_every);
    int bound = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(host + ":" + port, grpc::InsecureServerCredentials(), &bound);
    builder.SetMaxReceiveMessageSize(104857600 + 4096);
    builder.SetMaxSendMessageSize(104857600 + 4096);
    // The client pings every 30 s, also while idle.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.RegisterService(&agent);
    auto server = builder.BuildAndStart();
    if (!server || bound == 0) {
        std::fprintf(stderr, "counting_agent: cannot listen on %s:%s\n", host.c_str(),
                     port.c_str());
        return 1;
    }
    std::printf("%d\n", bound);
    std::fflush(stdout);
    int sig = 0;
    while (sigwait(&stop_set, &sig) == 0 && sig == SIGUSR1) agent.print_summary();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    agent.print_summary();
    return 0;
}
