#pragma once
// Conversion of numbers and cells into values of a given field type, used
// to type value-table keys. The message of each failure is user-facing.

#include <cstdint>
#include <variant>

#include "base/error.hpp"
#include "trace/cell_value.hpp"
#include "trace/data_type.hpp"

namespace tavro::trace {

// A number not yet bound to a field type: Int, UInt or Float.
using NumericValue = std::variant<std::int64_t, std::uint64_t, double>;

// A cell of `type` holding `value`. Floats go to integer types only when
// not `strict`, truncated toward zero and saturated at the 64-bit range
// before the type's own range check.
Result<CellValue> coerce_numeric_to_value(NumericValue value, DataType type, bool strict);

// The strict conversion with the value-table rules for floats: NaN keys
// nothing, -0.0 keys as 0.0, and a float keys an integer field only when it
// is an exact integer.
Result<CellValue> coerce_key_to_value(NumericValue value, DataType type);

// A value-table key converted to the type of the field it labels.
Result<CellValue> type_value_table_key(const CellValue& key, DataType type);

}  // namespace tavro::trace
