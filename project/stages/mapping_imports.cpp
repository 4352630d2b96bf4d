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
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "project/artifact/artifact_registry.hpp"
#include "project/persistence/project_records.hpp"
#include "project/persistence/record_writes.hpp"
#include "project/stages/plate_information.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// Runs `call` with the analysis context of a fresh progress adapter of `stage`. The adapter's error
// wins, then a cancellation found after the call, then the call's own result.
template <typename Call>
auto run_under_stage_adapter(StageOperation& operation, ProjectStage stage, Call&& call)
    -> decltype(call(std::declval<const core::AnalysisContext&>())) {
  TARVIX_TRY(operation.check_operation_cancellation());
  const std::unique_ptr<StageProgressAdapter> adapter = operation.start_analysis_progress_adapter(stage);
  auto result = call(adapter->analysis_context());
  TARVIX_TRY(adapter->finish());
  TARVIX_TRY(operation.check_operation_cancellation());
  return result;
}

Result<std::vector<core::GeneMapEntry>> read_table_entries(StageOperation& operation, const fs::path& input,
                                                           std::string_view source_plate) {
  return run_under_stage_adapter(operation, ProjectStage::score, [&](const core::AnalysisContext& context) {
    return read_plate_information_table(input, source_plate, context);
  });
}

Result<std::vector<core::GeneMapEntry>> read_current_gene_map(StageOperation& operation, const fs::path& path) {
  return run_under_stage_adapter(operation, ProjectStage::score, [&](const core::AnalysisContext& context) {
    return core::read_gene_map(path, context);
  });
}

bool holds_source_plate(const std::vector<core::GeneMapEntry>& entries, std::string_view source_plate) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const core::GeneMapEntry& entry) { return entry.source_plate == source_plate; });
}

void remove_source_plate(std::vector<core::GeneMapEntry>& entries, std::string_view source_plate) {
  std::erase_if(entries, [&](const core::GeneMapEntry& entry) { return entry.source_plate == source_plate; });
}

// Source plate bytewise, then row, then column; the sort is stable.
void sort_gene_map(std::vector<core::GeneMapEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const core::GeneMapEntry& a, const core::GeneMapEntry& b) {
    return std::tie(a.source_plate, a.row, a.column) < std::tie(b.source_plate, b.row, b.column);
  });
}

// The first column whose name, trimmed, equals `name` ignoring ASCII letter case.
std::optional<std::size_t> find_column(const std::vector<std::string>& header, std::string_view name) {
  for (std::size_t index = 0; index < header.size(); ++index) {
    if (platform::equals_ignoring_ascii_case(trim_white_space(header[index]), name)) return index;
  }
  return std::nullopt;
}

std::string_view cell_at(const std::vector<std::string>& row, std::size_t index) {
  return index < row.size() ? trim_white_space(row[index]) : std::string_view();
}

}  // namespace

CoreError missing_cluster_gene_column_error() {
  return CoreError::schema("cluster assignments require a gene column");
}

CoreError missing_cluster_column_error() { return CoreError::schema("cluster assignments require a cluster column"); }

Result<void> write_gene_map_table_with_progress(StageOperation& operation, const fs::path& path,
                                                std::span<const core::GeneMapEntry> entries) {
  return run_under_stage_adapter(operation, ProjectStage::score, [&](const core::AnalysisContext& context) {
    return write_gene_map_records(path, entries, context);
  });
}

