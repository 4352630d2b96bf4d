/*
 * Turns a branch's cached profiles into one tab-separated table, with a row per gene or position
 * and a column per treatment. Control runs from the lock and the destination check through the
 * cache read to the labels, then into a writer that sorts pointers to the profiles, writes the
 * header and refills a single record for each row. Scores reach their cells by index alone, so
 * labels, profile columns and each profile's values must share one order. The plain tables stop at
 * a non-finite score, while the Quorvane table reorders columns by label and leaves such cells
 * empty.
 */
#include "project/export/wide_profile_export.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>

#include "core/native/profile_cache.hpp"
#include "platform/number_text.hpp"
#include "platform/utf8.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/export_policy.hpp"
#include "project/read_model/export_source_readiness.hpp"
#include "project/export/export_file.hpp"
#include "project/export/treatment_labels.hpp"
#include "project/runtime/runtime_status.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;
using platform::ExistingTarget;

// Reserved against treatment labels in both layouts, so a treatment shown as "row" is refused for
// a gene table too, though that table has no such column.
constexpr std::string_view kIdentityColumns[] = {"gene", "source_plate", "row", "column"};

// An absent detail and an empty one display differently: condition "A" gives "A" without a detail
// and "A []" with an empty one.
std::string plain_label(const core::ProfileColumn& column) {
  if (!column.detail) return column.condition;
  return column.condition + " [" + *column.detail + "]";
}

// Trimming serves the blank test alone: " A" passes and keeps its leading space in the header. The
// three characters are refused anywhere in the label because they would read as a cell or record
// boundary in the table.
bool is_invalid_label(std::string_view label) {
  return trim_white_space(label).empty() || label.find_first_of("\t\n\r") != std::string_view::npos;
}

std::vector<const core::GeneProfile*> genes_in_order(const core::ProfileSet& set) {
  std::vector<const core::GeneProfile*> genes;
  genes.reserve(set.genes.size());
  for (const auto& gene : set.genes) genes.push_back(&gene);
  std::stable_sort(genes.begin(), genes.end(), [](const auto* a, const auto* b) { return a->gene < b->gene; });
  return genes;
}

// By source plate, row and column; with `by_gene` then by gene, otherwise equal places keep the set's
// order.
std::vector<const core::PositionProfile*> positions_in_order(const core::ProfileSet& set, bool by_gene) {
  std::vector<const core::PositionProfile*> positions;
  positions.reserve(set.positions.size());
  for (const auto& position : set.positions) positions.push_back(&position);
  // Row and column compare as numbers, so row 2 comes before row 10, which a comparison of their
  // texts would reverse.
  std::stable_sort(positions.begin(), positions.end(), [by_gene](const auto* a, const auto* b) {
    if (a->source_plate != b->source_plate) return a->source_plate < b->source_plate;
    if (a->row != b->row) return a->row < b->row;
    if (a->column != b->column) return a->column < b->column;
    return by_gene && a->gene < b->gene;
  });
  return positions;
}

// A record of the identity cells followed by one cell per value, the cell texts reused record after
// record.
class WideRecord {
 public:
  explicit WideRecord(std::size_t identity_cells, std::size_t value_cells) : texts_(identity_cells + value_cells) {}

  std::string& text(std::size_t index) { return texts_[index]; }
  Result<void> write(ExportRecordWriter& writer) {
    // The views are rebuilt for each record, since assigning a longer text to a cell may move its
    // characters and leave an old view dangling.
    fields_.assign(texts_.begin(), texts_.end());
    return writer.write(fields_);
  }

 private:
  std::vector<std::string> texts_;
  std::vector<std::string_view> fields_;
};

// Every value cell has to be overwritten, empty ones included, because the record still holds the
// previous row's texts; `values` therefore needs exactly as many entries as the record has value
// cells. The first non-finite score ends the row with an error.
Result<void> set_plain_values(WideRecord& record, std::size_t first, const std::vector<std::optional<double>>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) record.text(first + i) = TARVIX_TRY(format_wide_score_cell(values[i]));
  return {};
}

