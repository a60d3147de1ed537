#include "trace_grpc/transport_hint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <memory>
#include <random>
#include <utility>

#include "async/channel.hpp"
#include "async/deadline.hpp"
#include "async/select.hpp"
#include "trace_grpc/agent_dial.hpp"

namespace tavro::trace_grpc {

namespace {

// The kind under which the hint is kept in the failure log: no error text
// starts with a NUL. Recorded always at the same instant, it is never due
// again after its first time.
constexpr std::string_view kHintKind("\0transport", 10);
// The kind that spaces the looks at the addresses kGap apart.
constexpr std::string_view kLookKind("\0addresses", 10);
// What gRPC's error says of a certificate that failed verification (OpenSSL
// and BoringSSL), and of one that names another host.
constexpr std::array<std::string_view, 2> kCertificateUnverified{"certificate verify failed",
                                                                 "CERTIFICATE_VERIFY_FAILED"};
constexpr std::string_view kCertificateOtherName = "is not in peer certificate";
// The bytes that decide what a peer speaks: a TLS record header and an
// HTTP/2 frame header.
constexpr std::size_t kDecidingBytes = 9;

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put24(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    put16(out, v);
}

void extension(std::vector<std::uint8_t>& out, std::uint16_t type,
               const std::vector<std::uint8_t>& data) {
    put16(out, type);
    put16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}

bool says_any(std::string_view text, std::span<const std::string_view> markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// One greeting on one connection, and what came back. Its callbacks hold
// it, so a look that ends first (its limit, a cancellation) only closes the
// socket and leaves.
class Greeting : public std::enable_shared_from_this<Greeting> {
  public:
    Greeting(asio::any_io_executor executor, std::vector<std::uint8_t> greeting,
             async::Sender<std::size_t> done, std::size_t index)
        : socket_(std::move(executor)),
          greeting_(std::move(greeting)),
          done_(std::move(done)),
          index_(index) {}

    void start(const asio::ip::tcp::endpoint& peer) {
        socket_.async_connect(peer, [self = shared_from_this()](const asio::error_code& error) {
            if (error) return self->finish(PeerSpeech::Unreached);
            // Connected: from here on the peer is at least silent.
            self->speech_ = PeerSpeech::Silent;
            asio::async_write(self->socket_, asio::buffer(self->greeting_),
                              [self](const asio::error_code&, std::size_t) {
                                  // A peer that closed before the greeting
                                  // was taken shows in the read.
                                  self->read();
                              });
        });
    }

    // Ends the greeting with what came so far.
    void stop() {
        if (finished_) return;
        finish(speech_);
    }

    PeerSpeech speech() const { return speech_; }

  private:
    void read() {
        if (finished_) return;
        socket_.async_read_some(
            asio::buffer(got_.data() + got_count_, got_.size() - got_count_),
            [self = shared_from_this()](const asio::error_code& error, std::size_t n) {
                self->got_count_ += n;
                const std::span<const std::uint8_t> got(self->got_.data(), self->got_count_);
                if (error) {
                    // Closed, reset, or stopped: what came is all there is.
                    if (self->finished_) return;
                    return self->finish(got.empty() ? PeerSpeech::Closed
                                                    : classify_first_bytes(got));
                }
                if (self->got_count_ == self->got_.size()) {
                    return self->finish(classify_first_bytes(got));
                }
                self->read();
            });
    }

    void finish(PeerSpeech speech) {
        if (finished_) return;
        finished_ = true;
        speech_ = speech;
        asio::error_code ignored;
        socket_.close(ignored);
        (void)done_.try_send(std::size_t{index_});
    }

    asio::ip::tcp::socket socket_;
    std::vector<std::uint8_t> greeting_;
    async::Sender<std::size_t> done_;
    std::size_t index_;
    std::array<std::uint8_t, kDecidingBytes> got_{};
    std::size_t got_count_ = 0;
    PeerSpeech speech_ = PeerSpeech::Unreached;
    bool finished_ = false;
};

// The addresses a look greets: those the channel dials, or the URL's own
// address literal. None for a name only gRPC resolves.
std::vector<std::string> addresses_to_greet(const AgentChannel& channel) {
    std::vector<std::string> addresses = known_addresses(channel);
    if (addresses.empty() && channel.endpoint.host_kind != AgentEndpoint::HostKind::Name)
        addresses.push_back(channel.endpoint.host);
    return addresses;
}

std::string address_text(const std::string& address, std::uint16_t port) {
    return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                  : fmt::format("{}:{}", address, port);
}

// The hint of the first address whose answers give one, else empty.
asio::awaitable<std::string> look_at_addresses(const AgentChannel& channel, std::string_view text,
                                               async::CancellationToken token) {
    const auto executor = co_await asio::this_coro::executor;
    const std::vector<std::string> addresses = addresses_to_greet(channel);
    if (addresses.empty()) co_return std::string();
    const std::string server_name =
        channel.endpoint.host_kind == AgentEndpoint::HostKind::Name ? channel.endpoint.host : "";

    auto [done_tx, done_rx] = async::make_channel<std::size_t>(2 * addresses.size());
    std::vector<std::shared_ptr<Greeting>> greetings;
    // However the look ends, a destroyed frame included, no connection of
    // it outlives it.
    struct StopAll {
        std::vector<std::shared_ptr<Greeting>>& greetings;
        ~StopAll() {
            for (auto& greeting : greetings) greeting->stop();
        }
    } stop_all{greetings};
    for (const std::string& address : addresses) {
        asio::error_code error;
        const auto ip = asio::ip::make_address(address, error);
        for (bool tls : {true, false}) {
            auto greeting = std::make_shared<Greeting>(
                executor, tls ? tls_client_hello(server_name) : http2_preface(), done_tx,
                greetings.size());
            if (error) {
                greeting->stop();
            } else {
                greeting->start(asio::ip::tcp::endpoint(ip, channel.endpoint.port));
            }
            greetings.push_back(std::move(greeting));
        }
    }

    async::Deadline give_up(executor);
    give_up.reset(std::chrono::steady_clock::now() + kAddressLookLimit);
    enum Branch : std::size_t { kDone, kGiveUp, kCancel };
    std::size_t left = greetings.size();
    bool cancelled = false;
    while (left > 0) {
        auto won = co_await async::select(async::thread_random_source(),
                                          async::branch<kDone>(async::on_receive(done_rx)),
                                          async::branch<kGiveUp>(async::on_deadline(give_up)),
                                          async::branch<kCancel>(async::on_cancel(token)));
        if (!won || won->index() != kDone) {
            cancelled = !won || won->index() == kCancel;
            break;
        }
        --left;
    }
    // What has not answered by now is silent; its socket closes here.
    for (auto& greeting : greetings) greeting->stop();
    if (cancelled) co_return std::string();

    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const PeerAnswers answers{greetings[2 * i]->speech(), greetings[2 * i + 1]->speech()};
        std::string hint = hint_from_answers(answers, channel.transport, channel.scheme, text,
                                             address_text(addresses[i], channel.endpoint.port));
        if (!hint.empty()) co_return hint;
    }
    co_return std::string();
}

// Whether this is the client's first hint: it is said once per client.
bool first_hint(StreamFailureLog& log) {
    return !log.record(std::string(kHintKind), 0, StreamFailureLog::Clock::time_point{}).empty();
}

}  // namespace

PeerSpeech classify_first_bytes(std::span<const std::uint8_t> bytes) {
    // A TLS record: content type (change_cipher_spec, alert, handshake or
    // application data), then the major version 3 and a minor up to 4.
    if (bytes.size() >= 3 && bytes[0] >= 0x14 && bytes[0] <= 0x17 && bytes[1] == 0x03 &&
        bytes[2] <= 0x04) {
        return PeerSpeech::Tls;
    }
    // An HTTP/2 frame on the connection's stream 0: SETTINGS (a multiple of
    // six bytes long) or GOAWAY.
    if (bytes.size() >= kDecidingBytes) {
        const std::uint32_t length = (std::uint32_t{bytes[0]} << 16) |
                                     (std::uint32_t{bytes[1]} << 8) | std::uint32_t{bytes[2]};
        const std::uint8_t type = bytes[3];
        const bool stream_zero = ((bytes[5] & 0x7F) | bytes[6] | bytes[7] | bytes[8]) == 0;
        if (stream_zero && ((type == 0x04 && length % 6 == 0) || (type == 0x07 && length >= 8)))
            return PeerSpeech::Http2;
    }
    return bytes.empty() ? PeerSpeech::Silent : PeerSpeech::Other;
}

std::vector<std::uint8_t> tls_client_hello(std::string_view server_name) {
    std::vector<std::uint8_t> body;
    // Legacy version TLS 1.2; the versions offered are in their extension.
    body.insert(body.end(), {0x03, 0x03});
    std::random_device device;
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(device()));
    body.push_back(0);  // no session id
    static constexpr std::array<std::uint16_t, 11> kSuites{
        0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0x009C, 0x002F};
    put16(body, kSuites.size() * 2);
    for (const std::uint16_t suite : kSuites) put16(body, suite);
    body.insert(body.end(), {0x01, 0x00});  // no compression

