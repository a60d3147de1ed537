#include "trace_grpc/transport_hint.hpp"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include <asio/this_coro.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "async/deadline.hpp"
#include "async/select.hpp"
#include "trace_grpc/agent_dial.hpp"
#include "trace_grpc/grpc_status_text.hpp"

namespace tavro::trace_grpc {

namespace {

// The kind under which the hint is kept in the failure log: no error text
// starts with a NUL. Recorded always at the same instant, it is never due
// again after its first time.
constexpr std::string_view kHintKind("\0transport", 10);
// The kind that spaces the looks at the addresses kGap apart.
constexpr std::string_view kLookKind("\0addresses", 10);
constexpr std::chrono::milliseconds kLookPoll{10};
// A method no agent serves: should a connection come up after all, the
// look's call publishes nothing.
constexpr const char* kLookMethod = "/tavrocloud.trace.TracePublish/TransportLook";
// What gRPC's error says of a failed TLS handshake, and of a peer that
// closed the connection before speaking HTTP/2.
constexpr std::string_view kTlsHandshakeFailed = "Ssl handshake failed";
constexpr std::string_view kSocketClosed = "Socket closed";

std::string hint_text(std::string_view text, AgentTransport transport, std::string_view scheme) {
    // The user's own words for what the URL asks.
    const std::string asks = scheme.empty() ? std::string("the URL, without a scheme,")
                                            : fmt::format("the URL's {}://", scheme);
    if (transport == AgentTransport::Tls) {
        return fmt::format(
            "the TLS handshake with the agent failed ({}); {} asks for TLS, and an agent that "
            "serves plaintext takes an http:// URL",
            text, asks);
    }
    return fmt::format(
        "the agent closed every connection before speaking HTTP/2 ({}); {} asks for plaintext, "
        "and an agent that serves TLS takes an https:// URL",
        text, asks);
}

// A failure at one address whose connection is down: the TLS handshake
// failed, or the peer closed the connection before speaking HTTP/2.
bool mismatch_at_address(std::string_view text, AgentTransport transport) {
    return text.find(transport == AgentTransport::Tls ? kTlsHandshakeFailed : kSocketClosed) !=
           std::string_view::npos;
}

// One address on a channel of its own and, once its connection failed, the
// call that asks why.
struct AddressLook {
    std::shared_ptr<grpc::Channel> channel;
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> call;
    grpc::ByteBuffer reply;
    grpc::Status status;
    bool done = false;
};

// The status text of the first of the channel's addresses whose own failure
// shows a mismatch, else empty. Polls from the loop: a call's end is taken
// from its queue without waiting, so no thread is needed.
asio::awaitable<std::string> look_at_addresses(const AgentChannel& channel,
                                               async::CancellationToken token) {
    enum : std::size_t { kCancelBranch, kPollBranch };
    const auto executor = co_await asio::this_coro::executor;
    grpc::CompletionQueue queue;
    std::vector<std::unique_ptr<AddressLook>> looks;
    for (const std::string& address : known_addresses(channel)) {
        auto look = std::make_unique<AddressLook>();
        look->channel = agent_channel_at(channel, address).channel;
        (void)look->channel->GetState(true);
        looks.push_back(std::move(look));
    }
    const auto until = std::chrono::steady_clock::now() + kAddressLookLimit;
    async::Deadline poll(executor);
    std::size_t calls = 0;
    std::string found;
    for (;;) {
        bool waiting = false;
        for (auto& look : looks) {
            if (look->done) continue;
            waiting = true;
            if (look->call) continue;
            const grpc_connectivity_state state = look->channel->GetState(false);
            if (state == GRPC_CHANNEL_READY || state == GRPC_CHANNEL_SHUTDOWN) {
                look->done = true;
            } else if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
                // Waits for no connection: it fails at once with the
                // connection's error.
                look->context.set_wait_for_ready(false);
                look->context.set_deadline(std::chrono::system_clock::now() + kAddressLookLimit);
                grpc::GenericStub stub(look->channel);
                look->call =
                    stub.PrepareUnaryCall(&look->context, kLookMethod, grpc::ByteBuffer(), &queue);
                look->call->StartCall();
                look->call->Finish(&look->reply, &look->status, look.get());
                ++calls;
            }
        }
        void* tag = nullptr;
        bool ok = false;
        while (calls > 0 && queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now()) ==
                                grpc::CompletionQueue::GOT_EVENT) {
            auto* look = static_cast<AddressLook*>(tag);
            look->done = true;
            --calls;
            if (found.empty() &&
                mismatch_at_address(look->status.error_message(), channel.transport))
                found = status_text(look->status);
        }
        if (!found.empty() || !waiting || std::chrono::steady_clock::now() >= until) break;
        poll.reset(std::chrono::steady_clock::now() + kLookPoll);
        auto won = co_await async::select(async::thread_random_source(),
                                          async::branch<kCancelBranch>(async::on_cancel(token)),
                                          async::branch<kPollBranch>(async::on_deadline(poll)));
        if (!won || won->index() == kCancelBranch) break;
    }
    // Calls still under way end before their queue goes; cancelled, they
    // end at once.
    for (auto& look : looks) {
        if (look->call && !look->done) look->context.TryCancel();
    }
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
    co_return found;
}

// Whether this is the client's first hint: it is said once per client.
bool first_hint(StreamFailureLog& log) {
    return !log.record(std::string(kHintKind), 0, StreamFailureLog::Clock::time_point{}).empty();
}

}  // namespace

std::string transport_mismatch(std::string_view text, AgentTransport transport,
                               std::string_view scheme) {
    if (transport == AgentTransport::Tls &&
        text.find(kTlsHandshakeFailed) != std::string_view::npos) {
        return hint_text(text, transport, scheme);
    }
    if (transport == AgentTransport::Plaintext &&
        text.find("Service was not ready") != std::string_view::npos &&
        text.find(kSocketClosed) != std::string_view::npos) {
        return hint_text(text, transport, scheme);
    }
    return {};
}

asio::awaitable<std::string> transport_hint(StreamFailureLog& log, std::string text,
                                            const AgentChannel& channel,
                                            async::CancellationToken token) {
    if (std::string hint = transport_mismatch(text, channel.transport, channel.scheme);
        !hint.empty()) {
        co_return first_hint(log) ? hint : std::string();
    }
    if (log.holds(kHintKind) || known_addresses(channel).size() < 2) co_return std::string();
    if (log.record(std::string(kLookKind), 0, StreamFailureLog::Clock::now()).empty())
        co_return std::string();
    const std::string found = co_await look_at_addresses(channel, std::move(token));
    if (found.empty()) co_return std::string();
    if (!first_hint(log)) co_return std::string();
    co_return hint_text(found, channel.transport, channel.scheme);
}

}  // namespace tavro::trace_grpc
