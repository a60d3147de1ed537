#pragma once
// One typed cell of a trace row. Rows are built and destroyed per packet,
// so a cell is built in place, is cheap to destroy, and its text keeps the
// usual per-packet texts (addresses, summaries) inline rather than on the
// heap.

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "trace/data_type.hpp"

namespace tavro::trace {

namespace cell_value_detail {

// The position of T among the variant's types; their count when absent.
template <typename T, typename Variant>
inline constexpr std::size_t index_in = 0;
template <typename T, typename... Ts>
inline constexpr std::size_t index_in<T, std::variant<Ts...>> = [] {
    std::size_t found = sizeof...(Ts);
    std::size_t i = 0;
    ((std::is_same_v<T, Ts> && found == sizeof...(Ts) ? found = i : 0, ++i), ...);
    return found;
}();

}  // namespace cell_value_detail

class CellValue {
  public:
    // Nanoseconds since the Unix epoch; the zone is always "UTC".
    struct Timestamp {
        std::int64_t ns;
        friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
    };
    // Owned UTF-8 text. Up to kInline bytes live inside the cell, so that
    // the texts of a packet row (MACs, IPv6 addresses, a TCP summary with
    // ten-digit numbers) never touch the heap; longer text is one heap block.
    class Text {
      public:
        static constexpr std::size_t kInline = 88;

        Text() noexcept : size_(0) {}
        explicit Text(std::string_view s) { assign_new(s.data(), s.size()); }
        Text(const Text& other) { assign_new(other.data(), other.size_); }
        Text(Text&& other) noexcept { take(other); }
        Text& operator=(const Text& other) {
            if (this != &other) *this = Text(other);
            return *this;
        }
        Text& operator=(Text&& other) noexcept {
            if (this != &other) {
                release();
                take(other);
            }
            return *this;
        }
        ~Text() { release(); }

        const char* data() const { return on_heap() ? ptr_ : buf_; }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        std::string_view view() const { return {data(), size_}; }
        operator std::string_view() const { return view(); }  // NOLINT: text reads as a view
        std::string str() const { return std::string(view()); }

        friend std::strong_ordering operator<=>(const Text& a, const Text& b) {
            return a.view() <=> b.view();
        }
        friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
        friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }

      private:
        // The size alone says where the characters are.
        bool on_heap() const { return size_ > kInline; }
        void assign_new(const char* s, std::size_t n) {
            size_ = n;
            char* out = buf_;
            if (on_heap()) out = ptr_ = new char[n];
            if (n != 0) std::memcpy(out, s, n);
        }
        // Takes other's characters (its heap block, or a copy of its inline
        // ones) and leaves it empty.
        void take(Text& other) noexcept {
            size_ = other.size_;
            if (on_heap()) {
                ptr_ = other.ptr_;
            } else {
                std::memcpy(buf_, other.buf_, size_);
            }
            other.size_ = 0;
        }
        void release() noexcept {
            if (on_heap()) delete[] ptr_;
        }

        std::size_t size_;
        union {
            char buf_[kInline];
            char* ptr_;
        };
    };

    // An owned byte string (kept in a std::string for its small-buffer
    // storage and cheap moves).
    struct Bytes {
        std::string data;
        friend auto operator<=>(const Bytes&, const Bytes&) = default;
    };

    // Alternative i + 1 holds the value of DataType value i; alternative 0
    // is a null. The cell keeps its value in a union tagged by this index
    // rather than in the variant itself: destroying a cell is then a test
    // of the tag (only text and bytes own memory), not a call through a
    // table, and a row destroys 31 of them per packet (decoder_bench's
    // BM_DissectAndBuildRowMix shows the cost).
    using Storage = std::variant<std::monostate, std::int8_t, std::int16_t, std::int32_t,
                                 std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t,
                                 std::uint64_t, float, double, Timestamp, Bytes, Text, bool>;

