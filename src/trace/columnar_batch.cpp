/*
 * Keeps one Column per schema type and a committed row count in step with them: truncate cuts
 * every column and the count together, and reserve passes its sizes to each column.
 */
#include "trace/columnar_batch.hpp"

#include <algorithm>

namespace tavro::trace {

ColumnarBatch::ColumnarBatch(std::span<const DataType> types) {
    columns_.reserve(types.size());
    for (const DataType t : types) columns_.emplace_back(t);
}

void ColumnarBatch::truncate(std::size_t rows) {
    for (Column& c : columns_) c.truncate(rows);
    // min keeps the count when `rows` is past it: with rows_ 3, truncate(5) leaves 3.
    rows_ = std::min(rows_, rows);
}

void ColumnarBatch::reserve(std::size_t rows, std::size_t bytes_per_column) {
    for (Column& c : columns_) c.reserve(rows, bytes_per_column);
}

bool ColumnarBatch::every_column_has(std::size_t rows) const {
    return std::all_of(columns_.begin(), columns_.end(),
                       [&](const Column& c) { return c.rows() == rows; });
}

}  // namespace tavro::trace
