#pragma once
// Conversion of the library's inter-process messages and cells into the
// agent protocol's protobuf messages.

#include <tavrocloud/trace/trace_publish.pb.h>

#include "trace/cell_value.hpp"
#include "trace/ipc_message.hpp"

namespace tavro::trace_grpc {

namespace pb = ::tavrocloud::trace;

// The protocol message for one inter-process message; never fails for the
// six kinds. Takes the message by value: pass an rvalue to move its text
// out, or a shared one to have it copied (Arrow bytes are copied once, into
// the protobuf message, either way).
pb::TraceMessage from_ipc(trace::IpcMessageWithId message);

// Sets `out` to the cell's value; a null leaves `out` empty. A set field is
// serialized even when it holds zero.
void to_value(trace::CellValue cell, pb::Value& out);

}  // namespace tavro::trace_grpc
