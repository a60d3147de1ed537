// Status lines come from the helper's stdout: decoding any bytes must
// neither crash nor recurse without bound, and whatever decodes must also
// pass the reader's generic parse, which classifies a line first.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper_protocol/json_reader.hpp"
#include "helper_protocol/status_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto decoded = tavro::helper_protocol::StatusLine::decode(line);
    const auto generic = tavro::helper_protocol::parse_json(line);
    if (decoded) {
        if (!generic || generic->kind != tavro::helper_protocol::JsonValue::Kind::Object)
            std::abort();
        const auto* type = generic->find_last("type");
        if (type == nullptr || type->text != decoded->type()) std::abort();
    } else if (decoded.error().message().empty()) {
        std::abort();
    }
    return 0;
}
