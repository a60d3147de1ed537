#include "trace_pipeline/columnar_event_buffer.hpp"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <exception>

#include "trace/arrow_status.hpp"

namespace tavro::trace {

struct ColumnarEventBuffer::Columns {
    std::unique_ptr<arrow::ArrayBuilder> time;
    std::vector<DataType> types;
    std::vector<std::unique_ptr<arrow::ArrayBuilder>> fields;
    // Every builder holds room for a full batch, so fixed-width values can
    // be appended without a capacity check.
    bool reserved = false;

    void reserve() {
        bool ok = time->Reserve(static_cast<std::int64_t>(kMaxRows)).ok();
        for (auto& f : fields) ok = f->Reserve(static_cast<std::int64_t>(kMaxRows)).ok() && ok;
        reserved = ok;
    }
};

namespace {

template <typename Builder, typename T>
void put(arrow::ArrayBuilder* builder, const T* value, bool unchecked) {
    auto* b = static_cast<Builder*>(builder);
    if (unchecked) {
        if (value) {
            b->UnsafeAppend(*value);
        } else {
            b->UnsafeAppendNull();
        }
        return;
    }
    // A failed append (out of memory) leaves this column short; the batch
    // then fails validation in finish_batch and reports it.
    if (value) {
        (void)b->Append(*value);
    } else {
        (void)b->AppendNull();
    }
}

template <typename Builder, typename Text>
void put_bytes(arrow::ArrayBuilder* builder, const Text* value, bool unchecked) {
    auto* b = static_cast<Builder*>(builder);
    if (value) {
        (void)b->Append(std::string_view(*value));
    } else if (unchecked) {
        b->UnsafeAppendNull();
    } else {
        (void)b->AppendNull();
    }
}

void append_cell(arrow::ArrayBuilder* builder, DataType type, const CellValue* cell,
                 bool unchecked) {
    switch (type.kind()) {
        case DataType::Int8:
            return put<arrow::Int8Builder>(builder, cell ? cell->get_if<std::int8_t>() : nullptr,
                                           unchecked);
        case DataType::Int16:
            return put<arrow::Int16Builder>(builder, cell ? cell->get_if<std::int16_t>() : nullptr,
                                            unchecked);
        case DataType::Int32:
            return put<arrow::Int32Builder>(builder, cell ? cell->get_if<std::int32_t>() : nullptr,
                                            unchecked);
        case DataType::Int64:
            return put<arrow::Int64Builder>(builder, cell ? cell->get_if<std::int64_t>() : nullptr,
                                            unchecked);
        case DataType::UInt8:
            return put<arrow::UInt8Builder>(builder, cell ? cell->get_if<std::uint8_t>() : nullptr,
                                            unchecked);
        case DataType::UInt16:
            return put<arrow::UInt16Builder>(
                builder, cell ? cell->get_if<std::uint16_t>() : nullptr, unchecked);
        case DataType::UInt32:
            return put<arrow::UInt32Builder>(
                builder, cell ? cell->get_if<std::uint32_t>() : nullptr, unchecked);
        case DataType::UInt64:
            return put<arrow::UInt64Builder>(
                builder, cell ? cell->get_if<std::uint64_t>() : nullptr, unchecked);
        case DataType::Float32:
            return put<arrow::FloatBuilder>(builder, cell ? cell->get_if<float>() : nullptr,
                                            unchecked);
        case DataType::Float64:
            return put<arrow::DoubleBuilder>(builder, cell ? cell->get_if<double>() : nullptr,
                                             unchecked);
        case DataType::TimestampNs: {
            const auto* ts = cell ? cell->get_if<CellValue::Timestamp>() : nullptr;
            return put<arrow::TimestampBuilder>(builder, ts ? &ts->ns : nullptr, unchecked);
        }
        case DataType::Binary: {
            const auto* bytes = cell ? cell->get_if<CellValue::Bytes>() : nullptr;
            return put_bytes<arrow::BinaryBuilder>(builder, bytes ? &bytes->data : nullptr,
                                                   unchecked);
        }
        case DataType::String:
            return put_bytes<arrow::StringBuilder>(
                builder, cell ? cell->get_if<CellValue::Text>() : nullptr, unchecked);
        case DataType::Boolean:
            return put<arrow::BooleanBuilder>(builder, cell ? cell->get_if<bool>() : nullptr,
                                              unchecked);
    }
}

}  // namespace

Result<ColumnarEventBuffer> ColumnarEventBuffer::create(
    const std::vector<TraceEventFieldMetadata>& fields, std::shared_ptr<arrow::Schema> schema) {
    auto columns = std::make_unique<Columns>();
    auto* pool = arrow::default_memory_pool();
    TAVRO_ASSIGN_OR_RETURN(
        columns->time,
        from_arrow(arrow::MakeBuilder(arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), pool)));
    columns->types.reserve(fields.size());
    columns->fields.reserve(fields.size());
    for (const auto& f : fields) {
        TAVRO_ASSIGN_OR_RETURN(auto builder,
                               from_arrow(arrow::MakeBuilder(f.data_type.to_arrow(), pool)));
        columns->types.push_back(f.data_type);
        columns->fields.push_back(std::move(builder));
    }
    columns->reserve();
    return ColumnarEventBuffer(std::move(columns), std::move(schema));
}

