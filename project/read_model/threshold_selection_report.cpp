/*
 * Measures how much the selected thresholds cut away, in two separate ways. The report takes each
 * selected metric, gathers its present values from the QC result, counts those that fail and emits
 * one line through the operation. The plate count instead starts from a finished exclusion plan
 * and matches its keys against the dataset's plates. The first looks at one metric at a time, so
 * its figures can overlap; the second counts a plate once however many exclusions hit it.
 */
#include "project/read_model/threshold_selection_report.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/number_text.hpp"

namespace tarvix::project {
namespace {

using core::QcMetric;

// The metric's present values in the QC run and what the message calls the things they belong to.
struct Population {
  std::vector<double> values;
  // Points at a string literal, so it needs no owner.
  const char* entities;
};

// An absent value is left out of both the excluded count and the total, so it never dilutes the
// percentage.
void keep_present(std::vector<double>& values, const std::optional<double>& value) {
  if (value) values.push_back(*value);
}

// Each component's value() is tested as a pointer first; when it is null the list stays empty and
// the line reads 0 of 0. The entity wording is set before that test, so it is right even then.
Population population_of(QcMetric metric, const core::QcComponentsResult& qc) {
  Population population{{}, "plates"};
  switch (metric) {
    case QcMetric::percent_normal:
      if (const auto* z = qc.z_normality.value())
        for (const core::PlateZSummary& plate : z->plates) keep_present(population.values, plate.percent_normal);
      break;
    case QcMetric::percent_outliers:
      // A plate without an assessment is skipped like one whose assessment is incomplete, and the
      // wording tells the reader that the total is narrowed.
      population.entities = "plates with sufficient Z-QC coverage";
      if (const auto* z = qc.z_normality.value())
        for (const core::PlateZSummary& plate : z->plates)
          if (plate.assessment && !plate.assessment->qc_incomplete)
            keep_present(population.values, plate.assessment->percent_outliers);
      break;
    // One value per replicate summary, reported under the default wording, plates.
    case QcMetric::mean_p:
      if (const auto* plate_qc = qc.plate_mann_whitney.value())
        for (const core::ReplicateQcSummary& replicate : plate_qc->replicates)
          keep_present(population.values, replicate.mean_p);
      break;
    case QcMetric::mean_p_variance:
      population.entities = "conditions";
      if (const auto* rows = qc.condition_mw_variance.value())
        for (const core::ConditionMwVarianceSummary& row : *rows) keep_present(population.values, row.mean_p_variance);
      break;
    case QcMetric::direct_variance:
      population.entities = "conditions";
      if (const auto* rows = qc.direct_variance.value())
        for (const core::DirectVarianceSummary& row : *rows) keep_present(population.values, row.direct_variance);
      break;
  }
  return population;
}

// For percent_normal at 72.5 with the values 60, 70 and 72.5, two lie below the minimum and the
// third equals it, so the line says "excludes 2 of 3 plates (66.67%)".
std::string selection_loss_line(QcMetric metric, double threshold, const Population& population) {
  const core::ThresholdOperator op = core::qc_metric_operator(metric);
  std::uint64_t excluded = 0;
  for (const double value : population.values)
    if (core::value_fails_threshold(value, op, threshold)) ++excluded;
  const std::uint64_t total = population.values.size();
  return "selected " + std::string(threshold_values_key(metric)) + "=" + positional_number_text(threshold) +
         ": excludes " + std::to_string(excluded) + " of " + std::to_string(total) + " " + population.entities +
         " (" + share_percent_text(excluded, total) + "%); equality passes";
}

}  // namespace

std::string share_percent_text(std::uint64_t part, std::uint64_t whole) {
  // Converting before multiplying avoids both integer division and overflow of part times 100.
  const double percent = whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
  return fixed_decimal_text(percent, 2);
}

Result<void> report_threshold_selection_losses(const ThresholdValues& values, const core::QcComponentsResult& qc,
                                               StageOperation& operation) {
  for (const QcMetric metric : core::all_qc_metrics) {
    const auto threshold = threshold_value_of(values, metric);
    // An unset metric emits nothing, and its values are not gathered.
    if (!threshold) continue;
    TARVIX_TRY(operation.emit_operation_info_message(selection_loss_line(metric, *threshold, population_of(metric, qc))));
  }
  return {};
}

std::uint64_t count_matching_rows(std::span<const core::Plate> plates, const std::set<core::PlateKey>& plate_keys,
                                  const std::set<core::ConditionBatchKey>& condition_keys) {
  std::uint64_t matching = 0;
  for (const core::Plate& plate : plates) {
    // One test with "or" per plate, so a plate matching both sets adds one, not two.
    if (plate_keys.contains(plate.key) || condition_keys.contains(core::condition_batch_key_of(plate.key))) ++matching;
  }
  return matching;
}

std::uint64_t count_excluded_physical_plates(std::span<const core::Plate> plates, const core::ExclusionPlan& plan) {
  // Sets absorb repeated keys and keep the lookup per plate cheap.
  std::set<core::PlateKey> excluded_plates;
  for (const core::PlateExclusion& exclusion : plan.plates) excluded_plates.insert(exclusion.plate);
  std::set<core::ConditionBatchKey> excluded_conditions;
  for (const core::ConditionExclusion& exclusion : plan.conditions) excluded_conditions.insert(exclusion.key);
  return count_matching_rows(plates, excluded_plates, excluded_conditions);
}

}  // namespace tarvix::project
