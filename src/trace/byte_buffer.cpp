/*
 * Out-of-line members of the aligned byte buffer; its memory comes from std::aligned_alloc and
 * goes back through std::free.
 */
#include "trace/byte_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "trace/record_batch_ipc.hpp"

namespace tavro::trace {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        // The old block is freed before other's is taken, so the self-check keeps a self-move from
        // freeing the block it would then keep.
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() {
    std::free(data_);
}

void ByteBuffer::grow(std::size_t at_least) {
    // From empty, capacity starts at kIpcAlignment; otherwise it doubles until it fits, so a
    // capacity of 256 asked for 600 becomes 1024.
    std::size_t capacity = std::max<std::size_t>(capacity_ * 2, kIpcAlignment);
    while (capacity < at_least) capacity *= 2;
    auto* fresh =
        static_cast<std::uint8_t*>(std::aligned_alloc(kIpcAlignment, ipc_padded(capacity)));
    // Throwing before any member changes means a failed growth leaves the contents intact.
    if (fresh == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    std::free(data_);
    data_ = fresh;
    capacity_ = capacity;
}

void ByteBuffer::resize(std::size_t n) {
    if (n > size_) {
        const std::size_t old = size_;
        // extend may grow without zero-filling, so the newly counted bytes are cleared here.
        std::memset(extend(n - old), 0, n - old);
    } else {
        size_ = n;
    }
}

}  // namespace tavro::trace
