// The rows of the project record files: the keys of each row type in order, the form of each value
// and which keys a row leaves out. Both forms of a record file take the same keys: the objects of a
// ".json" array and the maps of a ".tarvixt" native table (whose columns are its first row's keys).
// Readers find values by key, so the names and enumeration texts written here are fixed.
// Thread-safety: stateless functions over values the caller owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/curation/curation_records.hpp"
#include "core/domain/branch.hpp"
#include "core/domain/qc_metric.hpp"
#include "core/gene_map/cluster_table.hpp"
#include "core/gene_map/gene_map.hpp"
#include "core/ingest/manifest.hpp"
#include "core/native/native_table.hpp"
#include "core/qc_records/plate_qc_table.hpp"

namespace tarvix::project {

// A discovered file that the prepare step could not turn into a plate.
struct UnmatchedFile {
  std::filesystem::path path;
  std::string reason;  // as the prepare step words it

  friend bool operator==(const UnmatchedFile&, const UnmatchedFile&) = default;
};

// One candidate threshold of a QC metric, with how many of the metric's values lie beyond it.
struct ThresholdSuggestion {
  core::QcMetric metric = core::QcMetric::percent_normal;
  double fraction = 0.0;
  double suggested_threshold = 0.0;
  // less_than for percent_normal and mean_p, greater_than for the other metrics.
  core::ThresholdOperator direction = core::ThresholdOperator::less_than;
  std::uint64_t affected_count = 0;  // values strictly beyond the threshold in the direction
  double affected_percent = 0.0;     // affected_count * 100 / values, 0 without values

  friend bool operator==(const ThresholdSuggestion&, const ThresholdSuggestion&) = default;
};

// One branch's line of the cross-branch comparison summary.
struct ComparisonSummaryRecord {
  core::Branch branch = core::Branch::original;
  double auc = 0.0;
  std::uint64_t positive_count = 0;
  std::uint64_t negative_count = 0;
  std::uint64_t seed = 0;
  std::optional<double> delta_auc;  // absent for the original branch; curated auc minus original auc

  friend bool operator==(const ComparisonSummaryRecord&, const ComparisonSummaryRecord&) = default;
};

// Each row's keys in order. Paths are written as text; one that is not valid UTF-8 fails the write
// ("path contains invalid UTF-8 characters"). Absent optional values are null, the key always kept.
// path, reason
void write_record_fields(core::TableFieldSink& sink, const UnmatchedFile& row);
// path, condition, detail, source_plate, batch, replicate
void write_record_fields(core::TableFieldSink& sink, const core::ManifestRecord& row);
// source_plate, row, column, gene, kind ("gene", "control" or "empty")
void write_record_fields(core::TableFieldSink& sink, const core::GeneMapEntry& row);
// gene, cluster
void write_record_fields(core::TableFieldSink& sink, const core::ClusterAssignment& row);
// condition, detail, source_plate, batch, replicate, expected, missing, smaller, bigger, normal (only
// without assessment), percent_normal (only when known), then the ten assessment keys (only with one)
void write_record_fields(core::TableFieldSink& sink, const core::PlateQcTableRow& row);
// metric, fraction, suggested_threshold, direction, affected_count, affected_percent
void write_record_fields(core::TableFieldSink& sink, const ThresholdSuggestion& row);
// branch, auc, positive_count, negative_count, seed, delta_auc
void write_record_fields(core::TableFieldSink& sink, const ComparisonSummaryRecord& row);

}  // namespace tarvix::project
