#include "supervisor/helper_discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/run_python.hpp"

namespace tavro::supervisor {
namespace {

namespace fs = std::filesystem;

class HelperDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        exe_ = dir_.write("helper", "#!/bin/sh\n").string();
        ::chmod(exe_.c_str(), 0755);
        plain_ = dir_.write("plain", "x").string();
        ::chmod(plain_.c_str(), 0644);
        fs::create_directory(dir_.path() / "subdir");
        subdir_ = (dir_.path() / "subdir").string();
        link_ = (dir_.path() / "link").string();
        fs::create_symlink(exe_, link_);
    }

    test_support::TempDir dir_;
    std::string exe_, plain_, subdir_, link_;
};

constexpr std::string_view kNoHelper = "this install of tavro_packet stages no capture helper";

TEST_F(HelperDiscovery, Table) {
    const std::string with_nul = exe_ + std::string("\0x", 2);
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> python;
        // The path found, or the error's start.
        std::string want;
        bool ok;
    };
    const Case cases[] = {
        {"python path", std::nullopt, exe_, exe_, true},
        {"empty override leaves it to python", "", exe_, exe_, true},
        {"override wins over python", exe_, plain_, exe_, true},
        {"override through a symlink resolves to the file", link_, std::nullopt, exe_, true},
        {"override naming a directory", subdir_, exe_,
         "TAVRO_PACKET_HELPER names " + subdir_ + ", which is not an executable file", false},
        {"override naming a plain file", plain_, exe_,
         "TAVRO_PACKET_HELPER names " + plain_ + ", which is not an executable file", false},
        {"override naming nothing", "/nonexistent/helper", exe_,
         "TAVRO_PACKET_HELPER names /nonexistent/helper, which is not an executable file", false},
        {"no python path", std::nullopt, std::nullopt, std::string(kNoHelper), false},
        {"python path not executable", std::nullopt, plain_,
         plain_ + " is not executable by this session", false},
        {"python path a directory", std::nullopt, subdir_,
         subdir_ + " is not executable by this session", false},
        {"python path holding NUL", std::nullopt, with_nul,
         with_nul + " is not executable by this session", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = find_helper_from(c.env, c.python);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(*got, fs::canonical(c.want).string());
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
        }
    }
}

TEST_F(HelperDiscovery, RelativePathIsResolvedOnce) {
    const fs::path old = fs::current_path();
    fs::current_path(dir_.path());
    const auto got = find_helper_from(std::nullopt, std::string("./helper"));
    fs::current_path(old);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, fs::canonical(exe_).string());
    EXPECT_TRUE(fs::path(*got).is_absolute());
}

TEST_F(HelperDiscovery, NoHelperTextIsOneSentence) {
    const auto got = find_helper_from(std::nullopt, std::nullopt);
    ASSERT_FALSE(got.has_value());
    const std::string& text = got.error().message();
    EXPECT_EQ(text.find(". "), std::string::npos) << text;
    EXPECT_NE(text.find("release wheel"), std::string::npos);
    EXPECT_NE(text.find("another architecture"), std::string::npos);
}

TEST(PythonHelperPath, AsksTheInstalledSourceOnly) {
    set_python_helper_path_source(nullptr);
    EXPECT_EQ(python_helper_path(), std::nullopt);
    set_python_helper_path_source([] { return std::optional<std::string>("/opt/helper"); });
    EXPECT_EQ(python_helper_path(), "/opt/helper");
    set_python_helper_path_source(nullptr);
}

}  // namespace
}  // namespace tavro::supervisor
