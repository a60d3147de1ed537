#include "trace/data_type.hpp"

#include <arrow/type.h>

namespace tavro::trace {

std::optional<DataType> DataType::from_arrow(const arrow::DataType& type) {
    switch (type.id()) {
        case arrow::Type::INT8:
            return DataType::Int8;
        case arrow::Type::INT16:
            return DataType::Int16;
        case arrow::Type::INT32:
            return DataType::Int32;
        case arrow::Type::INT64:
            return DataType::Int64;
        case arrow::Type::UINT8:
            return DataType::UInt8;
        case arrow::Type::UINT16:
            return DataType::UInt16;
        case arrow::Type::UINT32:
            return DataType::UInt32;
        case arrow::Type::UINT64:
            return DataType::UInt64;
        case arrow::Type::FLOAT:
            return DataType::Float32;
        case arrow::Type::DOUBLE:
            return DataType::Float64;
        case arrow::Type::TIMESTAMP:
            if (static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::NANO) {
                return DataType::TimestampNs;
            }
            return std::nullopt;
        case arrow::Type::BINARY:
            return DataType::Binary;
        case arrow::Type::STRING:
            return DataType::String;
        case arrow::Type::BOOL:
            return DataType::Boolean;
        default:
            return std::nullopt;
    }
}

std::shared_ptr<arrow::DataType> DataType::to_arrow() const {
    switch (kind_) {
        case Int8:
            return arrow::int8();
        case Int16:
            return arrow::int16();
        case Int32:
            return arrow::int32();
        case Int64:
            return arrow::int64();
        case UInt8:
            return arrow::uint8();
        case UInt16:
            return arrow::uint16();
        case UInt32:
            return arrow::uint32();
        case UInt64:
            return arrow::uint64();
        case Float32:
            return arrow::float32();
        case Float64:
            return arrow::float64();
        case TimestampNs:
            return arrow::timestamp(arrow::TimeUnit::NANO, "UTC");
        case Binary:
            return arrow::binary();
        case String:
            return arrow::utf8();
        case Boolean:
            return arrow::boolean();
    }
    return nullptr;  // unreachable: every Kind is handled above
}

std::string_view DataType::name() const {
    switch (kind_) {
        case Int8:
            return "Int8";
        case Int16:
            return "Int16";
        case Int32:
            return "Int32";
        case Int64:
            return "Int64";
        case UInt8:
            return "UInt8";
        case UInt16:
            return "UInt16";
        case UInt32:
            return "UInt32";
        case UInt64:
            return "UInt64";
        case Float32:
            return "Float32";
        case Float64:
            return "Float64";
        case TimestampNs:
            return "TimestampNs";
        case Binary:
            return "Binary";
        case String:
            return "String";
        case Boolean:
            return "Boolean";
    }
    return "?";
}

}  // namespace tavro::trace
