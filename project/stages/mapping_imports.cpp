/*
 * Merges plate-information tables into a project's gene map and replaces its cluster assignments
 * from a table. An import first settles in memory what the record is to hold, and a failing step
 * returns its error straight away, so the write near the end is reached only by input that passed
 * every check before it. The two gene-map imports share the reading, plate removal and sorting
 * helpers, and differ in how many tables they take and whether the plate must be prepared. The
 * cluster import keeps nothing of the old assignments and can check the new ones against scored
 * genes.
 */
#include "project/runtime/message_path.hpp"
#include "project/stages/mapping_imports.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ingest/manifest.hpp"
#include "core/native/profile_cache.hpp"
#include "platform/codec_failure.hpp"
#include "platform/file_read.hpp"
#include "platform/io_stream.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/utf8.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/project_records.hpp"
#include "project/read_model/command_lines.hpp"
#include "project/stages/plate_information.hpp"
#include "project/stages/stage_adapter.hpp"
#include "project/stages/stage_adapters.hpp"

namespace tarvix::project {

namespace {

namespace fs = std::filesystem;

// Where a table is read: the place it was found at, or the path the user typed, entered once here.
// A place that can no longer be reached fails the import with its path; the typed text is never read
// instead.
Result<std::vector<core::GeneMapEntry>> read_table_entries(const platform::OpenFolder& root, StageOperation& operation,
                                                           const GeneMapSelection& selection,
                                                           std::string_view source_plate) {
  // The path is entered only when the selection carries no place, so a failure to enter it cannot
  // arise for a discovered file.
  const platform::Location table =
      selection.place ? *selection.place : TARVIX_TRY(enter_input_table(root, selection.input));
  return run_with_stage_adapter(operation, ProjectStage::score, [&](const core::AnalysisContext& context) {
    return read_plate_information_table(table, source_plate, context);
  });
}

Result<std::vector<core::GeneMapEntry>> read_current_gene_map(StageOperation& operation, const platform::Location& path) {
  return run_with_stage_adapter(operation, ProjectStage::score, [&](const core::AnalysisContext& context) {
    return core::read_gene_map(path, context);
  });
}

// The comparison is exact, so callers pass the name already trimmed; an empty map holds no plate.
bool holds_source_plate(const std::vector<core::GeneMapEntry>& entries, std::string_view source_plate) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const core::GeneMapEntry& entry) { return entry.source_plate == source_plate; });
}

// Drops every row of the plate and keeps the others in their order. Wells that the new table
// leaves out therefore vanish from the map instead of lingering from the old one.
void remove_source_plate(std::vector<core::GeneMapEntry>& entries, std::string_view source_plate) {
  std::erase_if(entries, [&](const core::GeneMapEntry& entry) { return entry.source_plate == source_plate; });
}

// Source plate bytewise, then row, then column; the sort is stable.
void sort_gene_map(std::vector<core::GeneMapEntry>& entries) {
  // Plate names compare as text, so "P10" comes before "P2". Rows with equal plate, row and column
  // are all kept, in the order they were added.
  std::stable_sort(entries.begin(), entries.end(), [](const core::GeneMapEntry& a, const core::GeneMapEntry& b) {
    return std::tie(a.source_plate, a.row, a.column) < std::tie(b.source_plate, b.row, b.column);
  });
}

// Whether the file at `input` is the project file at `record`: asked of what each is (device and
// inode), so that every spelling of the record's path is known for it.
bool is_the_file(const platform::Location& input, const platform::Location& record) {
  // When either status cannot be had the answer is false, so the input is treated as another file
  // and the caller's replacement guard applies to it.
  const auto named = platform::status_through_door(input, true);
  const auto recorded = platform::status_through_door(record, true);
  return named && recorded && platform::identity_of(*named) == platform::identity_of(*recorded);
}

}  // namespace

// Starts with a semicolon because it is appended to a refusal already worded; the project path is
// quoted so that the command can be copied as it stands.
std::string prepare_plates_first_note(const platform::OpenFolder& root) {
  return "; no plates of this project are prepared yet, so it knows no source plate: prepare them first with "
         "tarvix big prepare " +
         quoted_canonical(platform::Location::outside(root.path())) + " --manifest FILE (or --input FOLDER)";
}

