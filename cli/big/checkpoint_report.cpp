/*
 * Turns a finished comparison report into JSON through a streaming writer, whose currently open
 * object or array is the state that the functions share. The report function opens the outer
 * object, writes the plain members, and hands both lists to one helper that writes an object per
 * element and then calls the spill. Cells and key values go through the same visitor, which picks
 * the members by the type a variant holds. Because the helpers write into whatever is open, begin
 * and end calls must stay paired and in order.
 */
#include "cli/big/checkpoint_report.hpp"

#include <string>
#include <variant>

#include "cli/output/flat_json.hpp"

namespace tarvix::cli::big {
namespace {

using project::CheckpointDifference;
using project::CheckpointNumber;
using project::CheckpointTableSummary;
using platform::JsonWriter;

// The returned words become part of the report, so changing one changes the format for its
// readers.
std::string_view number_category_name(CheckpointNumber::Category category) {
  switch (category) {
    case CheckpointNumber::Category::finite: return "finite";
    case CheckpointNumber::Category::nan: return "nan";
    case CheckpointNumber::Category::positive_infinity: return "positive_infinity";
    case CheckpointNumber::Category::negative_infinity: return "negative_infinity";
  }
  fault("unknown checkpoint number category");
}

void write_kind(JsonWriter& writer, std::string_view kind) { write_text_member(writer, "kind", kind); }

// The members "kind" and "value" of a key object or of a value object of the same variant.
struct TypedMembers {
  // A reference, so that the const call operators can still write to the caller's writer, and the
  // visitor can be a temporary built for a single visit.
  JsonWriter& writer;

