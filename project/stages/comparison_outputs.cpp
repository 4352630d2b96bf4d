/*
 * Turns one branch's profile comparison into three tables and a metadata record. Each table passes
 * through write_rows, which wraps a span of row structs in SpanRows; the table writer then asks
 * for rows by index, and the write_row overload for the row type names the columns. Rows are
 * borrowed from the caller's result, which must stay alive and unchanged until the call returns.
 * Digests are gathered in the order of the table paths, and the first error ends the sequence.
 */
#include "project/stages/comparison_outputs.hpp"

#include <cstdint>

#include "core/domain/domain_json.hpp"
#include "core/native/native_table.hpp"
#include "core/settings/settings_enum.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/metadata_files.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// A branch's one summary row; the combined summary adds delta_auc to the same five.
struct BranchSummaryRow {
  core::Branch branch;
  const core::ProfileRocResult& result;
};

// The cosine goes through the optional writer, so a pair without one keeps its row instead of
// being left out.
void write_row(core::TableFieldSink& sink, const core::ProfilePair& pair) {
  sink.text("first", pair.first);
  sink.text("second", pair.second);
  sink.boolean("same_cluster", pair.same_cluster);
  sink.optional_float("cosine", pair.cosine);
}

// The rates are stored as the comparison computed them, not worked out again from the four counts.
void write_row(core::TableFieldSink& sink, const core::RocPoint& point) {
  sink.floating("threshold", point.threshold);
  sink.unsigned_integer("true_positive", point.true_positive);
  sink.unsigned_integer("false_positive", point.false_positive);
  sink.unsigned_integer("true_negative", point.true_negative);
  sink.unsigned_integer("false_negative", point.false_negative);
  sink.floating("tpr", point.tpr);
  sink.floating("fpr", point.fpr);
}

void write_row(core::TableFieldSink& sink, const BranchSummaryRow& row) {
  sink.text("branch", core::branch_name(row.branch));
  sink.floating("auc", row.result.auc);
  sink.unsigned_integer("positive_count", row.result.positive_count);
  sink.unsigned_integer("negative_count", row.result.negative_count);
  sink.unsigned_integer("seed", row.result.seed);
}

// Overloads of write_row for core row types must be declared above this template:
// argument-dependent lookup searches their own namespace, so it would miss one added below.
template <typename Row>
class SpanRows final : public core::TableRows {
 public:
  explicit SpanRows(std::span<const Row> rows) : rows_(rows) {}
  std::size_t size() const override { return rows_.size(); }
  // The index is not checked; it must be below size().
  void write_fields(std::size_t index, core::TableFieldSink& sink) const override { write_row(sink, rows_[index]); }
  bool indefinite_later_rows() const override { return false; }

 private:
  std::span<const Row> rows_;
};

// The flag is tested again once the table is complete, so a stop raised during the last row
// prevents the next record. The finished table then stays on disk, but its digest is not returned.
template <typename Row>
Result<WrittenOutputDigest> write_rows(const platform::Location& target, std::span<const Row> rows, bool replace,
                                       const core::AnalysisContext& context) {
  std::string digest = TARVIX_TRY(core::write_hashed_table_rows(target, SpanRows<Row>(rows), replace, context));
  WrittenOutputDigest written = note_written_output(target, std::move(digest));
  TARVIX_TRY(core::check_cancelled(context.cancel));
  return written;
}

// Keeps the order given; an empty span becomes an empty array, so the metadata member is still
// present.
platform::JsonArray text_array(std::span<const std::string> texts) {
  platform::JsonArray array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

}  // namespace

Result<WrittenComparisonOutputs> write_comparison_outputs(const platform::OpenFolder& root, core::Branch branch,
                                                         const core::ProfileRocResult& result,
                                                         std::span<const std::string> ignored_extra_genes,
                                                         std::span<const std::string> unassigned_profile_genes,
                                                         const ProjectConfig& config,
                                                         const std::string& cluster_map_hash, bool replace,
                                                         const core::AnalysisContext& context) {
  // The position in this array decides which record goes where: the writes below pick their target
  // by index, so reorder both together.
  const std::array<platform::Location, 4> paths = {
      registered_artifact_path(root, ArtifactId(ArtifactKind::ComparisonPairs, branch)),
      registered_artifact_path(root, ArtifactId(ArtifactKind::ComparisonRoc, branch)),
      registered_artifact_path(root, ArtifactId(ArtifactKind::BranchComparisonSummary, branch)),
      registered_artifact_path(root, ArtifactId(ArtifactKind::BranchComparisonMetadata, branch)),
  };
  // Holds three entries for four paths: digests[i] belongs to paths[i] for 0 to 2, and the
  // metadata at index 3 has none.
  std::vector<WrittenOutputDigest> digests;
  digests.push_back(TARVIX_TRY(write_rows(paths[0], std::span<const core::ProfilePair>(result.pairs), replace, context)));
  digests.push_back(TARVIX_TRY(write_rows(paths[1], std::span<const core::RocPoint>(result.roc), replace, context)));
  // A named array, because the span passed below needs storage that lasts through the write.
  const BranchSummaryRow summary[] = {{branch, result}};
  digests.push_back(TARVIX_TRY(write_rows(paths[2], std::span<const BranchSummaryRow>(summary), replace, context)));

  // The writer orders the members by name.
  const platform::JsonValue metadata(platform::JsonObject{
      {"cluster_map_hash", cluster_map_hash},
      {"comparison_mode", std::string(core::settings_enum_text(config.comparison_mode))},
      {"diagnostics", TARVIX_TRY(core::diagnostics_to_json_value(result.diagnostics))},
      {"effective_configuration", core::comparison_config_to_json_value(config.comparison)},
      {"ignored_extra_genes", text_array(ignored_extra_genes)},
      {"unassigned_profile_genes", text_array(unassigned_profile_genes)},
  });
  // A diagnostics list that cannot be converted returns before this write, with the three tables
  // already in place.
  TARVIX_TRY(write_stage_metadata_json(paths[3], replace, metadata));
  return WrittenComparisonOutputs{paths, std::move(digests)};
}

}  // namespace tarvix::project
