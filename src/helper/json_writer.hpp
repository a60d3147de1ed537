#pragma once
// A compact JSON object writer for the status lines: keys in the order
// they are written, no blanks, strings always valid UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::helper {

class JsonObjectWriter {
  public:
    // Appends to `out`, starting with "{".
    explicit JsonObjectWriter(std::string& out);

    void field(std::string_view key, std::string_view value);
    void field(std::string_view key, std::uint64_t value);
    void field(std::string_view key, std::int64_t value);
    void field(std::string_view key, bool value);
    void null_field(std::string_view key);
    // Appends "}"; nothing may be written after it.
    void finish();

    // A JSON string literal: quote, backslash and control characters
    // escaped, bytes that are not well-formed UTF-8 replaced by U+FFFD.
    static void append_string(std::string& out, std::string_view text);

  private:
    void key(std::string_view name);

    std::string& out_;
    bool first_ = true;
};

}  // namespace tavro::helper
