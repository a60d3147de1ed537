/*
 * Picks the next buffer size for the capture reader. A declared size past kMaxCaptureBlockBytes,
 * or one below the buffer that already failed, is refused; otherwise the buffer doubles, e.g. 4096
 * to 8192.
 */
#include "capture_file/capture_buffer_growth.hpp"

namespace tavro::capture_file {

Result<std::size_t> next_block_capacity(std::optional<std::uint64_t> declared,
                                        std::size_t capacity) {
    if (declared) {
        if (*declared > kMaxCaptureBlockBytes)
            return failf("capture declares a {} byte block, past the {} byte reader limit",
                         *declared, kMaxCaptureBlockBytes);
        if (*declared < capacity)
            return failf(
                "malformed capture: a block declares {} bytes but needs more than that to parse",
                *declared);
    }
    // Doubling past half the limit would exceed it; exactly half doubles to the limit itself.
    if (capacity > kMaxCaptureBlockBytes / 2)
        return failf("capture contains a block larger than the {} byte reader limit",
                     kMaxCaptureBlockBytes);
    return capacity * 2;
}

}  // namespace tavro::capture_file
