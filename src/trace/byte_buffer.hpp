#pragma once
// The column writer's byte buffer (see column_writer.hpp).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

namespace tavro::trace {

// A growable byte buffer: 64-byte aligned, grows by doubling without
// zero-filling, never shrinks; clear() keeps the memory.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    void reserve(std::size_t n) {
        if (n > capacity_) grow(n);
    }
    // Room for `n` more bytes; returns where they go and counts them.
    std::uint8_t* extend(std::size_t n) {
        if (capacity_ - size_ < n) [[unlikely]]
            grow(size_ + n);
        std::uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }
    void append(const void* src, std::size_t n) {
        if (n != 0) std::memcpy(extend(n), src, n);
    }
    // Appends the first `n` of the `Readable` bytes at `src`: with room for
    // all of them it copies a constant size (a few moves, not a call), and
    // the bytes past `n` are left past the end. A packet batch row takes 800
    // instructions with it for its inline texts, 856 without (callgrind).
    template <std::size_t Readable>
    [[gnu::always_inline]] void append_over(const void* src, std::size_t n) {
        if (capacity_ - size_ >= Readable) [[likely]] {
            std::memcpy(data_ + size_, src, Readable);
            size_ += n;
        } else {
            append(src, n);
        }
    }
    // Shrinks or grows the counted size; grown bytes are zero.
    void resize(std::size_t n);
    void clear() { size_ = 0; }

  private:
    void grow(std::size_t at_least);
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tavro::trace