Result<std::vector<core::ClusterAssignment>> collect_cluster_assignments_with_progress(
    StageOperation& operation, core::TableRowReader& reader, const fs::path& path, std::size_t gene_column,
    std::size_t cluster_column) {
  return run_under_stage_adapter(
      operation, ProjectStage::compare,
      [&](const core::AnalysisContext& context) -> Result<std::vector<core::ClusterAssignment>> {
        TARVIX_TRY(core::check_cancelled(context.cancel));
        core::AnalysisProgress progress(context, core::AnalysisStep::read_map_rows,
                                        core::Progress::count(0, std::nullopt));
        TARVIX_TRY(core::check_cancelled(context.cancel));
        core::ProgressBatch batch(progress, core::kItemBatchSize);
        std::set<std::string, std::less<>> genes_seen;
        std::vector<core::ClusterAssignment> assignments;
        while (true) {
          TARVIX_TRY(core::check_cancelled(context.cancel));
          auto row = core::next_table_text_row(reader);
          if (!row) {
            if (row.error().kind() != ErrorKind::Serialization) return std::unexpected(row.error());
            return std::unexpected(CoreError::parse(path.native(), row.error().text()));
          }
          if (!*row) break;
          const std::string_view gene = cell_at(**row, gene_column);
          const std::string_view cluster = cell_at(**row, cluster_column);
          if (gene.empty() || cluster.empty()) {
            return std::unexpected(CoreError::schema("cluster gene and cluster values must be nonempty"));
          }
          if (!genes_seen.emplace(gene).second) {
            return std::unexpected(CoreError::schema(fmt::format("duplicate cluster assignment for gene {}", gene)));
          }
          assignments.push_back(core::ClusterAssignment{std::string(gene), std::string(cluster)});
          core::tick_progress_batch(batch);
        }
        end_progress_batch(batch);
        TARVIX_TRY(core::check_cancelled(context.cancel));
        core::finish_analysis_progress(progress);
        TARVIX_TRY(core::check_cancelled(context.cancel));
        return assignments;
      });
}

Result<core::ClusterAssignmentSet> read_cluster_assignments_with_progress(StageOperation& operation,
                                                                         const fs::path& path,
                                                                         std::span<const core::GeneProfile> profiles) {
  return run_under_stage_adapter(operation, ProjectStage::compare, [&](const core::AnalysisContext& context) {
    return core::read_cluster_assignments(path, profiles, context);
  });
}

Result<void> import_gene_map_input(const fs::path& root, const GeneMapSelection& selection, bool force,
                                   StageOperation& operation) {
  TARVIX_TRY(operation.emit_step_event_unless_cancelled(ProjectStage::score, "gene_map", "validating gene-map input"));
  const std::string source_plate(trim_white_space(selection.source_plate));
  TARVIX_TRY(operation.check_operation_cancellation());
  const std::vector<core::GeneMapEntry> imported = TARVIX_TRY(read_table_entries(operation, selection.input, source_plate));

  const fs::path gene_map_path = registered_artifact_path(root, ArtifactKind::GeneMapInput);
  std::vector<core::GeneMapEntry> entries = TARVIX_TRY(read_current_gene_map(operation, gene_map_path));
  if (holds_source_plate(entries, source_plate)) {
    if (!force && !selection.replace_existing) {
      return std::unexpected(CoreError::invalid_configuration(
          fmt::format("source plate `{}` is already populated in {}; use global --force to replace it", source_plate,
                      display_path_canonical(gene_map_path))));
    }
    remove_source_plate(entries, source_plate);
  }
  entries.insert(entries.end(), imported.begin(), imported.end());
  sort_gene_map(entries);
  TARVIX_TRY(write_gene_map_table_with_progress(operation, gene_map_path, entries));

  const auto genes = std::count_if(imported.begin(), imported.end(), [](const core::GeneMapEntry& entry) {
    return entry.kind == core::GenePositionKind::gene;
  });
  const auto others = static_cast<std::ptrdiff_t>(imported.size()) - genes;
  return operation.emit_operation_info_message(
      fmt::format("source plate: {}\nimported coordinates: {}\ngenes: {}\nempty/control positions: {}\ngene map: {}",
                  source_plate, imported.size(), genes, others, display_path_canonical(gene_map_path)));
}

