/*
 * Table test for validate_interface, which returns a valid name unchanged and otherwise a
 * HelperError with a category, an exact detail text and no errno. Only the exact lowercase "any"
 * is refused as unsupported, while "ANY", "any0" and "anyx" pass. Other names fail for being
 * empty, for exceeding the 15-byte kernel limit, or for an illegal character, which the detail
 * echoes in escaped form.
 */
#include "helper_protocol/interface_name.hpp"

#include <gtest/gtest.h>

namespace tavro::helper_protocol {
namespace {

TEST(ValidateInterface, Table) {
    struct Case {
        std::string name;
        std::optional<ErrorCategory::Kind> category;  // none: valid
        std::string detail;
    };
    const std::string any_text =
        "the 'any' pseudo-device is not supported by the capture helper: it yields cooked SLL "
        "framing, which this decoder does not read \u2014 bind a real interface instead";
    const Case cases[] = {
        {"any", ErrorCategory::UnsupportedInterface, any_text},
        {"ANY", std::nullopt, ""},
        {"any0", std::nullopt, ""},
        {"anyx", std::nullopt, ""},
        {"", ErrorCategory::BadRequest, "interface name is empty"},
        {"abcdefghijklmno", std::nullopt, ""},
        {"abcdefghijklmnop", ErrorCategory::BadRequest,
         "interface name is 16 bytes, the kernel limit is 15"},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", ErrorCategory::BadRequest,
         "interface name is 16 bytes, the kernel limit is 15"},
        {"en0 ", ErrorCategory::BadRequest, "interface name contains an illegal character ' '"},
        {"en/0", ErrorCategory::BadRequest, "interface name contains an illegal character '/'"},
        {"en\t0", ErrorCategory::BadRequest, "interface name contains an illegal character '\\t'"},
        {"en\n0", ErrorCategory::BadRequest, "interface name contains an illegal character '\\n'"},
        {std::string("en\0", 3), ErrorCategory::BadRequest,
         "interface name contains an illegal character '\\0'"},
        {"en\u00a00", ErrorCategory::BadRequest,
         "interface name contains an illegal character '\\u{a0}'"},
        {"en\u30000", ErrorCategory::BadRequest,
         "interface name contains an illegal character '\\u{3000}'"},
        {"en\x0b"
         "0",
         ErrorCategory::BadRequest, "interface name contains an illegal character '\\u{b}'"},
        {"eth0.100", std::nullopt, ""},
        {"bridge-1", std::nullopt, ""},
        {"a:b_c", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto got = validate_interface(c.name);
        if (!c.category) {
            // Only a failing assertion evaluates the streamed got.error(), so a valid result never
            // reaches it.
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
            EXPECT_EQ(*got, c.name);
            continue;
        }
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().category.kind(), *c.category) << c.name;
        EXPECT_EQ(got.error().detail, c.detail);
        EXPECT_FALSE(got.error().sys_errno.has_value());
    }
}

}  // namespace
}  // namespace tavro::helper_protocol