// The table is read before the current map, so a table that cannot be read is reported ahead of a
// plate that is already populated. The plate is not looked up among the prepared ones, unlike in
// the import of several tables.
Result<void> import_gene_map_input(const platform::OpenFolder& root, const GeneMapSelection& selection, bool force,
                                   StageOperation& operation) {
  TARVIX_TRY(operation.emit_step_event_unless_cancelled(ProjectStage::score, "gene_map", "validating gene-map input"));
  // Trimmed once here, and this form is used for reading, matching and messages; otherwise " P1"
  // and "P1" would count as two plates.
  const std::string source_plate(trim_white_space(selection.source_plate));
  TARVIX_TRY(operation.check_operation_cancellation());
  const std::vector<core::GeneMapEntry> imported = TARVIX_TRY(read_table_entries(root, operation, selection, source_plate));

  const platform::Location gene_map_path = registered_artifact_path(root, ArtifactKind::GeneMapInput);
  std::vector<core::GeneMapEntry> entries = TARVIX_TRY(read_current_gene_map(operation, gene_map_path));
  if (holds_source_plate(entries, source_plate)) {
    if (!force && !selection.replace_existing) {
      return std::unexpected(CoreError::invalid_configuration(
          fmt::format("source plate `{}` is already populated in {}; use global --force to replace it", source_plate,
                      canonical_in_message(gene_map_path))));
    }
    // The old rows must go before the new ones are added, since sorting removes no duplicates.
    // With 384 old rows and 96 imported ones, the plate ends with 96, not 480.
    remove_source_plate(entries, source_plate);
  }
  // Copied rather than moved, because the imported rows are counted again for the closing message.
  entries.insert(entries.end(), imported.begin(), imported.end());
  sort_gene_map(entries);
  TARVIX_TRY(write_gene_map_table_with_progress(operation, gene_map_path, entries));

  const auto genes = std::count_if(imported.begin(), imported.end(), [](const core::GeneMapEntry& entry) {
    return entry.kind == core::GenePositionKind::gene;
  });
  // Whatever is not of kind gene counts here: 96 imported rows with 80 genes give 16. The cast
  // keeps the subtraction signed, matching what count_if returns.
  const auto others = static_cast<std::ptrdiff_t>(imported.size()) - genes;
  return operation.emit_operation_info_message(
      fmt::format("source plate: {}\nimported coordinates: {}\ngenes: {}\nempty/control positions: {}\ngene map: {}",
                  source_plate, imported.size(), genes, others, canonical_in_message(gene_map_path)));
}

// Works through the selections in order on one in-memory map. A refusal at the third table thus
// also discards what the first two contributed, as nothing has been written yet.
Result<void> import_gene_map_selection(const platform::OpenFolder& root, std::span<const GeneMapSelection> selections, bool force,
                                       StageOperation& operation) {
  TARVIX_TRY(operation.emit_step_event_unless_cancelled(ProjectStage::score, "gene_map", "validating gene-map files"));
  std::set<std::string, std::less<>> prepared_source_plates;
  const core::ReadManifest plate_list = TARVIX_TRY(read_prepared_plate_list(root));
  // Several manifest records may name the same plate; the set keeps each name once.
  for (const core::ManifestRecord& record : plate_list.records) prepared_source_plates.insert(record.source_plate);
  TARVIX_TRY(operation.check_operation_cancellation());
  const platform::Location gene_map_path = registered_artifact_path(root, ArtifactKind::GeneMapInput);
  std::vector<core::GeneMapEntry> entries = TARVIX_TRY(read_current_gene_map(operation, gene_map_path));
  // Checked after the plate list and the map were read, so a failure to read either is reported
  // before an empty selection.
  if (selections.empty()) return std::unexpected(CoreError::invalid_configuration("select at least one gene-map file"));

  std::set<std::string, std::less<>> selected;
  for (const GeneMapSelection& selection : selections) {
    const std::string source_plate(trim_white_space(selection.source_plate));
    // The order of the two tests matters: a name is added to the selected set only once it is
    // known to be prepared. Selecting "P1" and then " P1 " fails on the second, because both trim
    // to the same name and the insertion reports it as present.
    if (!prepared_source_plates.contains(source_plate) || !selected.insert(source_plate).second) {
      return std::unexpected(CoreError::invalid_configuration(
          fmt::format("unknown or duplicate source plate `{}` in gene-map selection", source_plate) +
          (prepared_source_plates.empty() ? prepare_plates_first_note(root) : std::string())));
    }
    TARVIX_TRY(operation.check_operation_cancellation());
    std::vector<core::GeneMapEntry> imported = TARVIX_TRY(read_table_entries(root, operation, selection, source_plate));
    // A repeated plate was refused above, so a later selection cannot silently replace the rows of
    // an earlier one for the same plate.
    if (holds_source_plate(entries, source_plate)) {
      if (!force && !selection.replace_existing) {
        return std::unexpected(CoreError::invalid_configuration(
            fmt::format("source plate `{}` already has a gene map; confirm replacement", source_plate)));
      }
      remove_source_plate(entries, source_plate);
    }
    // Moving is fine here, as this table's rows are not used again.
    std::move(imported.begin(), imported.end(), std::back_inserter(entries));
  }
  sort_gene_map(entries);
  TARVIX_TRY(write_gene_map_table_with_progress(operation, gene_map_path, entries));
  // The number of selections equals the number of plates, since duplicates were refused.
  return operation.emit_operation_info_message(
      fmt::format("imported mappings for {} source plates", selections.size()));
}

