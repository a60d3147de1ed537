#include "helper/json_writer.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/utf8.hpp"

namespace tavro::helper {

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) {
    out_ += '{';
}

void JsonObjectWriter::key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, name);
    out_ += ':';
}

void JsonObjectWriter::field(std::string_view name, std::string_view value) {
    key(name);
    append_string(out_, value);
}

void JsonObjectWriter::field(std::string_view name, std::uint64_t value) {
    key(name);
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonObjectWriter::field(std::string_view name, std::int64_t value) {
    key(name);
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonObjectWriter::field(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
}

void JsonObjectWriter::null_field(std::string_view name) {
    key(name);
    out_ += "null";
}

void JsonObjectWriter::finish() {
    out_ += '}';
}

void JsonObjectWriter::append_string(std::string& out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.front());
        if (byte < 0x80) {
            switch (byte) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (byte < 0x20) {
                        fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
                    } else {
                        out += static_cast<char>(byte);
                    }
            }
            text.remove_prefix(1);
            continue;
        }
        const Utf8Char c = decode_utf8_front(text);
        if (c.valid) {
            out.append(text.substr(0, c.length));
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
        }
        text.remove_prefix(c.length);
    }
    out += '"';
}

}  // namespace tavro::helper
