#pragma once
// How far the capture reader's block buffer may grow, and the next size when
// the parser finds a block that does not fit.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.hpp"

namespace tavro::capture_file {

// No block of a capture may be larger than this.
inline constexpr std::size_t kMaxCaptureBlockBytes = 64 * 1024 * 1024;

// The buffer size to try after the parser found the current `capacity` too
// small, given the size the next block declares when it could be read. A
// declared size past the limit, or one the buffer already holds (the block is
// broken, not large), is an error; otherwise the buffer doubles up to the limit.
Result<std::size_t> next_block_capacity(std::optional<std::uint64_t> declared,
                                        std::size_t capacity);

}  // namespace tavro::capture_file
