// The threshold-loss figure of one branch: for the candidate thresholds of each QC metric, how much
// of the branch's data each threshold would exclude, per treatment group (condition, source plate,
// detail) for the plate metrics and as plain counts for the two condition-level variances.
// A QC component that the branch's QC summary reports as disabled contributes no values, and its
// table is never opened: a table an earlier run left behind is not shown as current.
// Thread-safety: runs on the caller's thread, takes no lock and writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/domain/branch.hpp"
#include "core/domain/qc_metric.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"

namespace tarvix::project {

struct FailedPercentCount {
  double failed_percent = 0.0;
  std::uint64_t group_count = 0;
  friend bool operator==(const FailedPercentCount&, const FailedPercentCount&) = default;
};

struct PlateThresholdLoss {
  core::QcMetric criterion = core::QcMetric::percent_normal;
  double threshold = 0.0;
  std::vector<FailedPercentCount> groups;  // strictly ascending by failed_percent
  friend bool operator==(const PlateThresholdLoss&, const PlateThresholdLoss&) = default;
};

struct ThresholdLossPoint {
  core::QcMetric criterion = core::QcMetric::mean_p_variance;
  double threshold = 0.0;
  std::uint64_t failed_count = 0;
  std::uint64_t total_count = 0;
  friend bool operator==(const ThresholdLossPoint&, const ThresholdLossPoint&) = default;
};

struct QcThresholdLossView {
  std::string revision;
  core::Branch branch = core::Branch::original;
  std::uint64_t plate_group_count = 0;
  std::uint64_t incomplete_z_plate_count = 0;
  std::vector<PlateThresholdLoss> plate_series;  // the mean_p items, then the plate metric's
  std::vector<ThresholdLossPoint> condition_mw_series;
  std::vector<ThresholdLossPoint> direct_variance_series;
  friend bool operator==(const QcThresholdLossView&, const QcThresholdLossView&) = default;
};

// condition, source plate, detail
using TreatmentGroupKey = std::tuple<std::string, std::string, std::string>;
// Each group's finite values; a group exists only once it holds a value.
using TreatmentGroups = std::map<TreatmentGroupKey, std::vector<double>>;

// Whether `value` fails `threshold` under `criterion`; a value equal to the threshold never fails.
bool fails_threshold(core::QcMetric criterion, double value, double threshold);

// One item per threshold, in threshold order: the groups tallied by the percentage of their values
// that fail, equal percentages merged.
std::vector<PlateThresholdLoss> build_threshold_loss_series(core::QcMetric criterion, std::span<const double> thresholds,
                                                            const TreatmentGroups& groups);

// One point per threshold, in threshold order: how many of `values` fail it, out of all of them.
std::vector<ThresholdLossPoint> threshold_loss_points(core::QcMetric criterion, std::span<const double> thresholds,
                                                      std::span<const double> values);

// The view of `branch` from its registered QC records (the QC summary, then the plate, replicate,
// condition and direct variance tables of the components it reports computed, then the threshold
// suggestions), with the revision and the project file the caller loaded. The first reader error
// ends it, unchanged.
Result<QcThresholdLossView> build_qc_threshold_loss_view(const platform::OpenFolder& root, const std::string& revision,
                                                         core::Branch branch, const ProjectConfig& config);

}  // namespace tarvix::project
