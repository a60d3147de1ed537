#pragma once
// Start-up from the parsed capture options on: open the capture (so that a
// permission or interface failure is reported before anything else exists),
// give up every privilege before a frame is read, build the single-threaded
// event loop and run the capture on it. Returns the exit code; the terminal status line is written.

#include "helper/capture_config.hpp"

namespace tavro::helper {

int run_capture_command(const CaptureConfig& config);

}  // namespace tavro::helper