ColumnarEventBuffer::ColumnarEventBuffer(std::unique_ptr<Columns> columns,
                                         std::shared_ptr<arrow::Schema> schema)
    : columns_(std::move(columns)), schema_(std::move(schema)) {}

ColumnarEventBuffer::ColumnarEventBuffer(ColumnarEventBuffer&&) noexcept = default;
ColumnarEventBuffer& ColumnarEventBuffer::operator=(ColumnarEventBuffer&&) noexcept = default;
ColumnarEventBuffer::~ColumnarEventBuffer() = default;

bool ColumnarEventBuffer::append(std::int64_t time_ns, std::span<const RowCell> cells,
                                 Clock::time_point now) {
    if (rows_ == 0) first_row_at_ = now;
    if (time_ns < last_time_ns_) sorted_ = false;
    last_time_ns_ = time_ns;

    const bool unchecked = columns_->reserved && rows_ < kMaxRows;
    put<arrow::TimestampBuilder>(columns_->time.get(), &time_ns, unchecked);
    for (std::size_t i = 0; i < columns_->fields.size(); ++i) {
        const DataType type = columns_->types[i];
        const CellValue* cell = nullptr;
        if (i < cells.size() && cells[i] && cells[i]->has_type(type)) cell = &*cells[i];
        append_cell(columns_->fields[i].get(), type, cell, unchecked);
    }
    ++rows_;

    if (rows_ >= kMaxRows) return true;
    return first_row_at_ && now - *first_row_at_ >= kMaxAge;
}

Result<ColumnarEventBuffer::Finished> ColumnarEventBuffer::finish_batch() {
    const auto rows = static_cast<std::int64_t>(rows_);
    const bool sorted = sorted_;
    try {
        std::vector<std::shared_ptr<arrow::Array>> arrays;
        arrays.reserve(columns_->fields.size() + 1);
        arrow::Status status = columns_->time->Finish(&arrays.emplace_back());
        for (auto& f : columns_->fields) {
            if (!status.ok()) break;
            status = f->Finish(&arrays.emplace_back());
        }
        reset();
        if (!status.ok()) return failf("Failed to build RecordBatch: {}", status.ToString());
        auto batch = arrow::RecordBatch::Make(schema_, rows, std::move(arrays));
        if (auto valid = batch->Validate(); !valid.ok())
            return failf("Failed to build RecordBatch: {}", valid.ToString());
        return Finished{std::move(batch), sorted};
    } catch (const std::exception& e) {
        reset();
        return failf("Failed to build RecordBatch: {}", e.what());
    }
}

void ColumnarEventBuffer::reset() {
    rows_ = 0;
    first_row_at_.reset();
    last_time_ns_ = std::numeric_limits<std::int64_t>::min();
    sorted_ = true;
    columns_->time->Reset();
    for (auto& f : columns_->fields) f->Reset();
    columns_->reserve();
}

}  // namespace tavro::trace
