#pragma once
// Builds a value right where it is stored: an optional (or any in_place
// constructor) given a Deferred converts it by calling `make`, and the
// prvalue that returns initialises the stored object directly, with no
// move. Used where moves are not cheap: rows of variant cells, and the
// dissected packet kept inside the decoder.

#include <optional>
#include <utility>

namespace tavro::decode {

template <typename Make>
struct Deferred {
    Make make;
    operator decltype(std::declval<const Make&>()())() const {
        return make();
    }  // NOLINT: implicit by design
};

// Replaces the optional's value with make()'s result, built in place.
template <typename T, typename Make>
T& emplace_made(std::optional<T>& slot, Make make) {
    return slot.emplace(Deferred<Make>{std::move(make)});
}

}  // namespace tavro::decode
