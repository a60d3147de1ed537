#include "helper/cli.hpp"

#include <gtest/gtest.h>

TEST(Cli, VersionBanner) {
    EXPECT_EQ(tavro::helper::cli::version_banner(), "tavro-packet-helper 0.1.0 (protocol 1.1)");
}
