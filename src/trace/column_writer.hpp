#pragma once
// Columns of a record batch in our own reusable buffers, written straight
// into the body of an Arrow IPC record-batch message, in place of Arrow's
// builders (whose Finish, Validate and re-reservation cost more than the
// appends themselves on the packet road; callgrind over
// convert_stages_bench's packet-column stages, less its dissect stage,
// counts the instructions per row).
//
// The bytes are those Arrow's builders and its IPC stream writer produce for
// the same values (and encode_record_batch in record_batch_ipc.hpp): one
// schema message, one record-batch message, the end-of-stream marker;
// metadata V5, continuation-marker framing, no compression; every message
// and every body buffer starting at a multiple of 64 bytes, padded with
// zeros. Per column the body holds, in order:
//   - fixed width (integers, floats, timestamps): validity, values;
//   - Boolean: validity, values as bits;
//   - String and Binary: validity, int32 offsets (rows + 1), data bytes;
// where the validity bitmap is present (ceil(rows / 8) bytes) only when the
// column holds a null, as Arrow writes it; a null's value bytes are zero.
//
// Usage, for any schema of trace data types (the packet batch of the SDK
// sink, the trace source's event buffers):
//
//   ColumnarBatch batch(types);                 // one Column per field
//   batch.reserve(256, bytes_per_text_column);  // optional; never shrinks
//   batch.column(0).append<std::int64_t>(t);    // typed appends, schema order
//   batch.column(1).append_null();
//   if (!batch.column(2).append_bytes(p, n)) {  // the column is full
//       batch.truncate(batch.rows());           // undo the partial row
//   } else {
//       batch.commit_row();
//   }
//   IpcBatchEncoder enc = IpcBatchEncoder::make(schema).value();  // once per schema
//   enc.write_stream(batch, out);               // appends the stream to `out`
//   batch.clear();                              // keeps the memory
//
// A column's appends must match its DataType: append<T> with T of the
// column's width (std::int64_t for TimestampNs, float/double for floats),
// append_bool for Boolean, append_bytes for String and Binary (the text is
// not checked for UTF-8 here; callers hand valid text). Every column must
// hold the same number of rows when the batch is committed or encoded.
//
// Nothing here is thread-safe: one batch, one user at a time.
//
// The four parts: ByteBuffer (byte_buffer.hpp), Column (column.hpp),
// ColumnarBatch (columnar_batch.hpp) and IpcBatchEncoder
// (ipc_batch_encoder.hpp).

#include "trace/byte_buffer.hpp"
#include "trace/column.hpp"
#include "trace/columnar_batch.hpp"
#include "trace/ipc_batch_encoder.hpp"
