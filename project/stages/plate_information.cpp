/*
 * Reads one delimited table of plate positions into gene-map entries for a single source plate.
 * The header is checked first and becomes a map from column name to field index, which the record
 * loop then uses to find each cell whatever the column order. Each record passes its coordinate
 * checks, then the repeat check, then the strain check before its entry is appended. The first
 * failure ends the read, and the public reader then returns the error instead of the entries
 * gathered so far.
 */
#include "project/stages/plate_information.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/gene_map/table_input.hpp"
#include "platform/number_text.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tarvix::project {
namespace {

// Kept in lower case because header cells are lower-cased before they are compared with these
// names.
constexpr std::array<std::string_view, 3> kHeaderNames = {"row", "column", "strain"};

// Only a "csv" extension, in any letter case, means commas; every other name, also one without an
// extension, means tabs.
core::TableSyntax plate_information_syntax(const std::filesystem::path& path) {
  // Only the final extension counts: "plate.CSV" is read with commas, "plate.csv.txt" with tabs.
  return platform::has_extension_ignoring_case(path.native(), "csv") ? core::TableSyntax::comma_separated
                                                                     : core::TableSyntax::tab_separated;
}

// Three checks together prove that all three columns are present: the count is three, every name
// is known, and none repeats. Later lookups rely on this. For example, "Strain, ROW, column" gives
// strain 0, row 1 and column 2, while "row, row, strain" passes the count and fails at the second
// cell as a duplicate.
Result<PlateInformationHeader> read_header(platform::CsvReader& reader, const std::filesystem::path& path) {
  if (auto read = reader.read_header(); !read) return std::unexpected(core::delimited_table_error(platform::Location::outside(path), read.error()));
  const platform::CsvRecord& fields = reader.header();
  const std::string shown = platform::printed_path(path.native());
  if (fields.size() != kHeaderNames.size()) {
    return std::unexpected(CoreError::schema(fmt::format(
        "plate-information table {} must contain exactly the row, column, and strain columns", shown)));
  }
  PlateInformationHeader header;
  for (std::size_t index = 0; index < fields.size(); ++index) {
    std::string name = platform::ascii_lowercase(trim_white_space(fields[index]));
    if (std::find(kHeaderNames.begin(), kHeaderNames.end(), name) == kHeaderNames.end()) {
      return std::unexpected(
          CoreError::schema(fmt::format("unrecognised plate-information header `{}` in {}", fields[index], shown)));
    }
    if (header.contains(name)) {
      return std::unexpected(
          CoreError::schema(fmt::format("duplicate plate-information header `{}` in {}", name, shown)));
    }
    header.emplace(std::move(name), index);
  }
  return header;
}

// Leaves row and column unset; the record loop fills them in after this returns. The trimmed cell
// decides the kind, and only a gene entry gets a gene name.
Result<core::GeneMapEntry> entry_of_strain(std::string_view cell, std::string_view source_plate,
                                           std::uint64_t record_number, const std::filesystem::path& path) {
  const std::string_view strain = trim_white_space(cell);
  core::GeneMapEntry entry;
  entry.source_plate = std::string(source_plate);
  // A blank cell is refused rather than taken as an empty position, so a forgotten strain cannot
  // pass for a deliberate "empty".
  if (strain.empty()) {
    return std::unexpected(CoreError::schema(
        fmt::format("{} row {} has an empty strain; use `empty` or `control` for a typed non-gene position",
                    platform::printed_path(path.native()), record_number)));
  }
  if (platform::equals_ignoring_ascii_case(strain, "empty")) {
    entry.kind = core::GenePositionKind::empty;
  } else if (platform::equals_ignoring_ascii_case(strain, "control")) {
    entry.kind = core::GenePositionKind::control;
  } else {
    // Any other text counts as a gene and keeps its letter case; only the surrounding white space
    // is dropped.
    entry.kind = core::GenePositionKind::gene;
    entry.gene = std::string(strain);
  }
  return entry;
}

}  // namespace

