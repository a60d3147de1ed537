#pragma once
// The error of every call through the SDK's capsule table: finding the
// capsule, its version, a failed or missing slot, writing Arrow IPC, and
// Python failures while looking the capsule up.

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.hpp"

namespace tavro::sdk_sink {

class SdkAbiError {
  public:
    enum class Kind : std::uint8_t {
        CapsuleNotFound,
        VersionMismatch,
        Call,
        SlotUnavailable,
        ArrowIpc,
        Python
    };

    static SdkAbiError capsule_not_found(std::string key) {
        return {Kind::CapsuleNotFound, std::move(key)};
    }
    static SdkAbiError version_mismatch(std::uint32_t found, std::uint32_t expected) {
        SdkAbiError e{Kind::VersionMismatch, {}};
        e.found_ = found;
        e.expected_ = expected;
        return e;
    }
    static SdkAbiError call(std::string text) { return {Kind::Call, std::move(text)}; }
    static SdkAbiError slot_unavailable(std::string slot) {
        return {Kind::SlotUnavailable, std::move(slot)};
    }
    static SdkAbiError arrow_ipc(std::string arrow_text) {
        return {Kind::ArrowIpc, std::move(arrow_text)};
    }
    static SdkAbiError python(std::string text) { return {Kind::Python, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The key, text, slot name or Arrow text the variant carries.
    const std::string& text() const { return text_; }
    std::uint32_t found() const { return found_; }
    std::uint32_t expected() const { return expected_; }

    // The message shown to the user.
    std::string display() const;
    // The variant with its content, e.g. `VersionMismatch { found: 2, expected: 1 }`.
    std::string debug() const;
    // As an Error carrying the display text.
    Error to_error() const { return Error(display()); }

    friend bool operator==(const SdkAbiError&, const SdkAbiError&) = default;

  private:
    SdkAbiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::uint32_t found_ = 0;
    std::uint32_t expected_ = 0;
};

template <typename T>
using AbiResult = std::expected<T, SdkAbiError>;

}  // namespace tavro::sdk_sink
