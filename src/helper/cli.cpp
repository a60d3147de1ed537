#include "helper/cli.hpp"

#include <fmt/format.h>

#include "helper_protocol/protocol_version.hpp"

namespace tavro::helper::cli {

std::string version_banner() {
    return fmt::format("tavro-packet-helper {} (protocol {}.{})", kPackageVersion, kProtocolMajor,
                       kProtocolMinor);
}

}  // namespace tavro::helper::cli
