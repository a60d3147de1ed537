#pragma once
// The helper's entry point: the order of start-up and how each way of
// ending maps to an exit code. 0: the capture stopped on a signal, or help
// or the version was printed; 1: the capture failed (the last status line
// says why); 2: the invocation was rejected before any capture existed.

namespace tavro::helper {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

int run_helper(int argc, const char* const* argv);

}  // namespace tavro::helper