void set_quorvane_values(WideRecord& record, const std::vector<std::pair<std::size_t, std::string_view>>& columns,
                         const std::vector<std::optional<double>>& values) {
  // Cell order follows `columns`, while scores are fetched by the original column index: with
  // columns (2, "A") and (0, "B"), cell 1 takes values[2] and cell 2 takes values[0]. Cell 0 is
  // the gene, hence the offset of one.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string& text = record.text(1 + i);
    // Needed because the number is appended to whatever the cell holds; a score that is absent or
    // non-finite then leaves it empty.
    text.clear();
    const std::optional<double>& value = values[columns[i].first];
    if (value && std::isfinite(*value)) append_positional_number(text, *value);
  }
}

std::vector<std::string_view> header_of(std::initializer_list<std::string_view> identity,
                                        const std::vector<std::string>& labels) {
  // Only views are copied, so `labels` must stay alive and unchanged until the header is written;
  // the identity names passed by the callers are literals and last for the whole run.
  std::vector<std::string_view> header(identity);
  header.insert(header.end(), labels.begin(), labels.end());
  return header;
}

Result<void> write_wide_file(const platform::Location& target, const fs::path& output, bool force, ExistingTarget refusal,
                             ExportFlushFailure flush_failure, const platform::OpenFolder* recorded_in,
                             const std::function<Result<void>(ExportRecordWriter&)>& records) {
  return write_export_file(target, output, export_file_options('\t', force, refusal, flush_failure, recorded_in),
                           records);
}

}  // namespace

