#pragma once
// Finding the outside SDK's table: the capsule that importing tavro_sdk
// stores in sys.modules under "tavro_sdk_abi_v1".

#include "sdk_sink/sdk_abi.hpp"

namespace tavro::native {

// The table of the capsule, checked for ABI version 1. A success is kept
// for the life of the process (a capsule replaced later is not seen); a
// failure is not, so importing the SDK later makes the next call succeed.
// Safe with or without the interpreter lock held.
sdk_sink::AbiResult<const sdk_sink::SdkAbiTable*> locate_sdk_abi();

}  // namespace tavro::native
