#pragma once
// Giving up the capture's privileges once it is open. Reading, the filter,
// statistics and closing all work on the open socket, so nothing the helper
// does afterwards, above all dissecting frames from the network, needs a
// capability.

#include <expected>

#include "helper_protocol/helper_error.hpp"

namespace tavro::helper {

// Sets no-new-privileges, empties the ambient set, drops what it may of the
// bounding set (all of it only with CAP_SETPCAP, which a granted helper does
// not hold), then clears the effective, permitted and inheritable sets.
// Capabilities belong to each thread and only the calling thread's change:
// threads started later inherit the empty sets, threads started before keep
// theirs. In the helper the one such thread is the allocator's background
// thread that libarrow starts when it is loaded, before main; it runs only
// the allocator's purging.
std::expected<void, helper_protocol::HelperError> drop_privileges();

}  // namespace tavro::helper
