#include "project/export/legacy_datasets.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <utility>

#include "core/native/dataset_cache.hpp"
#include "platform/number_text.hpp"
#include "platform/threads.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/export/export_file.hpp"
#include "project/export/treatment_labels.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

platform::Location dataset_path(const platform::OpenFolder& root, ArtifactId record) {
  return registered_artifact_path(root, record);
}

Result<core::NormalizedDataset> read_normalized(const platform::OpenFolder& root, Branch branch) {
  return core::read_normalized_dataset_cache(dataset_path(root, ArtifactId(ArtifactKind::NormalizedCache, branch)));
}

std::vector<const core::Plate*> plates_of(const core::DatasetData& data) {
  std::vector<const core::Plate*> plates;
  plates.reserve(data.plates.size());
  for (const core::Plate& plate : data.plates) plates.push_back(&plate);
  return plates;
}

// Positions up to the plate's size only: a value list longer than rows x columns names no position.
std::size_t position_count(const core::Plate& plate) {
  return std::min<std::size_t>(plate.values.size(), plate.dimensions.positions());
}

bool position_present(const core::Plate& plate, std::size_t index) {
  return index >= plate.coordinate_present.size() || plate.coordinate_present[index];
}

// Every position present in some imported plate, ascending by row and then column. Plates of one size
// share one mark per position, so each plate costs a pass over its flags rather than a set insertion
// per position.
std::vector<core::Coordinate> present_coordinates(const core::DatasetData& imported) {
  std::vector<std::pair<core::PlateDimensions, std::vector<bool>>> marks;
  for (const core::Plate& plate : imported.plates) {
    auto found = std::find_if(marks.begin(), marks.end(), [&](const auto& m) { return m.first == plate.dimensions; });
    if (found == marks.end()) found = marks.insert(marks.end(), {plate.dimensions, {}});
    std::vector<bool>& present = found->second;
    const std::size_t count = position_count(plate);
    if (present.size() < count) present.resize(count, false);
    for (std::size_t index = 0; index < count; ++index)
      if (position_present(plate, index)) present[index] = true;
  }
  std::set<core::Coordinate> coordinates;
  for (const auto& [dimensions, present] : marks) {
    for (std::size_t index = 0; index < present.size(); ++index) {
      if (!present[index]) continue;
      coordinates.insert(core::Coordinate{static_cast<std::uint16_t>(index / dimensions.columns + 1),
                                          static_cast<std::uint16_t>(index % dimensions.columns + 1)});
    }
  }
  return {coordinates.begin(), coordinates.end()};
}

// The value of a position inside the plate that is present and measured; none otherwise.
std::optional<double> plate_value(const core::Plate& plate, core::Coordinate coordinate) {
  if (coordinate.row > plate.dimensions.rows || coordinate.column > plate.dimensions.columns) return std::nullopt;
  const std::size_t index = std::size_t{coordinate.row - 1u} * plate.dimensions.columns + (coordinate.column - 1u);
  if (index >= plate.values.size() || !position_present(plate, index)) return std::nullopt;
  return plate.values[index];
}

std::vector<LegacyDatasetColumn> sorted_columns(const std::vector<const core::Plate*>& plates, LegacyDatasetStyle style) {
  std::vector<LegacyDatasetColumn> columns;
  columns.reserve(plates.size());
  for (const core::Plate* plate : plates)
    columns.push_back({plate, treatment_label(plate->key.condition.text, plate->key.detail)});
  const bool numeric = style != LegacyDatasetStyle::TextOrdered &&
                       std::all_of(plates.begin(), plates.end(), [](const core::Plate* plate) {
                         return is_plain_unsigned_integer(plate->key.source_plate.text).has_value();
                       });
  std::stable_sort(columns.begin(), columns.end(), [numeric](const LegacyDatasetColumn& a, const LegacyDatasetColumn& b) {
    return compare_legacy_dataset_columns(numeric, a, b);
  });
  return columns;
}

Result<void> check_labels(const std::vector<LegacyDatasetColumn>& columns) {
  TreatmentLabelRegistry labels;
  for (const LegacyDatasetColumn& column : columns)
    TARVIX_TRY(labels.register_label(column.label, column.plate->key.condition.text, column.plate->key.detail));
  return {};
}

Result<void> write_header_lines(ExportRecordWriter& writer, const std::vector<LegacyDatasetColumn>& columns) {
  std::vector<std::string_view> fields(2 + columns.size());
  const auto header = [&](auto cell) -> Result<void> {
    for (std::size_t i = 0; i < columns.size(); ++i) fields[2 + i] = cell(columns[i]);
    return writer.write(fields);
  };
  TARVIX_TRY(header([](const LegacyDatasetColumn& c) -> std::string_view { return c.plate->key.source_plate.text; }));
  TARVIX_TRY(header([](const LegacyDatasetColumn& c) -> std::string_view { return c.label; }));
  TARVIX_TRY(header([](const LegacyDatasetColumn& c) -> std::string_view { return c.plate->key.replicate.text; }));
  TARVIX_TRY(header([](const LegacyDatasetColumn& c) -> std::string_view { return c.plate->key.batch.text; }));
  std::fill(fields.begin(), fields.end(), std::string_view());
  fields[0] = "row";
  fields[1] = "column";
  return writer.write(fields);
}

}  // namespace

