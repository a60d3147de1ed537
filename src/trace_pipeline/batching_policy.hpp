#pragma once
// When a row leaves for its consumer: every wait and limit on the road from
// the read that made the row to the request that carries it, defined once
// here and read by the units that apply them.
//
// A trace source's event buffers rows until it holds kMaxRows or its first
// row is kMaxAge old, then sends them as one batch (ColumnarEventBuffer).
// The capture's read loop (helper/loop.hpp) lets rows gather for kRowsWait
// after the first of them was read, then flushes them with the first read
// that finds them due, its own frames included; only rows that no read
// follows wait for its flush timer, kFlushFallback longer. A flushed batch
// is marked (trace::IpcMessageWithId::flushed), and the publish stream
// writes it at once, with the full buffers that came before it: they wait
// for that flush, kPublishGather at the latest (the stream's flush period,
// PublishStreamSettings::flush_period), so a request carries one flush's
// worth of batches. At low rates a request so carries one batch per event,
// however many reads the rows came in, and the loop wakes for neither a
// flush nor a gathering of its own. A lone frame reaches the agent within
// the capture ring's timeout (twice that at worst) plus both waits. The
// gathering ends before a buffer's own age would send it, so one flush
// takes it all.

#include <chrono>
#include <cstddef>

namespace tavro::trace_pipeline::batching {

// A buffer of this many rows becomes a batch at once.
inline constexpr std::size_t kMaxRows = 256;
// A buffer whose first row is this old becomes a batch.
inline constexpr std::chrono::milliseconds kMaxAge{50};
// Rows read wait this long for later reads to join them.
inline constexpr std::chrono::milliseconds kRowsWait{25};
// Due rows that no read follows are flushed this much later.
inline constexpr std::chrono::milliseconds kFlushFallback{25};
// The latest a flush comes after the first row it takes: the publish
// stream's gathering of the batches before it.
inline constexpr std::chrono::milliseconds kPublishGather = kRowsWait + kFlushFallback;

static_assert(kRowsWait < kMaxAge, "the loop's flush takes a buffer before its age sends it");

}  // namespace tavro::trace_pipeline::batching
