/*
 * Shows how much data candidate thresholds would fail, from the QC tables and threshold
 * suggestions of one branch. The QC summary is read first because it decides which tables may be
 * read at all. Plate and replicate values are gathered by treatment and turned into distributions
 * of failed percentages, while condition and direct variances are counted as plain lists. The
 * configuration decides whether plates are judged by normal or by outlier percentage, and with
 * that where their thresholds come from.
 */
#include "project/read_model/threshold_loss_view.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <optional>

#include "core/qc_records/qc_result_file.hpp"
#include "core/tables/loss_rows.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/view_records.hpp"

namespace tarvix::project {
namespace {

using core::QcMetric;

// How many suggested thresholds of one metric a series shows.
constexpr std::size_t kMaxCandidateThresholds = 6;
// The percent-normal thresholds are fixed rather than suggested: a plate's percentage of normal
// positions is read against round cut-offs.
constexpr std::array<double, 6> kPercentNormalThresholds = {20.0, 30.0, 40.0, 50.0, 60.0, 80.0};

bool is_finite(const std::optional<double>& value) { return value && std::isfinite(*value); }

// Outlier percentages replace normal percentages when unassessed or uninformative Z values are in
// play; either option, when not set, follows whether the Z QC runs under scientific_v2.
QcMetric plate_metric_of(const core::ZQcConfig& z_qc) {
  const bool by_profile = z_qc.profile == core::AnalysisProfile::scientific_v2;
  // An option that is set wins over the profile, and one true result is enough. Under
  // scientific_v2, setting just one option to false still gives outliers through the other; both
  // must be false to get percent_normal.
  const bool outliers = z_qc.report_unassessed_z.value_or(by_profile) || z_qc.require_informative_z.value_or(by_profile);
  return outliers ? QcMetric::percent_outliers : QcMetric::percent_normal;
}

// The map entry is created only together with a finite value, so a treatment without usable values
// forms no group and does not count towards the group totals.
void add_to_group(TreatmentGroups& groups, const std::string& condition, const std::string& source_plate,
                  const std::string& detail, const std::optional<double>& value) {
  if (is_finite(value)) groups[TreatmentGroupKey{condition, source_plate, detail}].push_back(*value);
}

// The first six finite suggested thresholds of `metric`, in table order, duplicates kept.
std::vector<double> suggested_thresholds(const std::vector<core::ThresholdSuggestionRow>& rows, QcMetric metric) {
  std::vector<double> thresholds;
  for (const core::ThresholdSuggestionRow& row : rows) {
    // The limit counts accepted thresholds, so rows of other metrics or with a value that is not
    // finite use up no place.
    if (thresholds.size() == kMaxCandidateThresholds) break;
    if (row.metric == core::qc_metric_name(metric) && std::isfinite(row.suggested_threshold))
      thresholds.push_back(row.suggested_threshold);
  }
  return thresholds;
}

// Adapts readers that fill a vector to the returning style used below; on failure the rows read so
// far are dropped with the local vector.
template <typename Row>
Result<std::vector<Row>> read_rows(Result<void> (*reader)(const platform::Location&, std::vector<Row>&),
                                   const platform::Location& path) {
  std::vector<Row> rows;
  TARVIX_TRY(reader(path, rows));
  return rows;
}

}  // namespace

// Low values fail for the first two criteria and high values for the other three. The comparisons
// are strict, so a value equal to its threshold passes: 30.0 against percent_normal 30.0 does not
// fail.
bool fails_threshold(QcMetric criterion, double value, double threshold) {
  switch (criterion) {
    case QcMetric::percent_normal:
    case QcMetric::mean_p: return value < threshold;
    case QcMetric::percent_outliers:
    case QcMetric::mean_p_variance:
    case QcMetric::direct_variance: return value > threshold;
  }
  return false;
}

// Gives one item per threshold, in the given order, even when there are no groups. At
// percent_normal 30, the groups {20, 40} and {10, 25, 50, 60} fail 1 of 2 and 2 of 4; both are 50
// percent, so the item holds one entry with a group count of 2.
std::vector<PlateThresholdLoss> build_threshold_loss_series(QcMetric criterion, std::span<const double> thresholds,
                                                            const TreatmentGroups& groups) {
  std::vector<PlateThresholdLoss> series;
  for (const double threshold : thresholds) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> tally;  // (failed, total) -> groups
    for (const auto& [key, values] : groups) {
      const auto failed = static_cast<std::uint64_t>(std::count_if(
          values.begin(), values.end(), [&](double value) { return fails_threshold(criterion, value, threshold); }));
      ++tally[{failed, values.size()}];
    }
    std::vector<FailedPercentCount> entries;
    for (const auto& [pair, group_count] : tally) {
      const auto [failed, total] = pair;
      // A group exists only with a value, so the total is never 0; guarded all the same.
      if (total == 0) continue;
      // Multiplying before dividing makes equal shares equal doubles: 1 of 3 and 2 of 6 become 100
      // / 3 and 200 / 6, the same quotient rounded once. The merge below compares exactly and
      // depends on this.
      entries.push_back({static_cast<double>(failed) * 100.0 / static_cast<double>(total), group_count});
    }
    // The tally is ordered by failed count, not by share: 1 of 2 comes before 1 of 4, though 50 is
    // above 25. Merging looks only at the previous entry, so equal shares must first be made
    // neighbours.
    std::stable_sort(entries.begin(), entries.end(), [](const FailedPercentCount& a, const FailedPercentCount& b) {
      return std::strong_order(a.failed_percent, b.failed_percent) < 0;
    });
    // 1 of 2 and 2 of 4 fail the same share: one entry.
    std::vector<FailedPercentCount> merged;
    for (const FailedPercentCount& entry : entries) {
      if (!merged.empty() && std::strong_order(merged.back().failed_percent, entry.failed_percent) == 0)
        merged.back().group_count += entry.group_count;
      else
        merged.push_back(entry);
    }
    series.push_back({criterion, threshold, std::move(merged)});
  }
  return series;
}