    std::vector<std::uint8_t> extensions;
    if (!server_name.empty()) {
        std::vector<std::uint8_t> sni;
        put16(sni, server_name.size() + 3);
        sni.push_back(0);  // a host name
        put16(sni, server_name.size());
        sni.insert(sni.end(), server_name.begin(), server_name.end());
        extension(extensions, 0x0000, sni);
    }
    // x25519 and P-256.
    extension(extensions, 0x000A, {0x00, 0x04, 0x00, 0x1D, 0x00, 0x17});
    extension(extensions, 0x000B, {0x01, 0x00});
    extension(extensions, 0x000D,
              {0x00, 0x10, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03, 0x08, 0x05, 0x05, 0x01,
               0x08, 0x06, 0x06, 0x01});
    // ALPN h2, as gRPC offers.
    extension(extensions, 0x0010, {0x00, 0x03, 0x02, 'h', '2'});
    // TLS 1.3 and 1.2; no key share, so a TLS 1.3 server asks for one (a
    // HelloRetryRequest), which is an answer all the same.
    extension(extensions, 0x002B, {0x04, 0x03, 0x04, 0x03, 0x03});
    extension(extensions, 0x0033, {0x00, 0x00});
    put16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());

    std::vector<std::uint8_t> handshake{0x01};
    put24(handshake, body.size());
    handshake.insert(handshake.end(), body.begin(), body.end());
    std::vector<std::uint8_t> record{0x16, 0x03, 0x01};
    put16(record, handshake.size());
    record.insert(record.end(), handshake.begin(), handshake.end());
    return record;
}

