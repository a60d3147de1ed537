/*
 * Checks the Unicode property predicates and the UTF-8 front decoder against tables of hand-picked
 * code points and byte strings. Each row names one input and every expected answer. The loops
 * compare the answers and print the code point in hex, or the case name, on a mismatch.
 */
#include "base/unicode_class.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace tavro::trace {
namespace {

TEST(UnicodeClass, SpotChecks) {
    struct Case {
        char32_t c;
        bool alphabetic, numeric, white_space;
    };
    // Rows mark edges. Code points 0x85, 0xA0, 0x1680 and 0x3000 count as white space, but 0x200B
    // and 0xFEFF do not. 0x2167 must be both alphabetic and numeric, and 0x0345 must be
    // alphabetic.
    const Case cases[] = {
        {U'a', true, false, false},     {U'Z', true, false, false},
        {U'0', false, true, false},     {U'_', false, false, false},
        {U' ', false, false, true},     {U'\t', false, false, true},
        {U'\n', false, false, true},    {0x85, false, false, true},
        {0xA0, false, false, true},     {0x1680, false, false, true},
        {0x2000, false, false, true},   {0x200A, false, false, true},
        {0x200B, false, false, false},  {0x2028, false, false, true},
        {0x202F, false, false, true},   {0x205F, false, false, true},
        {0x3000, false, false, true},   {0xFEFF, false, false, false},
        {0xE9, true, false, false},     {0x4E2D, true, false, false},
        {0x0663, false, true, false},   {0xB2, false, true, false},
        {0x2167, true, true, false},    {0x10FFFF, false, false, false},
        {0x1F600, false, false, false}, {0x20000, true, false, false},
        {0x0345, true, false, false},   {0xFFFD, false, false, false},
        {0x1D7CE, false, true, false},  {0x10FFFD, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(is_unicode_white_space(c.c), c.white_space)
            << std::hex << static_cast<unsigned>(c.c);
    }
    // The expectations above are tied to the property tables this version string reports.
    EXPECT_EQ(unicode_version(), "15.0.0");
}

TEST(Utf8, DecodeFront) {
    struct Case {
        const char* what;
        std::string bytes;
        char32_t cp;
        std::size_t length;
        bool valid;
    };
    // Every invalid sequence must decode as 0xFFFD and consume only its first byte, even when the
    // lead byte looks plausible, as in the truncated and broken-continuation rows. A caller can
    // then step past exactly one bad byte.
    const Case cases[] = {
        {"ascii", "a", U'a', 1, true},
        {"two bytes", "\xC3\xA9", 0xE9, 2, true},
        {"three bytes", "\xE4\xB8\xAD", 0x4E2D, 3, true},
        {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"largest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"overlong two", "\xC1\xBF", 0xFFFD, 1, false},
        {"overlong three", "\xE0\x9F\xBF", 0xFFFD, 1, false},
        {"surrogate", "\xED\xB0\x80", 0xFFFD, 1, false},
        {"lone continuation", "\x80", 0xFFFD, 1, false},
        {"bad lead F8", "\xF8\x88\x80\x80\x80", 0xFFFD, 1, false},
        {"truncated", "\xE4\xB8", 0xFFFD, 1, false},
        {"broken continuation",
         "\xE4"
         "a"
         "\xAD",
         0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Utf8Char got = decode_utf8_front(c.bytes);
        EXPECT_EQ(got.code_point, c.cp);
        EXPECT_EQ(got.length, c.length);
        EXPECT_EQ(got.valid, c.valid);
        // Each row holds at most one character. A string is valid only when that character decodes
        // and its length covers every byte. For example, a 2-byte character with 2 bytes passes,
        // but 0xFFFD with length 1 does not.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.length == c.bytes.size());
    }
}

}  // namespace
}  // namespace tavro::trace
