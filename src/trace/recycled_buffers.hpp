#pragma once
// A few Arrow buffers handed out in turn and taken back for reuse once
// nothing else holds them. A batch's stream lives only until the request
// it joins has copied it; allocating each one fresh made the allocator
// fault in (and zero) new pages for nearly every batch, since it returns
// freed pages to the system within milliseconds.
//
// Not thread-safe: its owner serialises get(). The buffers handed out may
// be let go on any thread.

#include <arrow/buffer.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "base/error.hpp"

namespace tavro::trace {

class RecycledBuffers {
  public:
    static constexpr std::size_t kDefaultSlots = 2;

    explicit RecycledBuffers(std::size_t slots = kDefaultSlots) : slots_(slots) {}

    // A buffer of exactly `size` bytes (their contents undefined): a kept
    // one that nothing else holds, grown when need be; else a new one, kept
    // while there is a free slot.
    Result<std::shared_ptr<arrow::Buffer>> get(std::size_t size);

    // Buffers kept now.
    std::size_t kept() const { return kept_.size(); }

  private:
    std::size_t slots_;
    std::vector<std::shared_ptr<arrow::ResizableBuffer>> kept_;
};

}  // namespace tavro::trace
