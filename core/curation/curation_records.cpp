/*
 * Holds the fixed rules by which QC values are judged: each metric's message name, comparison
 * direction and threshold domain, the strict value test, and the step from a plate to its
 * condition key.
 */
#include "core/curation/curation_records.hpp"

namespace tarvix::core {

std::string_view debug_qc_metric(QcMetric metric) {
  switch (metric) {
    case QcMetric::percent_normal: return "PercentNormal";
    case QcMetric::percent_outliers: return "PercentOutliers";
    case QcMetric::mean_p: return "MeanP";
    case QcMetric::mean_p_variance: return "MeanPVariance";
    case QcMetric::direct_variance: return "DirectVariance";
  }
  return {};
}

// Low values count against percent_normal and mean_p, high ones against the rest: a percent_normal
// threshold of 80 excludes 79.9 but keeps 80.
ThresholdOperator qc_metric_operator(QcMetric metric) {
  return metric == QcMetric::percent_normal || metric == QcMetric::mean_p ? ThresholdOperator::less_than
                                                                          : ThresholdOperator::greater_than;
}

// NaN is refused for each metric because its comparisons are false, but positive infinity passes
// for the two variances, so finiteness is a separate check.
bool threshold_in_domain(QcMetric metric, double threshold) {
  switch (metric) {
    case QcMetric::percent_normal:
    case QcMetric::percent_outliers: return threshold >= 0.0 && threshold <= 100.0;
    case QcMetric::mean_p: return threshold >= 0.0 && threshold <= 1.0;
    case QcMetric::mean_p_variance:
    case QcMetric::direct_variance: return threshold >= 0.0;
  }
  return false;
}

bool value_fails_threshold(double value, ThresholdOperator op, double threshold) {
  // Every comparison with NaN is false, so NaN never fails.
  return op == ThresholdOperator::less_than ? value < threshold : value > threshold;
}

ConditionBatchKey condition_batch_key_of(const PlateKey& key) { return {key.condition, key.detail, key.batch}; }

}  // namespace tarvix::core