  // A missing cell is an object with a kind and no "value" member. That differs from an absent
  // optional value, for which write_checkpoint_value_json writes a plain null.
  void operator()(const project::CheckpointMissing&) const { write_kind(writer, "missing"); }
  void operator()(const std::string& text) const {
    write_kind(writer, "text");
    write_text_member(writer, "value", text);
  }
  // Signed and unsigned integers stay apart by kind: an unsigned 3 becomes
  // {"kind":"unsigned","value":3}, a signed 3 {"kind":"signed","value":3}.
  void operator()(std::uint64_t value) const {
    write_kind(writer, "unsigned");
    write_unsigned_member(writer, "value", value);
  }
  void operator()(std::int64_t value) const {
    write_kind(writer, "signed");
    write_json_field_checkpoint_value(writer, value);
  }
  void operator()(bool value) const {
    write_kind(writer, "boolean");
    write_bool_member(writer, "value", value);
  }
  void operator()(const CheckpointNumber& number) const {
    write_kind(writer, "number");
    writer.key("value");
    writer.begin_object();
    write_text_member(writer, "category", number_category_name(number.category));
    // JSON has no number for NaN or the infinities, so the category alone stands for them: a NaN
    // cell becomes {"kind":"number","value":{"category":"nan"}}.
    if (number.category == CheckpointNumber::Category::finite) {
      writer.key("value");
      writer.number(number.value);
    }
    writer.end_object();
  }
};

// Serves write_list as its element writer, so it must leave exactly one complete object behind.
// The order of the calls is the order of the members in the report.
void write_table_summary(JsonWriter& writer, const CheckpointTableSummary& table) {
  writer.begin_object();
  write_json_field_checkpoint_stage(writer, table.stage);
  write_text_member(writer, "table", table.table);
  write_text_member(writer, "component", table.component);
  write_unsigned_member(writer, "expected_rows", table.expected_rows);
  write_unsigned_member(writer, "actual_rows", table.actual_rows);
  write_unsigned_member(writer, "exact_mismatches", table.exact_mismatches);
  write_unsigned_member(writer, "numerical_mismatches", table.numerical_mismatches);
  write_unsigned_member(writer, "missingness_mismatches", table.missingness_mismatches);
  write_unsigned_member(writer, "missing_rows", table.missing_rows);
  write_unsigned_member(writer, "unexpected_rows", table.unexpected_rows);
  write_unsigned_member(writer, "ordering_mismatches", table.ordering_mismatches);
  write_unsigned_member(writer, "duplicate_mismatches", table.duplicate_mismatches);
  write_optional_float_member(writer, "maximum_absolute_error", table.maximum_absolute_error);
  write_optional_float_member(writer, "maximum_relative_error", table.maximum_relative_error);
  writer.end_object();
}

// Absent expected and actual values, errors and tolerances are written as null and not dropped, so
// a reader finds these names in each difference object whatever its kind.
void write_difference(JsonWriter& writer, const CheckpointDifference& difference) {
  writer.begin_object();
  write_json_field_checkpoint_stage(writer, difference.stage);
  write_text_member(writer, "table", difference.table);
  write_text_member(writer, "component", difference.component);
  write_text_member(writer, "kind", project::checkpoint_difference_kind_name(difference.kind));
  writer.key("key");
  writer.begin_array();
  // The key is an array with one typed object per part, in the order of difference.key; a single
  // text part "A1" gives [{"kind":"text","value":"A1"}].
  for (const project::CheckpointKeyValue& value : difference.key) {
    writer.begin_object();
    std::visit(TypedMembers{writer}, value);
    writer.end_object();
  }
  writer.end_array();
  write_unsigned_member(writer, "occurrence", difference.occurrence);
  write_optional_text_member(writer, "field", difference.field);
  write_checkpoint_value_json(writer, "expected", difference.expected);
  write_checkpoint_value_json(writer, "actual", difference.actual);
  write_optional_float_member(writer, "absolute_error", difference.absolute_error);
  write_optional_float_member(writer, "relative_error", difference.relative_error);
  write_optional_float_member(writer, "atol", difference.atol);
  write_optional_float_member(writer, "rtol", difference.rtol);
  write_bool_member(writer, "branch_controlling", difference.branch_controlling);
  writer.end_object();
}

// Writes the key and the array around the elements. An empty span gives an empty array and no call
// of the spill. Element writers return nothing, so the spill is the one step here that can report
// an error.
template <typename Item, typename WriteItem>
Result<void> write_list(JsonWriter& writer, std::string_view key, std::span<const Item> items, const JsonSpill& spill,
                        WriteItem write_item) {
  writer.key(key);
  writer.begin_array();
  for (const Item& item : items) {
    write_item(writer, item);
    // An empty std::function tests false, so without a spill the whole text stays in the writer.
    // The call comes after a complete element; on failure the array is left open.
    if (spill) TARVIX_TRY(spill(writer));
  }
  writer.end_array();
  return {};
}

}  // namespace

Result<void> write_json_field_fixture_tables(JsonWriter& writer, std::span<const CheckpointTableSummary> tables,
                                             const JsonSpill& spill) {
  return write_list(writer, "tables", tables, spill, write_table_summary);
}

Result<void> write_json_field_fixture_differences(JsonWriter& writer,
                                                  std::span<const CheckpointDifference> differences,
                                                  const JsonSpill& spill) {
  return write_list(writer, "differences", differences, spill, write_difference);
}

// Writes the key before testing the value, so the member is present in both cases.
void write_checkpoint_value_json(JsonWriter& writer, std::string_view key,
                                 const std::optional<project::CheckpointValue>& value) {
  writer.key(key);
  if (!value) {
    writer.null();
    return;
  }
  writer.begin_object();
  std::visit(TypedMembers{writer}, *value);
  writer.end_object();
}

void write_json_field_checkpoint_stage(JsonWriter& writer, project::CheckpointStage stage) {
  write_text_member(writer, "stage", project::checkpoint_stage_name(stage));
}

// Adds no "kind"; the visitor's signed case writes that first.
void write_json_field_checkpoint_value(JsonWriter& writer, std::int64_t value) {
  writer.key("value");
  writer.signed_integer(value);
}

Result<void> write_checkpoint_report_json(JsonWriter& writer, const project::CheckpointComparisonReport& report,
                                          const JsonSpill& spill) {
  writer.begin_object();
  write_unsigned_member(writer, "schema_version", report.schema_version);
  write_text_member(writer, "fixture_id", report.fixture_id);
  // The two paths can fail by themselves and come before the first list, so an unusable path is
  // reported before the spill has passed on any text.
  TARVIX_TRY(write_path_member(writer, "expected_fixture", report.expected_fixture.native()));
  TARVIX_TRY(write_path_member(writer, "actual_run", report.actual_run.native()));
  write_bool_member(writer, "equivalent", report.equivalent);
  TARVIX_TRY(write_json_field_fixture_tables(writer, report.tables, spill));
  TARVIX_TRY(write_json_field_fixture_differences(writer, report.differences, spill));
  // This member and the closing brace follow the last spill, so a caller that streams must take
  // the remaining output itself after the return.
  write_unsigned_member(writer, "differences_truncated", report.differences_truncated);
  writer.end_object();
  return {};
}

}  // namespace tarvix::cli::big
