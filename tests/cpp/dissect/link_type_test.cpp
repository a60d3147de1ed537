/*
 * Checks that LinkType::from_number maps each known link number to its kind and any other number
 * to Other.
 */
#include "dissect/link_type.hpp"

#include <gtest/gtest.h>

namespace tavro::dissect {
namespace {

TEST(LinkType, FromNumber) {
    struct Case {
        std::uint32_t number;
        LinkType::Kind kind;
        // What number() reports: the input itself, but saturated to 65535 once it no longer fits
        // in 16 bits.
        std::uint16_t shown;
    };
    // 65536 and 0xFFFFFFFF both show as 65535, while 65535 shows unchanged.
    const Case cases[] = {
        {1, LinkType::Kind::Ethernet, 1},      {113, LinkType::Kind::LinuxSll, 113},
        {276, LinkType::Kind::LinuxSll2, 276}, {0, LinkType::Kind::Null, 0},
        {108, LinkType::Kind::Loop, 108},      {101, LinkType::Kind::Raw, 101},
        {228, LinkType::Kind::Ipv4, 228},      {229, LinkType::Kind::Ipv6, 229},
        {12, LinkType::Kind::Other, 12},       {65535, LinkType::Kind::Other, 65535},
        {65536, LinkType::Kind::Other, 65535}, {0xFFFFFFFF, LinkType::Kind::Other, 65535},
    };
    for (const auto& c : cases) {
        LinkType lt = LinkType::from_number(c.number);
        EXPECT_EQ(lt.kind(), c.kind) << c.number;
        EXPECT_EQ(lt.number(), c.shown) << c.number;
    }
}

}  // namespace
}  // namespace tavro::dissect
