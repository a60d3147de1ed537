#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return failf("{} is not positive", v);
    return v;
}

Result<int> doubled(int v) {
    TAVRO_ASSIGN_OR_RETURN(int x, with_context(parse_positive(v), "read the count"));
    return x * 2;
}

// Two bindings on one line, as a macro that expands to both makes them:
// each needs a temporary of its own.
// clang-format off
Result<int> summed(int a, int b) {
    TAVRO_ASSIGN_OR_RETURN(int x, parse_positive(a)); TAVRO_ASSIGN_OR_RETURN(int y, parse_positive(b));
    return x + y;
}
// clang-format on

Status check(int v) {
    TAVRO_TRY(doubled(v));
    return {};
}

TEST(Error, ChainRendersOutermostFirst) {
    Error e = Error("permission denied").context("open /dev/bpf0").context("open capture on 'en0'");
    EXPECT_EQ(e.message(), "open capture on 'en0'");
    EXPECT_EQ(e.to_string(), "open capture on 'en0': open /dev/bpf0: permission denied");
    EXPECT_EQ(fmt::format("{}", e), e.to_string());
}

TEST(Error, PropagationKeepsValueAndAddsContext) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "read the count: -1 is not positive");
    EXPECT_FALSE(check(0));
    EXPECT_TRUE(check(3));
    EXPECT_EQ(summed(2, 3).value(), 5);
    EXPECT_EQ(summed(2, -3).error().to_string(), "-3 is not positive");
}

}  // namespace
}  // namespace tavro
