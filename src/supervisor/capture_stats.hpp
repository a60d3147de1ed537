#pragma once
// The live capture's read-loop counters as Python's CaptureStats shows them:
// a read-only snapshot taken from the helper's last status line.

#include <cstdint>

#include "decode/counters.hpp"

namespace tavro::supervisor {

using CaptureStats = decode::CounterSet<std::uint64_t, decode::CounterView::CaptureStats>;

}  // namespace tavro::supervisor