Result<std::uint16_t> lookup_plate_information_column(const PlateInformationHeader& header,
                                                      const platform::CsvRecord& record, std::string_view column,
                                                      std::uint64_t record_number, const std::filesystem::path& path) {
  const auto found = header.find(column);
  // An accepted header holds both coordinate columns, so a miss here is a caller's mistake and not
  // bad input; it therefore raises a fault instead of returning an error.
  if (found == header.end()) fault("plate-information header lacks an accepted column");
  const std::string_view cell = trim_white_space(record[found->second]);
  const auto value = parse_u16_decimal(cell);
  if (!value) {
    return std::unexpected(CoreError::coordinate(fmt::format("{} row {} has invalid one-based {} `{}`",
                                                             platform::printed_path(path.native()), record_number, column, cell)));
  }
  // Zero fits the 16-bit type and parses, so it needs its own check: " 12 " gives 12, while "0"
  // gets this more specific message.
  if (*value == 0) {
    return std::unexpected(CoreError::coordinate(fmt::format("{} row {} has zero {}; coordinates are one-based",
                                                             platform::printed_path(path.native()), record_number, column)));
  }
  return *value;
}

// Expects a reader already past its header, as read_header leaves it. Entries appended before a
// failure stay in `entries`, so a caller must not use the vector after an error.
Result<void> read_plate_information_rows(platform::CsvReader& reader, const PlateInformationHeader& header,
                                         const std::filesystem::path& path, std::string_view source_plate,
                                         std::vector<core::GeneMapEntry>& entries,
                                         const core::AnalysisContext& context) {
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::AnalysisProgress progress(context, core::AnalysisStep::read_map_rows, core::Progress::count(0, std::nullopt));
  // Checked again so that a cancellation raised while the progress step was starting stops the
  // work before the first record is read.
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::ProgressBatch batch(progress, core::kItemBatchSize);

  // Dereferenced without a check, which is sound only for a header that read_header accepted.
  const std::size_t strain_field = header.find("strain")->second;
  std::set<std::pair<std::uint16_t, std::uint16_t>> seen;
  platform::CsvRecord record;
  // The condition both fetches the next record and leaves the function on a read error or
  // cancellation; the loop ends normally when no record is left. The same `record` object is
  // refilled each time, so nothing may keep a view into it.
  for (std::uint64_t index = 0; TARVIX_TRY(core::next_table_record(reader, record, platform::Location::outside(path), context.cancel)); ++index) {
    // The header counts as row 1, so the first record, at index 0, is reported as row 2.
    const std::uint64_t number = index + 2;
    const std::uint16_t row = TARVIX_TRY(lookup_plate_information_column(header, record, "row", number, path));
    const std::uint16_t column = TARVIX_TRY(lookup_plate_information_column(header, record, "column", number, path));
    // Inserting fails when the pair is already present. A second record for (3,7) is refused even
    // if it names the same strain.
    if (!seen.emplace(row, column).second) {
      return std::unexpected(CoreError::coordinate(
          fmt::format("{} repeats coordinate ({},{})", platform::printed_path(path.native()), row, column)));
    }
    core::GeneMapEntry entry = TARVIX_TRY(entry_of_strain(record[strain_field], source_plate, number, path));
    entry.row = row;
    entry.column = column;
    entries.push_back(std::move(entry));
    core::tick_progress_batch(batch);
  }
  return core::finish_step_checked(batch, context.cancel);
}

// Rejects a blank source plate before touching the file. `trimmed` is a view into the caller's
// text, which each entry copies, so the returned entries do not depend on it.
Result<std::vector<core::GeneMapEntry>> read_plate_information_table(const platform::Location& table,
                                                                     std::string_view source_plate,
                                                                     const core::AnalysisContext& context) {
  const std::string_view trimmed = trim_white_space(source_plate);
  if (trimmed.empty()) return std::unexpected(CoreError::invalid_configuration("--source-plate must be nonempty"));
  const std::filesystem::path path = table.shown();
  platform::CsvReader reader = TARVIX_TRY(core::open_delimited_table(table, plate_information_syntax(path)));
  // Must run before the rows are read: it moves the reader past the header and supplies the column
  // indexes.
  const PlateInformationHeader header = TARVIX_TRY(read_header(reader, path));
  std::vector<core::GeneMapEntry> entries;
  TARVIX_TRY(read_plate_information_rows(reader, header, path, trimmed, entries, context));
  // A table with only a header passes the record loop without error, so it is caught here.
  if (entries.empty()) {
    return std::unexpected(CoreError::insufficient_data(
        fmt::format("plate-information table {} contains no coordinates", platform::printed_path(path.native()))));
  }
  return entries;
}

}  // namespace tarvix::project
