// The shared corpus of real captures, for the tests that walk all of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::test_support {

// Why the corpus cannot be walked (the folder it looked for), or nothing.
inline std::optional<std::string> corpus_missing() {
    std::error_code ec;
    if (std::filesystem::is_directory(TAVRO_CORPUS_DIR, ec)) return std::nullopt;
    return std::string("the corpus of real captures is missing: no folder " TAVRO_CORPUS_DIR
                       " (the CMake cache variable TAVRO_CORPUS_DIR names another)");
}

// CI never loses the corpus tests silently: there a missing corpus fails.
inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// Every .pcap and .pcapng file of the corpus, in name order.
inline std::vector<std::filesystem::path> corpus_captures() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(TAVRO_CORPUS_DIR)) {
        const auto ext = e.path().extension();
        if (ext == ".pcap" || ext == ".pcapng") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tavro::test_support

// At the top of a test that reads the corpus: skips it, naming the folder,
// when the corpus is missing, and fails instead under CI=true.
#define TAVRO_REQUIRE_CORPUS()                                                \
    do {                                                                      \
        if (const auto tavro_why = ::tavro::test_support::corpus_missing()) { \
            if (::tavro::test_support::under_ci())                            \
                FAIL() << *tavro_why << "; under CI=true that is a failure";  \
            GTEST_SKIP() << *tavro_why;                                       \
        }                                                                     \
    } while (false)
