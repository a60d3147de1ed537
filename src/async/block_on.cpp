#include "async/block_on.hpp"

#include <stdexcept>

namespace tavro::async::detail {

asio::io_context& thread_io_context() {
    // One thread runs it, so no locking in the scheduler.
    thread_local asio::io_context ctx(1);
    return ctx;
}

Error exception_error(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return Error(fmt::format("operation failed with an exception: {}", ex.what()));
    } catch (...) {
        return Error("operation failed with an unknown exception");
    }
}

}  // namespace tavro::async::detail
