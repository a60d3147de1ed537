#pragma once
// Giving up the capture's privileges once it is open. Reading, the filter,
// statistics and closing all work on the open socket, so nothing the helper
// does afterwards, above all dissecting frames from the network, needs a
// capability.

#include <chrono>
#include <expected>
#include <string>

#include "helper_protocol/helper_error.hpp"

namespace tavro::helper {

// Sets no-new-privileges, empties the ambient set, drops what it may of the
// bounding set (all of it only with CAP_SETPCAP: root, not a granted
// helper), then clears the effective, permitted and inheritable sets.
// Capabilities belong to each thread and this changes only the calling
// one: main calls it once the capture is open, and every other thread
// calls it first thing when it starts (thread_start.cpp), so a thread that
// a library started before main holds nothing either.
std::expected<void, helper_protocol::HelperError> drop_privileges();

// Reads every task of the process (/proc/self/task) and fails, naming the
// first task (tid and name) and what it still holds, when any task has a
// capability in its effective, permitted, inheritable or ambient set, or
// lacks no-new-privileges. Threads that bypass the program's
// pthread_create (glibc's own, a library's through dlsym) are seen only
// here. A thread caught between its start and its own drop is read again
// for a short while before the answer counts. Fails closed: a task whose
// status cannot be read, or has no NoNewPrivs line, counts as holding
// unless it has left the task list (it ended).
std::expected<void, helper_protocol::HelperError> check_every_task_dropped();

// The same over a directory laid out as /proc/self/task (one directory per
// task, with its status and comm), read `reads` times `between` apart.
std::expected<void, helper_protocol::HelperError> check_tasks_dropped_in(
    const std::string& task_root, int reads, std::chrono::milliseconds between);

}  // namespace tavro::helper
