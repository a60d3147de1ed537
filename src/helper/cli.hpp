#pragma once
// The helper's command line.

#include <string>

namespace tavro::helper::cli {

// "tavro-packet-helper 0.1.0 (protocol 1.1)".
std::string version_banner();

}  // namespace tavro::helper::cli
