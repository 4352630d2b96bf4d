/*
 * Reads gene-to-cluster rows from a JSON array or a delimited table into one ordered map, then
 * splits the genes by whether they have a profile. The JSON entry points differ only in the
 * callable that supplies the array's elements; the delimited path first finds its two columns in
 * the header. Both forms refuse blank values and repeated genes, and both test the cancellation
 * flag between rows. Matching runs only on a finished table, so a bad row fails the call even when
 * its gene has no profile.
 */
#include "core/gene_map/cluster_table.hpp"

#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/gene_map/table_input.hpp"
#include "core/stored_dataset/provenance.hpp"
#include "platform/json_record.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {
namespace {

Result<void> check_row_values(std::string_view gene, std::string_view cluster) {
  // Blank covers white space alone, yet the values are not trimmed when stored: " a" passes and
  // stays a different gene from "a".
  if (is_blank(gene) || is_blank(cluster)) {
    return std::unexpected(CoreError::schema("cluster rows require nonempty gene and cluster values"));
  }
  return {};
}

// ---- JSON form ----------------------------------------------------------------------------------

platform::JsonResult<ClusterAssignment> read_json_row(platform::ValueSource& source) {
  static const auto fields = platform::RecordFields<ClusterAssignment>(platform::struct_expecting("Row"))
                                 .field("gene", &ClusterAssignment::gene, platform::read_string)
                                 .field("cluster", &ClusterAssignment::cluster, platform::read_string);
  return fields.read(source);
}

// `read_table` reads the whole JSON array, handing each element to the callback it is given.
template <typename ReadTable>
Result<GeneClusterAssignments> read_json_rows(ReadTable&& read_table, const AnalysisContext& context) {
  // Rows are gathered before they are checked, which gives the progress step its total. It also
  // means that a failure to read any element is reported ahead of a blank or repeated gene in an
  // earlier row.
  std::vector<ClusterAssignment> rows;
  TARVIX_TRY(read_table([&](platform::ValueSource& element) -> platform::JsonResult<void> {
    rows.push_back(TARVIX_TRY(read_json_row(element)));
    return {};
  }));

  // Tested on both sides of starting the step: a flag already raised stops the call before the
  // step starts, and one raised during the start stops it before the first row.
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress = start_analysis_progress(context, AnalysisStep::validate_map_entries, rows.size());
  TARVIX_TRY(check_cancelled(context.cancel));
  ProgressBatch batch(progress, kItemBatchSize);
  GeneClusterAssignments table;
  for (ClusterAssignment& row : rows) {
    TARVIX_TRY(check_cancelled(context.cancel));
    TARVIX_TRY(check_row_values(row.gene, row.cluster));
    // try_emplace leaves an existing entry as it is and reports false, so a repeated gene is
    // caught even when both rows name the same cluster.
    if (!table.try_emplace(std::move(row.gene), std::move(row.cluster)).second) {
      return std::unexpected(CoreError::metadata("duplicate cluster assignment"));
    }
    tick_progress_batch(batch);
  }
  TARVIX_TRY(finish_step_checked(batch, context.cancel));
  return table;
}

// ---- Delimited form -----------------------------------------------------------------------------

struct ClusterColumns {
  std::size_t gene;
  std::size_t cluster;
};

// A header cell trimmed of white space, ASCII letters lower-cased.
std::string normalized_header_cell(std::string_view cell) {
  return platform::ascii_lowercase(trim_white_space(cell));
}

Result<ClusterColumns> find_cluster_columns(const platform::Location& path, const platform::CsvRecord& header) {
  std::optional<std::size_t> gene, cluster;
  bool repeated = false;
  for (std::size_t column = 0; column < header.size(); ++column) {
    const std::string name = normalized_header_cell(header[column]);
    // Points at the slot this header fills, or is null for another column, which is skipped. For "
    // Gene ,note,CLUSTER" the slots end as 0 and 2.
    std::optional<std::size_t>* found = name == "gene" ? &gene : name == "cluster" ? &cluster : nullptr;
    if (found == nullptr) continue;
    if (*found) {
      // Only noted here, because a missing column is reported first: "gene,gene" fails for lacking
      // `cluster`, not for the repeat.
      repeated = true;
    } else {
      *found = column;
    }
  }
  const std::string shown = platform::printed_path(path.shown().native());
  if (!gene) return std::unexpected(CoreError::schema(fmt::format("cluster table {} lacks the `gene` column", shown)));
  if (!cluster) {
    return std::unexpected(CoreError::schema(fmt::format("cluster table {} lacks the `cluster` column", shown)));
  }
  if (repeated) return std::unexpected(CoreError::schema(fmt::format("cluster table {} repeats a required header", shown)));
  return ClusterColumns{*gene, *cluster};
}

std::string_view cell_or_empty(const platform::CsvRecord& record, std::size_t column) {
  // A record too short to reach the column gives an empty cell, which check_row_values then
  // refuses as blank.
  return column < record.size() ? record[column] : std::string_view();
}

Result<GeneClusterAssignments> read_delimited_rows(const platform::Location& path, TableSyntax syntax,
                                                    const AnalysisContext& context) {
  platform::CsvReader reader = TARVIX_TRY(open_delimited_table(path, syntax));
  if (auto header = reader.read_header(); !header) return std::unexpected(delimited_table_error(path, header.error()));
  const ClusterColumns columns = TARVIX_TRY(find_cluster_columns(path, reader.header()));

  TARVIX_TRY(check_cancelled(context.cancel));
  // The total is absent because rows are counted only as they are read. Unlike the JSON form, each
  // row is checked at once, so the first failure in file order is the one returned.
  AnalysisProgress progress(context, AnalysisStep::read_map_rows, Progress::count(0, std::nullopt));
  TARVIX_TRY(check_cancelled(context.cancel));
  ProgressBatch batch(progress, kItemBatchSize);
  GeneClusterAssignments table;
  platform::CsvRecord record;
  while (TARVIX_TRY(next_table_record(reader, record, path, context.cancel))) {
    const std::string_view gene = cell_or_empty(record, columns.gene);
    const std::string_view cluster = cell_or_empty(record, columns.cluster);
    TARVIX_TRY(check_row_values(gene, cluster));
    // The cells are views into `record`, which the next read reuses, so the table needs its own
    // copies.
    if (!table.try_emplace(std::string(gene), std::string(cluster)).second) {
      return std::unexpected(CoreError::metadata(fmt::format("duplicate cluster assignment for {}", gene)));
    }
    tick_progress_batch(batch);
  }
  TARVIX_TRY(finish_step_checked(batch, context.cancel));
  return table;
}

// ---- Matching -----------------------------------------------------------------------------------

ClusterAssignmentSet match_profiles(GeneClusterAssignments table, std::span<const GeneProfile> profiles) {
  std::set<std::string> profiled;
  // The set drops genes that several profiles share and orders the rest, so the lists below come
  // out ascending without a sort. With table genes a, b, c and profiles b, d, b, the ignored genes
  // are a and c, the unassigned one is d, and only b keeps its assignment.
  for (const GeneProfile& profile : profiles) profiled.insert(profile.gene);

  ClusterAssignmentSet result;
  for (const auto& [gene, cluster] : table) {
    if (!profiled.contains(gene)) result.ignored_extra_genes.push_back(gene);
  }
  for (const std::string& gene : profiled) {
    if (!table.contains(gene)) result.unassigned_profile_genes.push_back(gene);
  }
  // Must follow the search for extra genes: once these rows are erased, nothing would be left to
  // list as ignored.
  std::erase_if(table, [&](const auto& row) { return !profiled.contains(row.first); });
  result.assignments = std::move(table);
  return result;
}

}  // namespace

Result<ClusterAssignmentSet> read_cluster_assignments(const platform::Location& path,
                                                      std::span<const GeneProfile> profiles,
                                                      const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  const TableSyntax syntax = table_syntax_of(path);
  // Binds the path so that read_json_rows need not know whether its elements come from a file or
  // from text in memory.
  const auto read_file = [&](const auto& read_element) { return read_json_table(path, read_element); };
  // Only the chosen reader runs, and its failure returns from here, before any matching.
  GeneClusterAssignments table = syntax == TableSyntax::json ? TARVIX_TRY(read_json_rows(read_file, context))
                                                             : TARVIX_TRY(read_delimited_rows(path, syntax, context));
  return match_profiles(std::move(table), profiles);
}

Result<ClusterAssignmentSet> read_cluster_assignments_json_text(std::string_view text,
                                                                std::span<const GeneProfile> profiles,
                                                                const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  const auto read_text = [&](const auto& read_element) { return read_json_table_text(text, read_element); };
  // No path is involved, so the syntax is not looked up: the text is taken as JSON.
  return match_profiles(TARVIX_TRY(read_json_rows(read_text, context)), profiles);
}

}  // namespace tarvix::core