bool compare_legacy_dataset_columns(bool numeric, const LegacyDatasetColumn& a, const LegacyDatasetColumn& b) {
  const core::PlateKey& left = a.plate->key;
  const core::PlateKey& right = b.plate->key;
  if (const auto order = compare_legacy_source_plates(numeric, left.source_plate.text, right.source_plate.text);
      order != 0)
    return order < 0;
  if (a.label != b.label) return a.label < b.label;
  if (left.replicate.text != right.replicate.text) return left.replicate.text < right.replicate.text;
  return left.batch.text < right.batch.text;
}

Result<void> write_legacy_dataset_csv(const platform::Location& target, const std::vector<const core::Plate*>& plates,
                                      const std::vector<core::Coordinate>& coordinates, LegacyDatasetStyle style) {
  const std::vector<LegacyDatasetColumn> columns = sorted_columns(plates, style);
  TARVIX_TRY(check_labels(columns));
  const char delimiter = style == LegacyDatasetStyle::TabSeparated ? '\t' : ',';
  // A number's text never holds a delimiter, quote or line end, and a line starts with its two
  // coordinates, so each line is laid out directly as the CSV writer would write its fields. A line
  // takes one value from every plate: the run's values are first gathered plate by plate, each plate's
  // read as one short stretch, rather than a cell from each of thousands of plates at a time.
  const auto lay_out = [&](std::size_t begin, std::size_t end, std::string& out) {
    const std::size_t lines = end - begin;
    std::vector<std::optional<double>> gathered(lines * columns.size());
    for (std::size_t column = 0; column < columns.size(); ++column) {
      std::optional<double>* values = gathered.data() + column * lines;
      for (std::size_t line = begin; line < end; ++line)
        values[line - begin] = plate_value(*columns[column].plate, coordinates[line]);
    }
    for (std::size_t line = begin; line < end; ++line) {
      const core::Coordinate coordinate = coordinates[line];
      append_unsigned_decimal(out, coordinate.row);
      out.push_back(delimiter);
      append_unsigned_decimal(out, coordinate.column);
      const std::optional<double>* value = gathered.data() + (line - begin);
      for (std::size_t column = 0; column < columns.size(); ++column, value += lines) {
        out.push_back(delimiter);
        if (*value) append_positional_number(out, **value);
      }
      out.push_back('\n');
    }
  };
  const auto records = [&](ExportRecordWriter& writer) -> Result<void> {
    TARVIX_TRY(write_header_lines(writer, columns));
    return writer.write_lines(coordinates.size(), 12 + 10 * columns.size(), lay_out);
  };
  ExportFileOptions options =
      export_file_options(delimiter, false, platform::ExistingTarget::refuse, ExportFlushFailure::io_at_output);
  options.staged = true;
  return write_export_file(target, target.shown(), options, records);
}

namespace {

// The plate keys of the curated dataset, from a check of its cache through bounded windows: the same
// bytes fail with the same error as a read, without the dataset or the file held whole.
Result<std::set<core::PlateKey>> read_curated_keys(const platform::OpenFolder& root) {
  const core::DatasetOutline outline = TARVIX_TRY(
      core::check_normalized_dataset_cache(dataset_path(root, ArtifactId(ArtifactKind::NormalizedCache, Branch::curated))));
  return std::set<core::PlateKey>(outline.plate_keys.begin(), outline.plate_keys.end());
}

}  // namespace

Result<void> write_legacy_datasets(const platform::OpenFolder& root, const platform::Location& folder, std::string_view prefix) {
  const auto file = [&](std::string_view suffix) { return folder / (std::string(prefix) + std::string(suffix)); };

  // A decoded dataset of a large screen is hundreds of megabytes, and its read holds the whole file
  // besides, so one is held at a time, each dropped before the next is read, in the order of the files'
  // failures. The curated plate keys come from a check of its cache that holds neither, beside the
  // read of the imported dataset; its values are read for the last file.
  std::optional<Result<std::set<core::PlateKey>>> keys;
  std::optional<Result<core::ImportedDataset>> read_imported;
  platform::run_beside([&] { keys.emplace(read_curated_keys(root)); },
                       [&] { read_imported.emplace(core::read_imported_dataset_cache(
                                 dataset_path(root, ArtifactId(ArtifactKind::ImportedCache)))); });
  const std::set<core::PlateKey> curated_keys = TARVIX_TRY(std::move(*keys));
  std::vector<core::Coordinate> coordinates;
  {
    const core::ImportedDataset imported = TARVIX_TRY(std::move(*read_imported));
    read_imported.reset();
    coordinates = present_coordinates(imported.data);
    std::vector<const core::Plate*> kept;
    for (const core::Plate& plate : imported.data.plates)
      if (curated_keys.contains(plate.key)) kept.push_back(&plate);
    TARVIX_TRY(write_legacy_dataset_csv(file(".csv"), plates_of(imported.data), coordinates, LegacyDatasetStyle::Standard));
    if (kept.size() != curated_keys.size())
      return std::unexpected(CoreError::invalid_configuration("curated plate identities do not match the imported dataset"));
    TARVIX_TRY(write_legacy_dataset_csv(file("_curated_dataset.csv"), kept, coordinates, LegacyDatasetStyle::TabSeparated));
  }
  {
    const core::NormalizedDataset original = TARVIX_TRY(read_normalized(root, Branch::original));
    TARVIX_TRY(write_legacy_dataset_csv(file("_Normalised.csv"), plates_of(original.data), coordinates,
                                        LegacyDatasetStyle::Standard));
  }
  const core::NormalizedDataset curated = TARVIX_TRY(read_normalized(root, Branch::curated));
  return write_legacy_dataset_csv(file("_curated_Normalised.csv"), plates_of(curated.data), coordinates,
                                  LegacyDatasetStyle::TextOrdered);
}

}  // namespace tarvix::project
