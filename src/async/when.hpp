#pragma once
// A select branch that takes part only when a condition holds, so that one
// select can leave out what the loop must not wait on this turn (the next
// message while a full request waits for its write, say).

#include <memory>
#include <optional>
#include <utility>

#include "async/select.hpp"

namespace tavro::async {

template <SelectBranch B>
class When {
  public:
    using value_type = typename B::value_type;
    When(bool enabled, B branch) : enabled_(enabled), branch_(std::move(branch)) {}

    std::optional<value_type> poll() {
        if (!enabled_) return std::nullopt;
        return branch_.poll();
    }
    void arm(const std::shared_ptr<Waker>& waker) {
        if (enabled_) branch_.arm(waker);
    }
    void disarm(const Waker* waker) {
        if (enabled_) branch_.disarm(waker);
    }

  private:
    bool enabled_;
    B branch_;
};

template <SelectBranch B>
When<B> when(bool enabled, B branch) {
    return When<B>(enabled, std::move(branch));
}

}  // namespace tavro::async