Result<std::vector<std::string>> build_wide_export_labels(const core::ProfileSet& set) {
  TARVIX_TRY(core::validate_profile_set(set));
  // Label to the column that first showed it; none for the identity columns.
  std::map<std::string, std::optional<std::size_t>, std::less<>> registry;
  for (const std::string_view name : kIdentityColumns) registry.emplace(std::string(name), std::nullopt);
  std::vector<std::string> labels;
  labels.reserve(set.columns.size());
  for (std::size_t index = 0; index < set.columns.size(); ++index) {
    std::string label = plain_label(set.columns[index]);
    if (is_invalid_label(label))
      return std::unexpected(CoreError::metadata("profile column " + std::to_string(index) +
                                                 " has an invalid wide-export label `" + label + "`"));
    // The label goes in by copy, which leaves it intact for the message and the returned list. A
    // condition "A [x]" without detail and a condition "A" with detail "x" both display as "A
    // [x]", so the later of the two is reported with the index stored by the earlier.
    const auto [found, inserted] = registry.try_emplace(label, index);
    if (!inserted) {
      const std::string earlier =
          found->second ? "profile column " + std::to_string(*found->second) : "a fixed identity column";
      return std::unexpected(CoreError::metadata("wide profile label collision: profile column " +
                                                 std::to_string(index) + " and " + earlier + " both display as `" +
                                                 label + "`"));
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

Result<std::string> format_wide_score_cell(const std::optional<double>& score) {
  if (!score) return std::string();
  if (!std::isfinite(*score))
    return std::unexpected(CoreError::undefined_statistic("wide profile export contains a non-finite score"));
  return positional_number_text(*score);
}

Result<void> write_wide_gene_export(const platform::Location& target, const fs::path& output, const core::ProfileSet& set,
                                    const std::vector<std::string>& labels, bool force,
                                    const platform::OpenFolder* recorded_in) {
  // Checked before the output is touched. Only the count is compared, so the caller must pass the
  // labels in column order, or scores would land under the wrong heading.
  if (labels.size() != set.columns.size())
    return std::unexpected(CoreError::internal_invariant("wide gene-export labels do not match profile columns"));
  const auto header = header_of({"gene"}, labels);
  const auto genes = genes_in_order(set);
  return write_wide_file(target, output, force, ExistingTarget::refuse_use_force, ExportFlushFailure::io_at_output, recorded_in,
                         [&](ExportRecordWriter& writer) -> Result<void> {
                           TARVIX_TRY(writer.write(header));
                           WideRecord record(1, labels.size());
                           for (const core::GeneProfile* gene : genes) {
                             record.text(0) = gene->gene;
                             TARVIX_TRY(set_plain_values(record, 1, gene->values));
                             TARVIX_TRY(record.write(writer));
                           }
                           return {};
                         });
}

Result<void> write_wide_position_export(const platform::Location& target, const fs::path& output, const core::ProfileSet& set,
                                        const std::vector<std::string>& labels, bool force,
                                        const platform::OpenFolder* recorded_in) {
  if (labels.size() != set.columns.size())
    return std::unexpected(CoreError::internal_invariant("wide position-export labels do not match profile columns"));
  const auto header = header_of({"gene", "source_plate", "row", "column"}, labels);
  // The gene breaks ties here: two profiles at the same plate, row and column with genes "B" and
  // "A" are written "A" first, whatever the set's order.
  const auto positions = positions_in_order(set, true);
  return write_wide_file(target, output, force, ExistingTarget::refuse_use_force, ExportFlushFailure::io_at_output, recorded_in,
                         [&](ExportRecordWriter& writer) -> Result<void> {
                           TARVIX_TRY(writer.write(header));
                           WideRecord record(4, labels.size());
                           for (const core::PositionProfile* position : positions) {
                             record.text(0) = position->gene;
                             record.text(1) = position->source_plate;
                             record.text(2) = std::to_string(position->row);
                             record.text(3) = std::to_string(position->column);
                             TARVIX_TRY(set_plain_values(record, 4, position->values));
                             TARVIX_TRY(record.write(writer));
                           }
                           return {};
                         });
}

Result<void> write_quorvane_wide_profiles(const platform::Location& target, const fs::path& output, bool force, bool positions,
                                          const std::vector<std::pair<std::size_t, std::string_view>>& columns,
                                          const core::ProfileSet& set, const platform::OpenFolder* recorded_in) {
  std::vector<std::string_view> header{positions ? "Gene" : ""};
  for (const auto& column : columns) header.push_back(column.second);
  const auto records = [&](ExportRecordWriter& writer) -> Result<void> {
    TARVIX_TRY(writer.write(header));
    WideRecord record(1, columns.size());
    const auto write_profile = [&](const std::string& gene, const std::vector<std::optional<double>>& values) {
      record.text(0) = gene;
      set_quorvane_values(record, columns, values);
      return record.write(writer);
    };
    if (positions) {
      // Without the gene tie-break, profiles sharing a place keep the order they have in the set.
      for (const core::PositionProfile* position : positions_in_order(set, false))
        TARVIX_TRY(write_profile(position->gene, position->values));
    } else {
      for (const core::GeneProfile* gene : genes_in_order(set)) TARVIX_TRY(write_profile(gene->gene, gene->values));
    }
    return {};
  };
  return write_wide_file(target, output, force, ExistingTarget::refuse, ExportFlushFailure::serialization, recorded_in,
                         records);
}

Result<void> export_profiles(const platform::OpenFolder& root, core::Branch branch, bool positions, bool quorvane,
                             const fs::path& output, bool force) {
  // `lock` and `held` are named locals so that they live until the write has returned; `held`,
  // declared later, is destroyed first, while `lock` still exists.
  const ExportReadLock lock = TARVIX_TRY(acquire_export_read_lock(root));
  const ExportDestination target = TARVIX_TRY(enter_export_destination(root, output));
  const platform::Location source =
      TARVIX_TRY(check_export_source_ready(root, ArtifactId(ArtifactKind::ProfileCache, branch)));
  // A gene table needs only the gene rows, a small part of a large screen's cache.
  const core::ProfileSet set =
      TARVIX_TRY(positions ? core::read_profile_cache(source) : core::read_profile_cache_genes(source));
  // Taken only after the cache has been read, so an unreadable source returns before the target is
  // held.
  const HeldExportTarget held = TARVIX_TRY(hold_export_target(root, target));
  if (!quorvane) {
    const std::vector<std::string> labels = TARVIX_TRY(build_wide_export_labels(set));
    return positions ? write_wide_position_export(held.place, output, set, labels, force, &root)
                     : write_wide_gene_export(held.place, output, set, labels, force, &root);
  }
  // This vector owns the texts that `columns` and the header view, so it must outlive the write.
  const std::vector<std::string> labels = TARVIX_TRY(legacy_treatment_labels(set));
  std::vector<std::pair<std::size_t, std::string_view>> columns;
  columns.reserve(labels.size());
  // Each label keeps its column index through the sort: labels "B", "A" become (0, "B"), (1, "A")
  // and sort to (1, "A"), (0, "B"), so the first score cell reads values[1].
  for (std::size_t index = 0; index < labels.size(); ++index) columns.emplace_back(index, labels[index]);
  std::stable_sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return write_quorvane_wide_profiles(held.place, output, force, positions, columns, set, &root);
}

}  // namespace tarvix::project
