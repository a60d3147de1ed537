// The list of targets that TAVRO_PACKET_LOG's directives are checked
// against names the helper's own: a directive for one of them is never
// refused as naming no target.

#include "helper_protocol/log_targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "decode/packet_decoder.hpp"
#include "helper/stop_triggers.hpp"
#include "helper/trace_output.hpp"

namespace {

TEST(LogTargets, TheHelpersTargetsAreListedAndTheirDirectivesParse) {
    using tavro::helper_protocol::kLogTargets;
    for (const std::string_view target :
         {tavro::helper::run::kRunLogTarget, tavro::helper::kOutputLogTarget,
          tavro::decode::kCodecLogTarget}) {
        SCOPED_TRACE(target);
        EXPECT_NE(std::find(kLogTargets.begin(), kLogTargets.end(), target), kLogTargets.end());
        EXPECT_TRUE(tavro::log::Filter::parse(std::string(target) + "=debug", kLogTargets));
    }
}

}  // namespace