    // The alternative that holds a T; only Storage's value types have one.
    template <typename T>
    static constexpr std::size_t index_of = cell_value_detail::index_in<T, Storage>;

  private:
    static constexpr std::size_t kAlternatives = std::variant_size_v<Storage>;
    static constexpr std::size_t kValueSize = std::max(sizeof(Text), sizeof(Bytes));
    static constexpr std::size_t kValueAlign = std::max(alignof(Text), alignof(Bytes));

    // Places a new T in the value bytes (which hold no live object).
    template <typename T, typename... Args>
    void construct(Args&&... args) {
        ::new (static_cast<void*>(value_)) T(std::forward<Args>(args)...);
    }
    template <typename T>
    T* ptr() {
        return std::launder(reinterpret_cast<T*>(value_));
    }
    template <typename T>
    const T* ptr() const {
        return std::launder(reinterpret_cast<const T*>(value_));
    }

    // Calls f.template operator()<I>(value) for the held alternative I.
    template <typename F>
    decltype(auto) visit_indexed(F&& f) const {
        return dispatch(*this, std::forward<F>(f), std::make_index_sequence<kAlternatives>{});
    }
    template <typename F>
    decltype(auto) visit_indexed(F&& f) {
        return dispatch(*this, std::forward<F>(f), std::make_index_sequence<kAlternatives>{});
    }
    template <typename Self, typename F, std::size_t First, std::size_t... Rest>
    static decltype(auto) dispatch(Self& self, F&& f, std::index_sequence<First, Rest...>) {
        using T = std::variant_alternative_t<First, Storage>;
        if constexpr (sizeof...(Rest) == 0) {
            return f.template operator()<First>(*self.template ptr<T>());
        } else {
            if (self.index_ == First) return f.template operator()<First>(*self.template ptr<T>());
            return dispatch(self, std::forward<F>(f), std::index_sequence<Rest...>{});
        }
    }

  public:
    // A null cell.
    CellValue() noexcept = default;

    // Builds a T (one of Storage's value types) from args right in the
    // cell, for rows that construct cells where they are stored:
    // `row[i].emplace(std::in_place_type<CellValue::Text>, text)`.
    template <typename T, typename... Args>
    explicit CellValue(std::in_place_type_t<T>, Args&&... args) {
        static_assert(index_of<T> < kAlternatives, "not a value type of CellValue");
        construct<T>(std::forward<Args>(args)...);
        index_ = index_of<T>;
    }

    CellValue(const CellValue& other) { copy_from(other); }
    CellValue(CellValue&& other) noexcept { take_from(other); }
    CellValue& operator=(const CellValue& other) {
        if (this != &other) *this = CellValue(other);
        return *this;
    }
    CellValue& operator=(CellValue&& other) noexcept {
        if (this != &other) {
            destroy();
            take_from(other);
        }
        return *this;
    }
    ~CellValue() { destroy(); }

