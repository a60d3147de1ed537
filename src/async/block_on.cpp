#include "async/block_on.hpp"

namespace tavro::async::detail {

asio::io_context& thread_io_context() {
    // One thread runs it, so no locking in the scheduler.
    thread_local asio::io_context ctx(1);
    return ctx;
}

}  // namespace tavro::async::detail
