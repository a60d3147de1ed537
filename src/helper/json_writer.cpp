/*
 * Writes one JSON object into a caller's string. The constructor opens it, each field call writes
 * a key and then its value, and finish closes it. The writer's only state is whether a key has
 * been written yet.
 */
#include "helper/json_writer.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/escape.hpp"

namespace tavro::helper {

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) {
    out_ += '{';
}

void JsonObjectWriter::key(std::string_view name) {
    // A comma goes before every key but the first, so none is left before the closing brace.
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
    append_escaped(out, text, kJsonEscapes);
    out += '"';
}

}  // namespace tavro::helper
