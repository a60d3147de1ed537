#pragma once
// A share of a claim on a bounded budget's bytes, held by whatever carries
// the bytes the claim was granted for.
//
// The budget that grants claims is a trace source's budget for rows on
// their way to a consumer (async::ByteBudget). The source's event claims a
// batch message's bytes before it sends the message
// (trace_pipeline/trace_source_event.cpp), and the message carries the
// claim (trace::IpcMessageWithId::claim), one share for all its copies. A
// publish stream takes a share for the request that carries the message
// (trace_grpc::RequestBatch) and drops it when the request's write
// completes. The bytes go back to the budget when the last share is
// dropped: by the router for a message no sink took, by the stream once the
// write that carried the message completed, or with the stream when it
// ends first. A share may be dropped on any thread.

#include <memory>
#include <utility>

namespace tavro {

class BudgetClaim {
  public:
    // What a budget grants: destroyed with the last share, it gives the
    // bytes back.
    class Granted {
      public:
        virtual ~Granted() = default;
    };

    // Holds nothing.
    BudgetClaim() = default;
    explicit BudgetClaim(std::shared_ptr<const Granted> granted) : granted_(std::move(granted)) {}

    // Whether this holds bytes of a budget.
    explicit operator bool() const { return granted_ != nullptr; }
    // Drops this share.
    void reset() { granted_.reset(); }

  private:
    std::shared_ptr<const Granted> granted_;
};

}  // namespace tavro
