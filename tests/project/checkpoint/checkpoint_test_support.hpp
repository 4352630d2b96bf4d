// Shared pieces of the checkpoint tests: a valid "comparison.toml" text, the same comparison file as a
// record, the line replacement that turns the text into a faulty one, and typed cells.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "project/checkpoint/checkpoint_fixture.hpp"
#include "project/checkpoint/checkpoint_table.hpp"

namespace tarvix::project::checkpoint_testing {

// One table "scores" keyed by gene and row, with an exact text, an unsigned and an approximate number.
inline constexpr std::string_view kComparisonToml = R"(schema_version = 2
fixture_id = "fx-1"

[csv]
delimiter = ","
quote = '"'
line_endings = "lf"
null_token = "NA"
nan_token = "NaN"
positive_infinity_token = "Inf"
negative_infinity_token = "-Inf"
true_token = "TRUE"
false_token = "FALSE"
float_serialization = "shortest round trip"

[[tables]]
name = "scores"
stage = "scoring"
component = "coordinate scores"
file = "scores/coordinate.csv"
origin = "exported-artifact"
original_observation = "S-score table"
key = ["gene", "row"]
key_unique = false
order_meaningful = false
coordinate_base = "one"
duplicate_policy = "preserve"
alignment = "semantic_key"
missing_rows = "error"
unexpected_rows = "error"

[[tables.fields]]
name = "gene"
logical_type = "text"
comparison = "exact"
branch_controlling = false

[[tables.fields]]
name = "row"
logical_type = "unsigned"
unit = "position"
comparison = "exact"
branch_controlling = false

[[tables.fields]]
name = "score"
logical_type = "number"
comparison = "approximate"
atol = 0
rtol = 1e-9
branch_controlling = true
signed_zero_exact = true
)";

// `text` with its first occurrence of `from` replaced by `to`; the test fails when there is none.
inline std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string result(text);
  const std::size_t at = result.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) result.replace(at, from.size(), to);
  return result;
}

inline FixtureManifest valid_manifest() {
  FixtureManifest manifest;
  manifest.schema_version = 2;
  manifest.fixture_id = "fx-1";
  manifest.csv = CsvDialect{U',', U'"', LineEndings::lf, "NA", "NaN", "Inf", "-Inf", "TRUE", "FALSE", "shortest"};
  TableSpec table;
  table.name = "scores";
  table.stage = CheckpointStage::scoring;
  table.component = "coordinate scores";
  table.file = "scores.csv";
  table.original_observation = "S-score table";
  table.key = {"gene", "row"};
  const auto field = [](std::string name, CheckpointLogicalType type) {
    FieldSpec declared;
    declared.name = std::move(name);
    declared.logical_type = type;
    return declared;
  };
  FieldSpec score = field("score", CheckpointLogicalType::number);
  score.comparison = FieldComparison::approximate;
  score.atol = 0.0;
  score.rtol = 1e-9;
  table.fields = {field("gene", CheckpointLogicalType::text), field("row", CheckpointLogicalType::unsigned_integer),
                  score};
  manifest.tables.push_back(table);
  return manifest;
}

// Typed cells, one per value kind.
inline CheckpointValue text(std::string value) {
  return CheckpointValue(std::in_place_type<std::string>, std::move(value));
}
inline CheckpointValue unsigned_value(std::uint64_t value) {
  return CheckpointValue(std::in_place_type<std::uint64_t>, value);
}
inline CheckpointValue signed_value(std::int64_t value) {
  return CheckpointValue(std::in_place_type<std::int64_t>, value);
}
inline CheckpointValue boolean(bool value) { return CheckpointValue(std::in_place_type<bool>, value); }
inline CheckpointValue number(double value) { return CheckpointNumber{CheckpointNumber::Category::finite, value}; }
inline CheckpointValue special(CheckpointNumber::Category category) { return CheckpointNumber{category, 0.0}; }

}  // namespace tarvix::project::checkpoint_testing
