/*
 * Checks permission_remediation against expected texts kept in files under
 * tests/remediation_texts, which the Python tests read too. expected_text loads one file and fills
 * its placeholders with the same values the test passes to the function, so the comparison is of
 * exact text. A second test checks that the texts for four gaps mention none of the listed names
 * from another platform and do name the capture group.
 */
#include "helper_protocol/permission_remediation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tavro::helper_protocol {
namespace {

// The expected text of one case, shared with the Python tests, with its
// command placeholders filled in.
std::string expected_text(std::string_view name) {
    // A missing or unreadable file yields an empty string, which is why the caller asserts the
    // text is not empty before comparing.
    std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/tests/remediation_texts/" +
                     std::string(name) + ".txt");
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    for (const auto& [placeholder, value] :
         {std::pair<std::string_view, std::string_view>{"{install}", "sudo X install"},
          {"{status}", "X status"},
          {"{add_member}", "sudo usermod --append --groups tavro-capture u"},
          {"{cause}", "the cause"}}) {
        // Each search restarts at the beginning after a replacement, so every occurrence is
        // filled; this ends only because no value contains its own placeholder.
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder)) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

// On Linux each text describes the group grant that install-helper makes;
// the first paragraph names what this user lacks.
TEST(PermissionRemediation, ExactTextOfEachGapOnLinux) {
    struct Case {
        const char* file;
        GrantGap gap;
    };
    for (const Case c :
         {Case{"unknown", GrantGap::Unknown}, Case{"not_granted", GrantGap::NotGranted},
          Case{"not_in_group", GrantGap::NotInGroup},
          Case{"not_in_this_login", GrantGap::NotInThisLogin},
          Case{"cannot_use", GrantGap::CannotUse}}) {
        SCOPED_TRACE(c.file);
        const std::string expected = expected_text(c.file);
        // Without this check, a missing file would compare an empty string and fail with a
        // misleading diff.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(
            permission_remediation("sudo X install", "X status", c.gap,
                                   "sudo usermod --append --groups tavro-capture u", "the cause"),
            expected);
    }
    // The helper's start-up names no gap.
    EXPECT_EQ(permission_remediation("sudo X install", "X status"), expected_text("unknown"));
}

TEST(PermissionRemediation, NamesNothingOfAnotherPlatform) {
    // CannotUse is left out of this list, so only these four gaps are checked for foreign names.
    for (const GrantGap gap : {GrantGap::Unknown, GrantGap::NotGranted, GrantGap::NotInGroup,
                               GrantGap::NotInThisLogin}) {
        const std::string text = permission_remediation("i", "s", gap, "a");
        for (const char* foreign : {"/dev/bpf", "access_bpf", "ChmodBPF", "daemon"}) {
            EXPECT_EQ(text.find(foreign), std::string::npos) << foreign;
        }
        EXPECT_NE(text.find(kCaptureGroup), std::string::npos);
    }
}

}  // namespace
}  // namespace tavro::helper_protocol
