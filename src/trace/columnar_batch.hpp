#pragma once
// The columns of one batch of the column writer (see column_writer.hpp).

#include <cassert>
#include <cstddef>
#include <span>
#include <vector>

#include "trace/column.hpp"
#include "trace/data_type.hpp"

namespace tavro::trace {

// The columns of one batch, in schema order.
class ColumnarBatch {
  public:
    explicit ColumnarBatch(std::span<const DataType> types);

    std::size_t num_columns() const { return columns_.size(); }
    Column& column(std::size_t i) { return columns_[i]; }
    const Column& column(std::size_t i) const { return columns_[i]; }
    std::span<const Column> columns() const { return columns_; }

    // Rows committed so far.
    std::size_t rows() const { return rows_; }
    // Counts the row the caller has appended to every column.
    void commit_row() {
        ++rows_;
        assert(every_column_has(rows_));
    }
    // Drops rows from `rows` on in every column (also a partly appended one).
    void truncate(std::size_t rows);
    void clear() { truncate(0); }
    void reserve(std::size_t rows, std::size_t bytes_per_column);

  private:
    bool every_column_has(std::size_t rows) const;
    std::vector<Column> columns_;
    std::size_t rows_ = 0;
};

}  // namespace tavro::trace