// Counts single values, not groups, and always treats a value above the threshold as failed.
// `criterion` is only copied into the points, so it must be a metric that fails upwards, as both
// variances passed below are. Without values each point reads 0 of 0.
std::vector<ThresholdLossPoint> threshold_loss_points(QcMetric criterion, std::span<const double> thresholds,
                                                      std::span<const double> values) {
  std::vector<ThresholdLossPoint> points;
  for (const double threshold : thresholds) {
    const auto failed = static_cast<std::uint64_t>(
        std::count_if(values.begin(), values.end(), [&](double value) { return value > threshold; }));
    points.push_back({criterion, threshold, failed, values.size()});
  }
  return points;
}

// The first record that cannot be located or read ends the build with its error, and no partial
// view is returned.
Result<QcThresholdLossView> build_qc_threshold_loss_view(const platform::OpenFolder& root, const std::string& revision,
                                                         core::Branch branch, const ProjectConfig& config) {
  const auto record = [&](ArtifactKind kind) { return locate_view_record(root, ArtifactId(kind, branch)); };

  // A component the summary reports disabled left no current table: one from an earlier run may
  // still lie on disk, and must not be shown.
  const core::QcComponentsResult summary = TARVIX_TRY(core::read_qc_result_file(TARVIX_TRY(record(ArtifactKind::QcSummary))));
  // The row vectors stay empty when their component was not computed; the later steps then yield
  // empty distributions or zero counts without a special case.
  std::vector<core::PlateLossRow> plates;
  if (summary.z_normality.is_computed())
    plates = TARVIX_TRY(read_rows(core::read_plate_loss_rows, TARVIX_TRY(record(ArtifactKind::QcPlates))));
  std::vector<core::ReplicateLossRow> replicates;
  if (summary.plate_mann_whitney.is_computed())
    replicates = TARVIX_TRY(read_rows(core::read_replicate_loss_rows, TARVIX_TRY(record(ArtifactKind::QcReplicates))));
  std::vector<core::ConditionLossRow> conditions;
  if (summary.condition_mw_variance.is_computed())
    conditions = TARVIX_TRY(core::read_condition_loss_rows(TARVIX_TRY(record(ArtifactKind::QcConditionMwVariance))));
  std::vector<core::DirectVarianceLossRow> directs;
  if (summary.direct_variance.is_computed())
    directs = TARVIX_TRY(core::read_direct_variance_loss_rows(TARVIX_TRY(record(ArtifactKind::QcDirectVariance))));
  // Read whatever the summary says, so the suggestions record is required even when no component
  // was computed.
  const std::vector<core::ThresholdSuggestionRow> suggestions =
      TARVIX_TRY(core::read_threshold_suggestion_rows(TARVIX_TRY(record(ArtifactKind::ThresholdSuggestions))));

  QcThresholdLossView view;
  view.revision = revision;
  view.branch = branch;

  const QcMetric plate_metric = plate_metric_of(config.z_qc);
  TreatmentGroups plate_groups;
  for (const core::PlateLossRow& row : plates) {
    // Incomplete plates are counted under either metric, but only the outlier metric leaves their
    // values out.
    if (row.qc_incomplete) ++view.incomplete_z_plate_count;
    if (plate_metric == QcMetric::percent_outliers) {
      if (!row.qc_incomplete) add_to_group(plate_groups, row.condition, row.source_plate, row.detail, row.percent_outliers);
    } else {
      add_to_group(plate_groups, row.condition, row.source_plate, row.detail, row.percent_normal);
    }
  }
  TreatmentGroups replicate_groups;
  for (const core::ReplicateLossRow& row : replicates)
    add_to_group(replicate_groups, row.condition, row.source_plate, row.detail, row.mean_p);

  // Conditions and direct variances are not grouped by treatment: each row with a finite value
  // counts once.
  std::vector<double> condition_values;
  for (const core::ConditionLossRow& row : conditions)
    if (is_finite(row.mean_p_variance)) condition_values.push_back(*row.mean_p_variance);
  std::vector<double> direct_values;
  for (const core::DirectVarianceLossRow& row : directs)
    if (is_finite(row.direct_variance)) direct_values.push_back(*row.direct_variance);

  // Only the plate percentage has fixed thresholds; the outlier metric uses suggestions and may
  // therefore have none, which leaves its part of the series empty.
  const std::vector<double> plate_thresholds =
      plate_metric == QcMetric::percent_normal
          ? std::vector<double>(kPercentNormalThresholds.begin(), kPercentNormalThresholds.end())
          : suggested_thresholds(suggestions, QcMetric::percent_outliers);
  // plate_series holds the replicate mean_p items first and the plate metric's items after them;
  // the criterion in each item tells them apart.
  view.plate_series =
      build_threshold_loss_series(QcMetric::mean_p, suggested_thresholds(suggestions, QcMetric::mean_p), replicate_groups);
  for (PlateThresholdLoss& item : build_threshold_loss_series(plate_metric, plate_thresholds, plate_groups))
    view.plate_series.push_back(std::move(item));
  view.condition_mw_series = threshold_loss_points(
      QcMetric::mean_p_variance, suggested_thresholds(suggestions, QcMetric::mean_p_variance), condition_values);
  view.direct_variance_series = threshold_loss_points(
      QcMetric::direct_variance, suggested_thresholds(suggestions, QcMetric::direct_variance), direct_values);
  // A treatment can occur in both maps, so a sum would count it twice; with 5 plate groups and 7
  // replicate groups the view reports 7.
  view.plate_group_count = std::max(plate_groups.size(), replicate_groups.size());
  return view;
}

}  // namespace tarvix::project