Result<void> import_cluster_assignments(const platform::OpenFolder& root, const fs::path& input, bool replace_existing, bool force,
                                        StageOperation& operation) {
  TARVIX_TRY(
      operation.emit_step_event_unless_cancelled(ProjectStage::compare, "cluster_map", "validating cluster assignments"));
  const platform::Location clusters_path = registered_artifact_path(root, ArtifactKind::ClusterInput);
  // Read only to learn whether there is anything to replace; its contents are not merged into the
  // new rows.
  const std::vector<platform::JsonValue> current = TARVIX_TRY(core::read_json_array_file(clusters_path));
  const platform::Location table = TARVIX_TRY(enter_input_path(root, input));
  // The record itself may be imported again: it replaces nothing but itself.
  if (!is_the_file(table, clusters_path) && !current.empty() && !force && !replace_existing) {
    return std::unexpected(CoreError::invalid_configuration(fmt::format(
        "cluster assignments already exist at {}; use replacement explicitly", canonical_in_message(clusters_path))));
  }

  // Read at the place entered: one that no longer leads where it was entered (or is gone, or is another
  // file now) fails with its path; the reader's own words serve for any other failure to open it.
  auto file = platform::InputFile::open(table);
  if (!file) {
    const bool gone = file.error() == platform::IoFailure::leads_outside_project ||
                      file.error() == platform::IoFailure::replaced_since_entered ||
                      file.error() == std::errc::no_such_file_or_directory;
    return std::unexpected(gone ? CoreError::io(table.shown_string(), file.error())
                                : platform::io_error_to_serialization_error(file.error()));
  }
  core::TableRowReader reader = TARVIX_TRY(core::open_table_rows_from_start(*file, table.path()));
  // The columns are settled from the header before any row is collected, so a table without usable
  // columns fails early.
  const ClusterColumns columns = TARVIX_TRY(find_cluster_columns(reader.header()));
  std::set<std::string> genes_seen;
  std::vector<core::ClusterAssignment> rows;
  TARVIX_TRY(collect_cluster_assignments_with_progress(operation, reader, input, columns, genes_seen, rows));
  // Holds even with force, so importing a table without rows cannot be used to clear the existing
  // assignments.
  if (rows.empty()) return std::unexpected(CoreError::insufficient_data("cluster assignment file is empty"));

  const platform::Location profiles_path = registered_artifact_path(root, ArtifactId(ArtifactKind::ProfileCache, Branch::original));
  // Without a profile cache there are no scored genes to compare with, and the import goes ahead
  // unchecked. When there is one, the table is read a second time and only the success of that
  // reading counts.
  if (platform::entry_exists(profiles_path, true).value_or(false)) {
    const core::ProfileSet profiles = TARVIX_TRY(core::read_profile_cache(profiles_path));
    // Only a check against the scored genes; the rows stored are the table's.
    TARVIX_TRY(read_cluster_assignments_with_progress(operation, table, profiles.genes));
  }

  // Comes after the profile check, so a table that fails it never replaces the stored assignments.
  TARVIX_TRY(write_cluster_assignment_records(operation, clusters_path, rows));
  return operation.emit_operation_info_message(fmt::format("imported {} cluster assignments into {}", rows.size(),
                                                           canonical_in_message(clusters_path)));
}

}  // namespace tarvix::project
