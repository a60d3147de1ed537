/*
 * Renders an SdkAbiError two ways: display gives the user-facing message with guidance for each
 * kind, debug a compact variant form with the carried text quoted by quoted_debug. Both switch
 * over every Kind; VersionMismatch alone reads found_ and expected_, since its text_ is empty.
 */
#include "sdk_sink/sdk_abi_error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace tavro::sdk_sink {

std::string SdkAbiError::display() const {
    switch (kind_) {
        case Kind::CapsuleNotFound:
            return fmt::format(
                "tavro-sdk ABI capsule '{}' not found in sys.modules — is tavro-sdk installed and "
                "imported?",
                text_);
        case Kind::VersionMismatch:
            return fmt::format(
                "tavro-sdk ABI version mismatch: capsule advertises v{}, consumer compiled for "
                "v{}. Reinstall "
                "packages to matching versions.",
                found_, expected_);
        case Kind::Call:
            return fmt::format("tavro-sdk ABI call failed: {}", text_);
        case Kind::SlotUnavailable:
            return fmt::format(
                "tavro-sdk ABI slot '{}' is not available — the installed tavro-sdk predates it; "
                "upgrade tavro-sdk",
                text_);
        case Kind::ArrowIpc:
            return fmt::format("arrow ipc error: {}", text_);
        case Kind::Python:
            return fmt::format("python error during capsule discovery: {}", text_);
    }
    // Reached only when kind_ holds a value outside the enumerators; the raw text is returned
    // then.
    return text_;
}

std::string SdkAbiError::debug() const {
    switch (kind_) {
        case Kind::CapsuleNotFound:
            return fmt::format("CapsuleNotFound({})", quoted_debug(text_));
        case Kind::VersionMismatch:
            // The doubled braces are fmt's escape for literal braces around the two numbers.
            return fmt::format("VersionMismatch {{ found: {}, expected: {} }}", found_, expected_);
        case Kind::Call:
            return fmt::format("Call({})", quoted_debug(text_));
        case Kind::SlotUnavailable:
            return fmt::format("SlotUnavailable({})", quoted_debug(text_));
        case Kind::ArrowIpc:
            return fmt::format("ArrowIpc({})", quoted_debug(text_));
        case Kind::Python:
            return fmt::format("Python({})", quoted_debug(text_));
    }
    // Same fallback as display for a kind outside the enumerators.
    return text_;
}

}  // namespace tavro::sdk_sink
