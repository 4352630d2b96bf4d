// Checkpoint fixtures: the records a fixture folder describes itself with ("manifest.json" holds its
// identity, "comparison.toml" its CSV dialect and declared tables with their fields), their readers,
// and the reading of a whole fixture in its fixed order (identity file, comparison file, validation,
// identity check, the two table folders).
//
// "comparison.toml" is strict: every record refuses keys it does not declare ("unknown field `x`,
// expected one of ..."), an enumeration is a string holding one of its listed values exactly, a
// "delimiter" or "quote" is a string of exactly one character, a tolerance may be a TOML integer, and
// TOML's inf and nan are read as such (validation refuses them). "manifest.json" ignores members other
// than its two fields but refuses a repeated one. Reader failures are CoreError::Serialization with the
// reader's text and position; files that cannot be read (missing, not regular files, larger than
// 16 MiB, or for "comparison.toml" not UTF-8) are CoreError::Io at their path. Nothing is kept from a
// failed reading and nothing is ever written.
// Thread-safety: plain values and stateless functions; a manifest is not changed once validated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/json_record.hpp"

namespace tarvix::project {

enum class CheckpointStage : std::uint8_t {
  import,
  normalization,
  quality_control,
  curation,
  reproducibility,
  scoring,
  comparison,
};
enum class TableOrigin : std::uint8_t { exported_artifact, ui_visible_value, canonicalized_observable };
enum class CheckpointLogicalType : std::uint8_t { text, unsigned_integer, signed_integer, boolean, number };
enum class FieldComparison : std::uint8_t { exact, approximate };
enum class CoordinateBase : std::uint8_t { zero, one, not_applicable };
enum class DuplicatePolicy : std::uint8_t { preserve, reject };
enum class RowAlignment : std::uint8_t { semantic_key, row_order };
enum class UnmatchedRowPolicy : std::uint8_t { error };
enum class LineEndings : std::uint8_t { lf, cr_lf };

// The texts of the values as "comparison.toml" writes them.
std::string_view checkpoint_stage_name(CheckpointStage stage);
std::string_view checkpoint_logical_type_name(CheckpointLogicalType type);

struct FixtureIdentity {
  std::uint32_t schema_version = 0;
  std::string fixture_id;
};

struct CsvDialect {
  char32_t delimiter = U',';
  char32_t quote = U'"';
  LineEndings line_endings = LineEndings::lf;
  std::string null_token;
  std::string nan_token;
  std::string positive_infinity_token;
  std::string negative_infinity_token;
  std::string true_token;
  std::string false_token;
  std::string float_serialization;
};

struct FieldSpec {
  std::string name;
  CheckpointLogicalType logical_type = CheckpointLogicalType::text;
  std::optional<std::string> unit;
  FieldComparison comparison = FieldComparison::exact;
  std::optional<double> atol;
  std::optional<double> rtol;
  bool branch_controlling = false;
  bool signed_zero_exact = false;
};

struct TableSpec {
  std::string name;
  CheckpointStage stage = CheckpointStage::import;
  std::string component;
  std::string file;
  TableOrigin origin = TableOrigin::exported_artifact;
  std::string original_observation;
  std::vector<std::string> key;
  bool key_unique = false;
  bool order_meaningful = false;
  CoordinateBase coordinate_base = CoordinateBase::not_applicable;
  DuplicatePolicy duplicate_policy = DuplicatePolicy::preserve;
  RowAlignment alignment = RowAlignment::semantic_key;
  UnmatchedRowPolicy missing_rows = UnmatchedRowPolicy::error;
  UnmatchedRowPolicy unexpected_rows = UnmatchedRowPolicy::error;
  std::vector<FieldSpec> fields;
};

struct FixtureManifest {
  std::uint32_t schema_version = 0;
  std::string fixture_id;
  CsvDialect csv;
  std::vector<TableSpec> tables;
};

// The only fixture format this program reads.
inline constexpr std::uint32_t kCheckpointSchemaVersion = 2;

// Each reads one record from the value the source stands at (a TOML table).
platform::JsonResult<CsvDialect> read_csv_dialect_toml(platform::ValueSource& source);
platform::JsonResult<TableSpec> read_table_spec_toml(platform::ValueSource& source);
platform::JsonResult<FieldSpec> read_field_spec_toml(platform::ValueSource& source);

// "manifest.json" as text: one JSON object with nothing but white space after it.
Result<FixtureIdentity> read_fixture_identity_json(std::string_view text);
// "comparison.toml" as text.
Result<FixtureManifest> read_fixture_manifest_toml(std::string text);

// Reads and checks a fixture before any table is opened: "manifest.json", "comparison.toml",
// validate_comparison_file, the identity check, then that "expected" under the fixture folder and the
// actual-run folder are both folders. The first failure is the result.
Result<FixtureManifest> read_checkpoint_fixture(const std::filesystem::path& fixture_folder,
                                                const std::filesystem::path& actual_folder);

}  // namespace tarvix::project
