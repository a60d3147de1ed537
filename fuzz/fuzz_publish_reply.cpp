// The agent's replies are outside bytes that decide which rows count as
// delivered. The input is a script for one publish stream: messages taken
// (with rows of a tracked event or not), writes started and completed, and
// replies whose bytes go through the stream's decoding and then its
// acknowledgement; the stream then ends normally or not. The account must
// agree with a plain model of the rule: a total acknowledges the stream's
// first messages only while it stays within what was written and never
// goes back; once it does not, only a normal end delivers, and then
// everything.

#include <google/protobuf/stubs/logging.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "trace/ipc_message.hpp"
#include "trace/trace_event_batch.hpp"
#include "trace_grpc/publish_account.hpp"
#include "trace_grpc/publish_reply.hpp"
#include "trace_pipeline/row_ledger.hpp"

namespace {

using tavro::trace_grpc::PublishAccount;

void check(bool ok) {
    if (!ok) std::abort();
}

class Script {
  public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    grpc::ByteBuffer bytes(std::size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        grpc::Slice slice(data_ + at_, n);
        at_ += n;
        return grpc::ByteBuffer(&slice, 1);
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

tavro::trace::IpcMessageWithId batch_of(const char* event, std::uint32_t rows) {
    tavro::trace::TraceEventBatch batch;
    batch.event_name = event;
    batch.num_rows = rows;
    return tavro::trace::IpcMessageWithId{{}, "fuzz", std::move(batch)};
}

// The rule, kept as plainly as it can be said.
struct Model {
    bool trusted;
    std::optional<std::uint64_t> total;
    std::uint64_t written = 0;
    // Tracked rows of each message, by message number - 1.
    std::vector<std::uint64_t> rows;

    void acknowledge(std::uint64_t t, std::uint64_t writing) {
        if (!trusted) return;
        if (t > written + writing || (total && t < *total)) {
            trusted = false;
            total.reset();
            return;
        }
        total = t;
    }
    std::uint64_t all() const {
        std::uint64_t sum = 0;
        for (const auto r : rows) sum += r;
        return sum;
    }
    std::uint64_t delivered(bool completed) const {
        if (!trusted || !total) return completed ? all() : 0;
        std::uint64_t sum = 0;
        const std::uint64_t upto = std::min(*total, written);
        for (std::uint64_t m = 0; m < upto; ++m) sum += rows[m];
        return sum;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A string field that is not UTF-8 is logged by protobuf on every
    // parse; the fuzzer's output has no use for it.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    auto ledger = std::make_shared<tavro::trace_pipeline::RowLedger>();
    const auto counts = ledger->track("tracked");
    const bool trust = script.byte() % 2 == 0;
    PublishAccount account(ledger, trust);
    Model model{trust, std::nullopt, 0, {}};
    std::uint64_t writing = 0;
    bool broken = false;

    while (!script.done() && !broken) {
        switch (script.byte() % 4) {
            case 0: {
                const std::uint8_t b = script.byte();
                const auto rows = static_cast<std::uint32_t>(b >> 2);
                const bool tracked = (b & 1) != 0;
                account.take(batch_of(tracked ? "tracked" : "other", rows));
                model.rows.push_back(tracked ? rows : 0);
                break;
            }
            case 1:
                // A write of the next messages, as many as the batch holds.
                if (writing == 0) {
                    const std::uint64_t unwritten = account.taken() - account.written();
                    writing = std::min<std::uint64_t>(unwritten, 1 + script.byte() % 8);
                }
                break;
            case 2:
                if (script.byte() % 16 == 0) {
                    broken = true;
                    break;
                }
                account.written(writing);
                model.written += writing;
                writing = 0;
                break;
            case 3: {
                grpc::ByteBuffer reply = script.bytes(script.byte());
                const auto response = tavro::trace_grpc::decode_publish_response(reply);
                if (!response) {
                    broken = true;
                    break;
                }
                if (!response->has_status()) break;
                const std::uint64_t total = response->status().total_messages();
                const auto reading = account.acknowledge(total, writing);
                const bool was_trusted = model.trusted;
                model.acknowledge(total, writing);
                check((reading == PublishAccount::Reading::Ignored) == !was_trusted);
                check((reading == PublishAccount::Reading::Distrusted) ==
                      (was_trusted && !model.trusted));
                break;
            }
        }
        check(account.written() == model.written);
        check(account.written() <= account.taken());
        check(account.acknowledged() <= account.written());
        check(account.trusted() == model.trusted);
    }

    // A normal end comes only after every message was written.
    const bool completed =
        !broken && writing == 0 && account.written() == account.taken() && script.byte() % 2 == 0;
    account.settle(completed);
    account.settle(!completed);  // once only
    const std::uint64_t delivered = counts->delivered.load();
    const std::uint64_t lost = counts->lost.load();
    check(delivered + lost == model.all());
    check(delivered == model.delivered(completed));
    return 0;
}
