/*
 * Turns a fixture folder's two description files into one validated manifest, before any table is
 * opened. Each record type has a table that pairs a key with a member and a reader; tables nest,
 * so reading the manifest reaches the dialect, the table specs and, through those, the field
 * specs. Enumerations are read by their position in name arrays, which must therefore match the
 * enumerators' order. read_checkpoint_fixture drives the whole: identity file, comparison file,
 * validation, identity match, then the folder checks, with the first failure returned. The only
 * state that outlives a call is the record tables, built on first use and constant afterwards.
 */
#include "project/checkpoint/checkpoint_fixture.hpp"

#include <array>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/json_reader.hpp"
#include "platform/project_door.hpp"
#include "platform/toml.hpp"
#include "platform/toml_record.hpp"
#include "platform/utf8.hpp"
#include "project/checkpoint/checkpoint_validation.hpp"

namespace tarvix::project {

using platform::FieldPresence;
using platform::JsonResult;
using platform::RecordFields;
using platform::ValueSource;

namespace {

// The two description files are a few kilobytes; anything near this is not a fixture.
constexpr std::uint64_t kMaxFixtureFileBytes = 16 * 1024 * 1024;

// Position is the enumerator's value: "quality-control" stands at index 2, as quality_control does
// in CheckpointStage. A new or moved enumerator needs the same change here, because the compiler
// checks only the count of texts, not their order. The array serves both directions, reading a
// stage and naming one.
constexpr std::array<std::string_view, 7> kStageNames = {
    "import", "normalization", "quality-control", "curation", "reproducibility", "scoring", "comparison"};
constexpr std::array<std::string_view, 3> kOriginNames = {"exported-artifact", "ui-visible-value",
                                                          "canonicalized-observable"};
// The texts differ from the enumerators: "unsigned" and "signed" stand for unsigned_integer and
// signed_integer. Only the order ties them together.
constexpr std::array<std::string_view, 5> kLogicalTypeNames = {"text", "unsigned", "signed", "boolean", "number"};
constexpr std::array<std::string_view, 2> kComparisonNames = {"exact", "approximate"};
constexpr std::array<std::string_view, 3> kCoordinateBaseNames = {"zero", "one", "not_applicable"};
constexpr std::array<std::string_view, 2> kDuplicatePolicyNames = {"preserve", "reject"};
constexpr std::array<std::string_view, 2> kAlignmentNames = {"semantic_key", "row_order"};
// With a single entry, any other text for a table's missing_rows or unexpected_rows is refused
// while the file is read.
constexpr std::array<std::string_view, 1> kUnmatchedRowNames = {"error"};
constexpr std::array<std::string_view, 2> kLineEndingNames = {"lf", "cr_lf"};

// An enumeration is a string holding one of its values exactly; no table form, no other spelling.
template <typename Enum, std::size_t Count>
JsonResult<Enum> read_named(ValueSource& source, const std::array<std::string_view, Count>& names) {
  // A value that is not a string fails here, before any name is compared.
  const std::string text = TARVIX_TRY(source.read_string());
  // The index of the matching name becomes the enumerator, so "row_order" at index 1 gives
  // RowAlignment::row_order. The comparison is exact: "Row_Order" matches nothing and falls
  // through to the error.
  for (std::size_t index = 0; index < Count; ++index)
    if (names[index] == text) return static_cast<Enum>(index);
  // The error carries the refused text and the full list of accepted names, and locate ties it to
  // the source's position.
  return std::unexpected(source.locate(platform::unknown_variant_error(text, std::span(names))));
}

JsonResult<CheckpointStage> read_stage(ValueSource& source) { return read_named<CheckpointStage>(source, kStageNames); }
JsonResult<TableOrigin> read_origin(ValueSource& source) { return read_named<TableOrigin>(source, kOriginNames); }
JsonResult<CheckpointLogicalType> read_logical_type(ValueSource& source) {
  return read_named<CheckpointLogicalType>(source, kLogicalTypeNames);
}
JsonResult<FieldComparison> read_comparison(ValueSource& source) {
  return read_named<FieldComparison>(source, kComparisonNames);
}
JsonResult<CoordinateBase> read_coordinate_base(ValueSource& source) {
  return read_named<CoordinateBase>(source, kCoordinateBaseNames);
}
JsonResult<DuplicatePolicy> read_duplicate_policy(ValueSource& source) {
  return read_named<DuplicatePolicy>(source, kDuplicatePolicyNames);
}
JsonResult<RowAlignment> read_alignment(ValueSource& source) { return read_named<RowAlignment>(source, kAlignmentNames); }
JsonResult<UnmatchedRowPolicy> read_unmatched_rows(ValueSource& source) {
  return read_named<UnmatchedRowPolicy>(source, kUnmatchedRowNames);
}
JsonResult<LineEndings> read_line_endings(ValueSource& source) {
  return read_named<LineEndings>(source, kLineEndingNames);
}

// The one code point of a text that holds exactly one (the text is UTF-8, as every TOML string is).
std::optional<char32_t> single_code_point(std::string_view text) {
  // Must come before text[0] is used as the lead byte; an empty text holds no character.
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte alone tells how many bytes the code point takes. This relies on valid UTF-8: a
  // continuation byte in the lead position would be counted as a two-byte lead.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // Refuses texts of more than one character: ",;" has a one-byte lead but a size of 2. A letter
  // followed by a combining accent is refused too, since that is two code points.
  if (text.size() != length) return std::nullopt;
  if (length == 1) return lead;
  // The shift leaves just the payload bits of the lead byte: 5, 4 or 3 bits for lengths 2, 3 and
  // 4. Each following byte then adds six bits. For the euro sign, E2 82 AC, the lead gives 0x2,
  // the next byte makes it 0x82 and the last 0x20AC.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return code;
}

JsonResult<char32_t> read_character(ValueSource& source) {
  const std::string text = TARVIX_TRY(source.read_string());
  // An empty text and one of several characters end in the same error, which describes the text
  // found and says that a character was expected.
  if (const auto code = single_code_point(text)) return *code;
  return std::unexpected(source.locate(
      platform::invalid_value_error(platform::describe_json_value(platform::JsonValue(text)), "a character")));
}

const RecordFields<CsvDialect>& csv_dialect_fields() {
  using D = CsvDialect;
  // A function-local static is built once, on the first call, and its initialization is
  // thread-safe. Later calls share it through the returned reference, which stays valid until the
  // program ends. No presence is given for these keys, unlike the optional ones of FieldSpec.
  static const auto fields = RecordFields<D>(platform::struct_expecting("CsvDialect"))
                                 .field("delimiter", &D::delimiter, read_character)
                                 .field("quote", &D::quote, read_character)
                                 .field("line_endings", &D::line_endings, read_line_endings)
                                 .field("null_token", &D::null_token, platform::read_string)
                                 .field("nan_token", &D::nan_token, platform::read_string)
                                 .field("positive_infinity_token", &D::positive_infinity_token, platform::read_string)
                                 .field("negative_infinity_token", &D::negative_infinity_token, platform::read_string)
                                 .field("true_token", &D::true_token, platform::read_string)
                                 .field("false_token", &D::false_token, platform::read_string)
                                 .field("float_serialization", &D::float_serialization, platform::read_string)
                                 .refuse_unknown_fields();
  return fields;
}

const RecordFields<FieldSpec>& field_spec_fields() {
  using F = FieldSpec;
  constexpr auto optional = FieldPresence::optional;
  // The unit and the tolerances are optional members, so a missing key stays distinguishable from
  // a tolerance of 0. Whether a tolerance suits the field's comparison is not decided here; this
  // table reads each key on its own.
  static const auto fields =
      RecordFields<F>(platform::struct_expecting("FieldSpec"))
          .field("name", &F::name, platform::read_string)
          .field("logical_type", &F::logical_type, read_logical_type)
          .field("unit", &F::unit, platform::read_optional<platform::read_string>, optional)
          .field("comparison", &F::comparison, read_comparison)
          .field("atol", &F::atol, platform::read_optional<platform::read_f64>, optional)
          .field("rtol", &F::rtol, platform::read_optional<platform::read_f64>, optional)
          .field("branch_controlling", &F::branch_controlling, platform::read_bool)
          .field("signed_zero_exact", &F::signed_zero_exact, platform::read_bool, FieldPresence::defaulted)
          .refuse_unknown_fields();
  return fields;
}

const RecordFields<TableSpec>& table_spec_fields() {
  using T = TableSpec;
  // The "fields" entry goes through read_field_spec_toml, the public reader, so a nested field
  // obeys the same rules as one read alone. The names listed in "key" are read as plain strings,
  // with no check here that they match a declared field.
  static const auto fields =
      RecordFields<T>(platform::struct_expecting("TableSpec"))
          .field("name", &T::name, platform::read_string)
          .field("stage", &T::stage, read_stage)
          .field("component", &T::component, platform::read_string)
          .field("file", &T::file, platform::read_string)
          .field("origin", &T::origin, read_origin)
          .field("original_observation", &T::original_observation, platform::read_string)
          .field("key", &T::key, platform::read_vector<platform::read_string>)
          .field("key_unique", &T::key_unique, platform::read_bool)
          .field("order_meaningful", &T::order_meaningful, platform::read_bool)
          .field("coordinate_base", &T::coordinate_base, read_coordinate_base)
          .field("duplicate_policy", &T::duplicate_policy, read_duplicate_policy)
          .field("alignment", &T::alignment, read_alignment)
          .field("missing_rows", &T::missing_rows, read_unmatched_rows)
          .field("unexpected_rows", &T::unexpected_rows, read_unmatched_rows)
          .field("fields", &T::fields, platform::read_vector<read_field_spec_toml>)
          .refuse_unknown_fields();
  return fields;
}

JsonResult<FixtureManifest> read_fixture_manifest(ValueSource& source) {
  using M = FixtureManifest;
  static const auto fields = RecordFields<M>(platform::struct_expecting("FixtureManifest"))
                                 .field("schema_version", &M::schema_version, platform::read_u32)
                                 .field("fixture_id", &M::fixture_id, platform::read_string)
                                 .field("csv", &M::csv, read_csv_dialect_toml)
                                 .field("tables", &M::tables, platform::read_vector<read_table_spec_toml>)
                                 .refuse_unknown_fields();
  return fields.read(source);
}

JsonResult<FixtureIdentity> read_fixture_identity(ValueSource& source) {
  using I = FixtureIdentity;
  // Unlike the other records, this one does not call refuse_unknown_fields, so the identity file
  // may hold further members.
  static const auto fields = RecordFields<I>(platform::struct_expecting("FixtureIdentity"))
                                 .field("schema_version", &I::schema_version, platform::read_u32)
                                 .field("fixture_id", &I::fixture_id, platform::read_string);
  return fields.read(source);
}

Result<std::string> read_fixture_file(const std::filesystem::path& path) {
  // The size limit applies to each file separately, and a failure is reported as an I/O error at
  // the given path.
  return platform::read_whole_file(platform::Location::outside(path), platform::io_error_at_path, kMaxFixtureFileBytes);
}

}  // namespace

// The value indexes the array without a range check, so it must be one of the declared
// enumerators, never a number cast from outside.
std::string_view checkpoint_stage_name(CheckpointStage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }

std::string_view checkpoint_logical_type_name(CheckpointLogicalType type) {
  return kLogicalTypeNames[static_cast<std::size_t>(type)];
}

JsonResult<CsvDialect> read_csv_dialect_toml(ValueSource& source) { return csv_dialect_fields().read(source); }
JsonResult<TableSpec> read_table_spec_toml(ValueSource& source) { return table_spec_fields().read(source); }
JsonResult<FieldSpec> read_field_spec_toml(ValueSource& source) { return field_spec_fields().read(source); }

Result<FixtureIdentity> read_fixture_identity_json(std::string_view text) {
  // Positions count as for a reader pulling the file's bytes.
  platform::JsonReader reader(text, platform::JsonPositionMode::stream);
  // The lambda gives all the JSON steps one error type: each TARVIX_TRY inside returns from the
  // lambda, and the conversion to a core error happens once, after it.
  auto identity = [&]() -> JsonResult<FixtureIdentity> {
    // The record readers also take the array form of a record; this file holds an object only.
    if (TARVIX_TRY(reader.peek_value()) != '{')
      return std::unexpected(reader.invalid_type_here(platform::struct_expecting("FixtureIdentity")));
    // The source reads through the same reader, so once the record is read the reader stands just
    // past the object and finish() can check what follows.
    platform::StreamedJsonSource source(reader);
    FixtureIdentity value = TARVIX_TRY(read_fixture_identity(source));
    TARVIX_TRY(reader.finish());
    return value;
  }();
  if (!identity) return std::unexpected(platform::to_core_error(identity.error()));
  return *std::move(identity);
}

Result<FixtureManifest> read_fixture_manifest_toml(std::string text) {
  // The text is moved into the parser, and the document is kept in a local so that it lives until
  // the record has been read from it.
  const platform::TomlDocument document = TARVIX_TRY(platform::parse_toml(std::move(text)));
  return platform::read_toml_record(document, read_fixture_manifest);
}

Result<FixtureManifest> read_checkpoint_fixture(const std::filesystem::path& fixture_folder,
                                                const std::filesystem::path& actual_folder) {
  // The inner TARVIX_TRY reads the file and the outer one parses it, so either failure returns
  // before comparison.toml is touched.
  const FixtureIdentity identity = TARVIX_TRY(read_fixture_identity_json(TARVIX_TRY(read_fixture_file(fixture_folder / "manifest.json"))));

  const std::filesystem::path comparison_file_path = fixture_folder / "comparison.toml";
  std::string comparison_text = TARVIX_TRY(read_fixture_file(comparison_file_path));
  // Runs before parsing because the TOML readers take UTF-8 for granted, single_code_point among
  // them. The failure is reported as an I/O error at the file's path, not as a parse error.
  if (!is_valid_utf8(comparison_text))
    return std::unexpected(CoreError::io(comparison_file_path.native(), std::make_error_code(std::errc::illegal_byte_sequence)));
  FixtureManifest manifest = TARVIX_TRY(read_fixture_manifest_toml(std::move(comparison_text)));

  // Comes before the identity check, so a manifest that fails both reports the validation failure.
  TARVIX_TRY(validate_comparison_file(manifest));

  // The identity file's version is compared with the supported constant, not with the manifest's
  // own version. An identity of "a" with version 1 is refused even when comparison.toml also names
  // "a"; the message shows both pairs.
  if (identity.schema_version != kCheckpointSchemaVersion || identity.fixture_id != manifest.fixture_id)
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("checkpoint manifest identity/version does not match comparison.toml: {}/{} versus {}/{}",
                    identity.fixture_id, identity.schema_version, manifest.fixture_id, manifest.schema_version)));

  // A path whose status cannot be read counts as not being a folder, so a missing folder and a
  // plain file in its place give the same configuration error.
  const auto is_folder = [](const std::filesystem::path& path) {
    const auto status = platform::status_through_door(platform::Location::outside(path), true);
    return status && S_ISDIR(status->st_mode);
  };
  if (!is_folder(fixture_folder / "expected") || !is_folder(actual_folder))
    return std::unexpected(CoreError::invalid_configuration(
        "checkpoint comparison requires fixture/expected and an actual-run directory"));
  return manifest;
}

}  // namespace tarvix::project
