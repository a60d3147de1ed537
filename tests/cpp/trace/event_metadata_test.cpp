/*
 * Checks the helpers that write and read tavro key-value metadata: one builder puts the event type
 * on a schema, another puts a unit on a field, and the lookups read them back. A lookup gives
 * nullopt both when a schema or field has no metadata and when its metadata lacks the expected
 * key.
 */
#include "trace/event_metadata.hpp"

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

namespace tavro::trace {
namespace {

TEST(EventMetadata, BuildersHoldOneEntry) {
    const auto schema_md = schema_metadata_with_event_type("tavro.packet.v1");
    ASSERT_EQ(schema_md->size(), 1);
    EXPECT_EQ(schema_md->key(0), "tavro.event.type");
    EXPECT_EQ(schema_md->value(0), "tavro.packet.v1");

    const auto field_md = field_metadata_with_unit("B");
    ASSERT_EQ(field_md->size(), 1);
    EXPECT_EQ(field_md->key(0), "tavro.field.unit");
    EXPECT_EQ(field_md->value(0), "B");
}

TEST(EventMetadata, LookupsRoundTripAndTolerateAbsence) {
    const auto len =
        arrow::field("orig_len", arrow::uint32())->WithMetadata(field_metadata_with_unit("B"));
    const auto plain = arrow::field("proto", arrow::utf8());
    // This field carries metadata, but under an unrelated key, so having metadata is not enough;
    // only the unit key counts.
    const auto other =
        arrow::field("x", arrow::utf8(), true, arrow::key_value_metadata({"k"}, {"v"}));
    EXPECT_EQ(unit_of_field(*len), "B");
    EXPECT_EQ(unit_of_field(*plain), std::nullopt);
    EXPECT_EQ(unit_of_field(*other), std::nullopt);

    const auto typed =
        arrow::schema({len, plain}, schema_metadata_with_event_type("tavro.packet.stats.v1"));
    EXPECT_EQ(event_type_of(*typed), "tavro.packet.stats.v1");
    EXPECT_EQ(event_type_of(*arrow::schema({plain})), std::nullopt);
    // As with fields, schema metadata holding only some other key is treated the same as no
    // metadata at all.
    EXPECT_EQ(event_type_of(*arrow::schema({plain}, arrow::key_value_metadata({"k"}, {"v"}))),
              std::nullopt);
    // An empty value is a value.
    EXPECT_EQ(unit_of_field(*plain->WithMetadata(field_metadata_with_unit(""))), "");
}

}  // namespace
}  // namespace tavro::trace
