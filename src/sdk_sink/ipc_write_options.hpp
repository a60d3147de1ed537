#pragma once
// The Arrow IPC write options of every stream handed to the SDK: 64-byte
// alignment, metadata V5, a continuation marker before each message, no
// compression.

#include <arrow/ipc/options.h>

namespace tavro::native {

inline arrow::ipc::IpcWriteOptions ipc_write_options() {
    arrow::ipc::IpcWriteOptions options = arrow::ipc::IpcWriteOptions::Defaults();
    options.alignment = 64;
    options.metadata_version = arrow::ipc::MetadataVersion::V5;
    options.write_legacy_ipc_format = false;
    options.codec = nullptr;
    return options;
}

}  // namespace tavro::native
