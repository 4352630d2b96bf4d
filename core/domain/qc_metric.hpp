// The QC metrics a threshold can apply to, in their fixed rank order, with the snake_case names
// that files use for them.
// Thread-safety: constants and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvix::core {

// The underlying values are the ranks: metrics sort and index by them.
enum class QcMetric : std::uint8_t {
  percent_normal = 0,
  percent_outliers = 1,
  mean_p = 2,
  mean_p_variance = 3,
  direct_variance = 4,
};

inline constexpr std::array<QcMetric, 5> all_qc_metrics = {
    QcMetric::percent_normal, QcMetric::percent_outliers, QcMetric::mean_p,
    QcMetric::mean_p_variance, QcMetric::direct_variance,
};

// The name a file writes for the metric, e.g. "mean_p_variance".
constexpr std::string_view qc_metric_name(QcMetric metric) {
  switch (metric) {
    case QcMetric::percent_normal: return "percent_normal";
    case QcMetric::percent_outliers: return "percent_outliers";
    case QcMetric::mean_p: return "mean_p";
    case QcMetric::mean_p_variance: return "mean_p_variance";
    case QcMetric::direct_variance: return "direct_variance";
  }
  return {};
}

// The metric whose file name is exactly `name` (case-sensitive), or absent.
constexpr std::optional<QcMetric> find_qc_metric(std::string_view name) {
  for (const QcMetric metric : all_qc_metrics) {
    if (qc_metric_name(metric) == name) return metric;
  }
  return std::nullopt;
}

}  // namespace tarvix::core
