// publish_floor: the least a process can spend to publish a given flow of
// requests to a trace agent. It opens one Publish stream with gRPC's plain
// synchronous API and writes, evenly over a given time, a given number of
// requests, each of a given mean number of event-batch messages of a given
// mean size, reading the replies on a second thread. The live capture
// benchmark replays with it what the helper wrote in the same case, so that
// its CPU is the floor of the helper's publishing.
//
// It connects and writes one empty request first, then prints "ready" and
// waits for a line "go" on stdin before it starts pacing; after the paced
// writes it keeps the stream open until stdin ends, then closes the stream
// and prints one JSON line with what it wrote.
//
//   publish_floor --target 127.0.0.1:PORT --requests N --seconds S
//                 [--messages-per-request M] [--bytes-per-message B]

#include <grpcpp/grpcpp.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrocloud/trace/trace_publish.grpc.pb.h"

namespace {

namespace pb = tavrocloud::trace;

struct Options {
    std::string target;
    std::uint64_t requests = 0;
    double seconds = 1;
    double messages_per_request = 1;
    double bytes_per_message = 64;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--target") {
            o.target = value;
        } else if (key == "--requests") {
            o.requests = std::strtoull(value, nullptr, 10);
        } else if (key == "--seconds") {
            o.seconds = std::strtod(value, nullptr);
        } else if (key == "--messages-per-request") {
            o.messages_per_request = std::strtod(value, nullptr);
        } else if (key == "--bytes-per-message") {
            o.bytes_per_message = std::strtod(value, nullptr);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !o.target.empty() && o.seconds > 0 && o.seconds <= 600 &&
           o.messages_per_request >= 0 && o.messages_per_request <= 100000 &&
           o.bytes_per_message >= 0 && o.bytes_per_message <= 64.0 * 1024 * 1024;
}

// Bytes a length-delimited field of `len` bytes adds to its parent.
std::size_t field_bytes(std::size_t len) {
    std::size_t varint = 1;
    for (std::size_t v = len; v >= 0x80; v >>= 7) ++varint;
    return 1 + varint + len;
}

// An event-batch message whose encoding, as an element of a request, takes
// about `bytes` bytes.
pb::TraceMessage message_of(std::size_t bytes) {
    pb::TraceMessage m;
    m.set_segment_id(std::string(16, '\x5a'));
    m.set_source_name("Packet");
    auto* batch = m.mutable_event_batch();
    batch->set_event_name("floor/batch");
    batch->set_min_time_ns(1);
    batch->set_max_time_ns(2);
    batch->set_num_rows(1);
    batch->set_is_sorted(true);
    std::size_t payload = 0;
    // Moves the payload by the difference until the element has the size:
    // each step also changes the width of two length prefixes, by a byte or
    // two. An element that is larger with no payload at all stays so.
    for (int pass = 0; pass < 8; ++pass) {
        const std::size_t now = field_bytes(m.ByteSizeLong());
        if (now == bytes || (now > bytes && payload == 0)) break;
        payload = now < bytes ? payload + (bytes - now) : payload - std::min(payload, now - bytes);
        batch->set_arrow_ipc(std::string(payload, '\x01'));
    }
    return m;
}

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until(std::int64_t at_ns) {
    timespec ts{};
    ts.tv_sec = at_ns / 1'000'000'000;
    ts.tv_nsec = at_ns % 1'000'000'000;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: publish_floor --target HOST:PORT --requests N --seconds S "
                     "[--messages-per-request M] [--bytes-per-message B]\n");
        return 2;
    }
    // The request sizes the paced writes need, built once: the mean count of
    // messages is met by mixing requests of its floor and its ceiling.
    const auto low = static_cast<std::size_t>(std::floor(o.messages_per_request));
    const pb::TraceMessage element =
        message_of(static_cast<std::size_t>(std::llround(o.bytes_per_message)));
    pb::PublishRequest low_request;
    pb::PublishRequest high_request;
    for (std::size_t i = 0; i < low; ++i) *low_request.add_messages() = element;
    high_request = low_request;
    *high_request.add_messages() = element;

    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(104857600);
    args.SetMaxReceiveMessageSize(104857600);
    auto channel = grpc::CreateCustomChannel(o.target, grpc::InsecureChannelCredentials(), args);
    auto stub = pb::TracePublish::NewStub(channel);
    grpc::ClientContext context;
    auto stream = stub->Publish(&context);

    pb::PublishResponse reply;
    if (!stream->Write(pb::PublishRequest{}) || !stream->Read(&reply)) {
        std::fprintf(stderr, "publish_floor: no publish stream to %s: %s\n", o.target.c_str(),
                     stream->Finish().error_message().c_str());
        return 1;
    }
    std::uint64_t replies = 1;
    std::thread reader([&] {
        pb::PublishResponse r;
        while (stream->Read(&r)) ++replies;
    });
    std::printf("ready\n");
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line) && line != "go") {
    }
    std::uint64_t written = 0;
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    const std::int64_t start = monotonic_ns();
    const double period_ns = o.requests ? o.seconds * 1e9 / static_cast<double>(o.requests) : 0;
    for (std::uint64_t i = 0; i < o.requests; ++i) {
        sleep_until(start + static_cast<std::int64_t>(period_ns * static_cast<double>(i)));
        // Request i carries the messages that bring the running total to
        // round((i + 1) * M).
        const auto due = static_cast<std::uint64_t>(
            std::llround(static_cast<double>(i + 1) * o.messages_per_request));
        const pb::PublishRequest& request = due - messages > low ? high_request : low_request;
        if (!stream->Write(request)) break;
        ++written;
        messages += static_cast<std::uint64_t>(request.messages_size());
        bytes += request.ByteSizeLong();
    }
    const double elapsed = static_cast<double>(monotonic_ns() - start) / 1e9;
    while (std::getline(std::cin, line)) {
    }
    stream->WritesDone();
    reader.join();
    const grpc::Status status = stream->Finish();
    std::printf(
        "{\"requests\":%llu,\"messages\":%llu,\"request_bytes\":%llu,\"replies\":%llu,"
        "\"write_seconds\":%.3f,\"status\":%d}\n",
        static_cast<unsigned long long>(written), static_cast<unsigned long long>(messages),
        static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(replies), elapsed,
        static_cast<int>(status.error_code()));
    return written == o.requests && status.ok() ? 0 : 1;
}
