#include "trace/recycled_buffers.hpp"

#include <atomic>

#include "trace/arrow_status.hpp"

namespace tavro::trace {

Result<std::shared_ptr<arrow::Buffer>> RecycledBuffers::get(std::size_t size) {
    const auto bytes = static_cast<std::int64_t>(size);
    for (auto& buffer : kept_) {
        // Only this list can hand the buffer out again, so a count of one
        // stays one; the fence orders the last holder's reads before our
        // writes.
        if (buffer.use_count() != 1) continue;
        std::atomic_thread_fence(std::memory_order_acquire);
        TAVRO_TRY(from_arrow(buffer->Resize(bytes, /*shrink_to_fit=*/false)));
        return std::shared_ptr<arrow::Buffer>(buffer);
    }
    TAVRO_ASSIGN_OR_RETURN(std::unique_ptr<arrow::ResizableBuffer> fresh,
                           from_arrow(arrow::AllocateResizableBuffer(bytes)));
    std::shared_ptr<arrow::ResizableBuffer> shared(std::move(fresh));
    if (kept_.size() < slots_) kept_.push_back(shared);
    return std::shared_ptr<arrow::Buffer>(std::move(shared));
}

}  // namespace tavro::trace