Result<void> import_gene_map_selection(const fs::path& root, std::span<const GeneMapSelection> selections, bool force,
                                       StageOperation& operation) {
  TARVIX_TRY(operation.emit_step_event_unless_cancelled(ProjectStage::score, "gene_map", "validating gene-map files"));
  std::set<std::string, std::less<>> prepared_source_plates;
  for (const core::ManifestRecord& record :
       TARVIX_TRY(core::read_plate_manifest(registered_artifact_path(root, ArtifactKind::PlateInputs)))) {
    prepared_source_plates.insert(record.source_plate);
  }
  TARVIX_TRY(operation.check_operation_cancellation());
  const fs::path gene_map_path = registered_artifact_path(root, ArtifactKind::GeneMapInput);
  std::vector<core::GeneMapEntry> entries = TARVIX_TRY(read_current_gene_map(operation, gene_map_path));
  if (selections.empty()) return std::unexpected(CoreError::invalid_configuration("select at least one gene-map file"));

  std::set<std::string, std::less<>> selected;
  for (const GeneMapSelection& selection : selections) {
    const std::string source_plate(trim_white_space(selection.source_plate));
    if (!prepared_source_plates.contains(source_plate) || !selected.insert(source_plate).second) {
      return std::unexpected(CoreError::invalid_configuration(
          fmt::format("unknown or duplicate source plate `{}` in gene-map selection", source_plate)));
    }
    TARVIX_TRY(operation.check_operation_cancellation());
    std::vector<core::GeneMapEntry> imported = TARVIX_TRY(read_table_entries(operation, selection.input, source_plate));
    if (holds_source_plate(entries, source_plate)) {
      if (!force && !selection.replace_existing) {
        return std::unexpected(CoreError::invalid_configuration(
            fmt::format("source plate `{}` already has a gene map; confirm replacement", source_plate)));
      }
      remove_source_plate(entries, source_plate);
    }
    std::move(imported.begin(), imported.end(), std::back_inserter(entries));
  }
  sort_gene_map(entries);
  TARVIX_TRY(write_gene_map_table_with_progress(operation, gene_map_path, entries));
  return operation.emit_operation_info_message(
      fmt::format("imported mappings for {} source plates", selections.size()));
}

Result<void> import_cluster_assignments(const fs::path& root, const fs::path& input, bool replace_existing, bool force,
                                        StageOperation& operation) {
  TARVIX_TRY(
      operation.emit_step_event_unless_cancelled(ProjectStage::compare, "cluster_map", "validating cluster assignments"));
  const fs::path clusters_path = registered_artifact_path(root, ArtifactKind::ClusterInput);
  const std::vector<platform::JsonValue> current = TARVIX_TRY(core::read_json_array_file(clusters_path.native()));
  // The record itself may be imported again: it replaces nothing but itself.
  const bool same_file = platform::compare_path_components(input.native(), clusters_path.native()) == 0;
  if (!same_file && !current.empty() && !force && !replace_existing) {
    return std::unexpected(CoreError::invalid_configuration(fmt::format(
        "cluster assignments already exist at {}; use replacement explicitly", display_path_canonical(clusters_path))));
  }

  core::TableRowReader reader = TARVIX_TRY(core::open_table_rows(input.native()));
  const auto gene_column = find_column(reader.header(), "gene");
  if (!gene_column) return std::unexpected(missing_cluster_gene_column_error());
  const auto cluster_column = find_column(reader.header(), "cluster");
  if (!cluster_column) return std::unexpected(missing_cluster_column_error());
  const std::vector<core::ClusterAssignment> rows =
      TARVIX_TRY(collect_cluster_assignments_with_progress(operation, reader, input, *gene_column, *cluster_column));
  if (rows.empty()) return std::unexpected(CoreError::insufficient_data("cluster assignment file is empty"));

  const fs::path profiles_path = registered_artifact_path(root, ArtifactId(ArtifactKind::ProfileCache, Branch::original));
  std::error_code ignored;
  if (fs::exists(profiles_path, ignored)) {
    const core::ProfileSet profiles = TARVIX_TRY(core::read_profile_cache(profiles_path.native()));
    // Only a check against the scored genes; the rows stored are the table's.
    TARVIX_TRY(read_cluster_assignments_with_progress(operation, input, profiles.genes));
  }

  TARVIX_TRY(write_cluster_assignment_records(operation, clusters_path, rows));
  return operation.emit_operation_info_message(fmt::format("imported {} cluster assignments into {}", rows.size(),
                                                           display_path_canonical(clusters_path)));
}

}  // namespace tarvix::project