std::vector<std::uint8_t> http2_preface() {
    constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::vector<std::uint8_t> out(kPreface.begin(), kPreface.end());
    // An empty SETTINGS frame.
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
    return out;
}

std::string hint_from_answers(const PeerAnswers& answers, AgentTransport transport,
                              std::string_view scheme, std::string_view text,
                              std::string_view address) {
    const bool tls =
        answers.to_tls_hello == PeerSpeech::Tls || answers.to_http2_preface == PeerSpeech::Tls;
    const bool http2 =
        answers.to_tls_hello == PeerSpeech::Http2 || answers.to_http2_preface == PeerSpeech::Http2;
    const bool closed = answers.to_tls_hello == PeerSpeech::Closed &&
                        answers.to_http2_preface == PeerSpeech::Closed;
    // The user's own words for what the URL asks.
    const std::string asks = scheme.empty() ? std::string("the URL, without a scheme,")
                                            : fmt::format("the URL's {}://", scheme);
    if (transport == AgentTransport::Plaintext) {
        if (tls && !http2) {
            return fmt::format(
                "the agent at {} answers in TLS, not in plaintext HTTP/2 ({}); {} asks for "
                "plaintext, and an agent that serves TLS takes an https:// URL",
                address, text, asks);
        }
        if (closed) {
            return fmt::format(
                "the peer at {} closed every connection before speaking HTTP/2 ({}), and closed "
                "one that began TLS alike: what listens there serves gRPC neither in plaintext "
                "nor over TLS",
                address, text);
        }
        return {};
    }
    if (http2 && !tls) {
        return fmt::format(
            "the agent at {} serves plaintext HTTP/2, not TLS ({}); {} asks for TLS, and an agent "
            "that serves plaintext takes an http:// URL",
            address, text, asks);
    }
    if (tls && says_any(text, kCertificateUnverified)) {
        return fmt::format(
            "the agent at {} serves TLS, but its certificate failed verification ({}): no "
            "certificate authority this system trusts signed it. To trust a private CA, set "
            "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH to a PEM file of the CA's certificate in the "
            "helper's environment (gRPC then trusts that file's certificates in place of the "
            "system's)",
            address, text);
    }
    if (tls && text.find(kCertificateOtherName) != std::string_view::npos) {
        return fmt::format(
            "the agent at {} serves TLS, but its certificate is for another host than the URL "
            "names ({}); the URL's host must be one the certificate names",
            address, text);
    }
    if (closed) {
        return fmt::format(
            "the peer at {} closed every connection before speaking TLS ({}), and closed one "
            "that began HTTP/2 alike: what listens there serves gRPC neither over TLS nor in "
            "plaintext",
            address, text);
    }
    return {};
}

asio::awaitable<std::string> transport_hint(StreamFailureLog& log, std::string text,
                                            const AgentChannel& channel,
                                            async::CancellationToken token) {
    if (log.holds(kHintKind)) co_return std::string();
    // A connection that is up reached an agent: the failure is not the
    // transport's.
    if (channel.channel->GetState(false) == GRPC_CHANNEL_READY) co_return std::string();
    if (log.record(std::string(kLookKind), 0, StreamFailureLog::Clock::now()).empty())
        co_return std::string();
    const std::string found = co_await look_at_addresses(channel, text, std::move(token));
    if (found.empty()) co_return std::string();
    if (!first_hint(log)) co_return std::string();
    co_return found;
}

}  // namespace tavro::trace_grpc