    static CellValue null() { return CellValue(); }
    static CellValue int8(std::int8_t v) { return CellValue(std::in_place_type<std::int8_t>, v); }
    static CellValue int16(std::int16_t v) {
        return CellValue(std::in_place_type<std::int16_t>, v);
    }
    static CellValue int32(std::int32_t v) {
        return CellValue(std::in_place_type<std::int32_t>, v);
    }
    static CellValue int64(std::int64_t v) {
        return CellValue(std::in_place_type<std::int64_t>, v);
    }
    static CellValue uint8(std::uint8_t v) {
        return CellValue(std::in_place_type<std::uint8_t>, v);
    }
    static CellValue uint16(std::uint16_t v) {
        return CellValue(std::in_place_type<std::uint16_t>, v);
    }
    static CellValue uint32(std::uint32_t v) {
        return CellValue(std::in_place_type<std::uint32_t>, v);
    }
    static CellValue uint64(std::uint64_t v) {
        return CellValue(std::in_place_type<std::uint64_t>, v);
    }
    static CellValue float32(float v) { return CellValue(std::in_place_type<float>, v); }
    static CellValue float64(double v) { return CellValue(std::in_place_type<double>, v); }
    static CellValue timestamp_ns(std::int64_t ns) {
        return CellValue(std::in_place_type<Timestamp>, Timestamp{ns});
    }
    static CellValue binary(std::string bytes) {
        return CellValue(std::in_place_type<Bytes>, Bytes{std::move(bytes)});
    }
    static CellValue binary(std::span<const std::uint8_t> bytes) {
        return binary(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    static CellValue utf8(std::string_view text) {
        return CellValue(std::in_place_type<Text>, text);
    }
    static CellValue boolean(bool v) { return CellValue(std::in_place_type<bool>, v); }

    bool is_null() const { return index_ == 0; }
    // The data type of a non-null cell; none for a null.
    std::optional<DataType> type() const {
        if (is_null()) return std::nullopt;
        return DataType::from_value(static_cast<std::uint8_t>(index_ - 1));
    }
    // Whether the cell holds a value of exactly `type`.
    bool has_type(DataType type) const { return index_ == std::size_t{type.value()} + 1; }

    // The value when the cell holds a T, else nullptr. Bytes and text are
    // told apart by Bytes and Text.
    template <typename T>
    const T* get_if() const {
        static_assert(index_of<T> < kAlternatives, "not a value type of CellValue");
        return index_ == index_of<T> ? ptr<T>() : nullptr;
    }
    template <typename T>
    T* get_if() {
        static_assert(index_of<T> < kAlternatives, "not a value type of CellValue");
        return index_ == index_of<T> ? ptr<T>() : nullptr;
    }

    // The value as a variant (a copy, or taken over from a cell about to go).
    Storage storage() const& {
        Storage out;
        visit_indexed([&out]<std::size_t I>(const auto& v) { out.template emplace<I>(v); });
        return out;
    }
    Storage storage() && {
        Storage out;
        visit_indexed([&out]<std::size_t I>(auto& v) { out.template emplace<I>(std::move(v)); });
        return out;
    }

    // Calls f with the value (std::monostate for a null).
    template <typename F>
    decltype(auto) visit(F&& f) const {
        return visit_indexed([&f]<std::size_t>(const auto& v) -> decltype(auto) { return f(v); });
    }
    template <typename F>
    decltype(auto) visit(F&& f) {
        return visit_indexed([&f]<std::size_t>(auto& v) -> decltype(auto) { return f(v); });
    }

    // A total order (floats by IEEE total order, so -0 and +0 differ and a
    // NaN equals itself), usable as a map key: the kind first, then the value.
    friend std::strong_ordering operator<=>(const CellValue& a, const CellValue& b);
    friend bool operator==(const CellValue& a, const CellValue& b) { return (a <=> b) == 0; }

  private:
    void copy_from(const CellValue& other) {
        other.visit([this](const auto& v) { construct<std::decay_t<decltype(v)>>(v); });
        index_ = other.index_;
    }
    void take_from(CellValue& other) noexcept {
        other.visit([this](auto& v) { construct<std::decay_t<decltype(v)>>(std::move(v)); });
        index_ = other.index_;
    }
    void destroy() noexcept {
        if (index_ == index_of<Text>) {
            std::destroy_at(ptr<Text>());
        } else if (index_ == index_of<Bytes>) {
            std::destroy_at(ptr<Bytes>());
        }
        index_ = 0;
    }

    alignas(kValueAlign) unsigned char value_[kValueSize];
    std::uint8_t index_ = 0;
};

// A row cell: absent and null both mean a null in the column.
using RowCell = std::optional<CellValue>;

}  // namespace tavro::trace

// The plain display form: "NULL", numbers in decimal (floats in their
// shortest form), timestamps as their nanoseconds, text as is, bytes in hex.
template <>
struct fmt::formatter<tavro::trace::CellValue> : fmt::formatter<std::string_view> {
    auto format(const tavro::trace::CellValue& v, format_context& ctx) const
        -> format_context::iterator;
};
