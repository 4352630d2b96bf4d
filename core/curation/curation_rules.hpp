// The rules of curation: whether a threshold decision is well formed, the exclusion plan a decision
// yields on one QC run, and whether a plan may be applied to an imported dataset. Every check runs in
// a fixed order and the first failure is returned; nothing is collected and no input is changed.
// Thread-safety: pure functions on the calling thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/curation/curation_records.hpp"
#include "core/domain/dataset.hpp"
#include "core/qc/components.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// Whether the QC component that produces the metric is switched on.
bool qc_metric_component_enabled(const QcComponentConfig& components, QcMetric metric);

// Version, complete lineage, mode against criteria, then each criterion (repetition, finiteness,
// domain, operator). Fails with InvalidConfiguration.
Result<void> validate_threshold_decision(const ThresholdDecision& decision);

using PlateExclusionMap = std::map<PlateKey, std::vector<ExclusionReason>>;
using ConditionExclusionMap = std::map<ConditionBatchKey, std::vector<ExclusionReason>>;

// Append a reason to the key's entry when the value is present and fails the criterion.
void record_plate_threshold_exclusion(PlateExclusionMap& exclusions, PlateKey plate, std::optional<double> value,
                                      const ThresholdCriterion& criterion);
void record_condition_threshold_exclusion(ConditionExclusionMap& exclusions, ConditionBatchKey key,
                                          std::optional<double> value, const ThresholdCriterion& criterion);

// The plates and conditions the decision's criteria exclude in the QC run, and the plates whose
// Z-score coverage was incomplete. `threshold_decision_hash` names the decision artifact; the plan
// keeps it unchanged. Fails with InvalidConfiguration.
Result<ExclusionPlan> derive_exclusion_plan(const ThresholdDecision& decision, const QcComponentsResult& qc,
                                            std::string threshold_decision_hash);

// The reasons of one exclusion: not empty, no metric twice, finite, the metric's direction, strictly
// failing. Fails with InvalidConfiguration.
Result<void> validate_exclusion_reasons(const std::vector<ExclusionReason>& reasons);

// The decision, then the plan's identity and lineage (InvalidConfiguration), its plates and conditions
// against the dataset (Metadata for missing or repeated ones), then that every reason is one the
// decision authorizes.
Result<void> validate_exclusion_plan(const ExclusionPlan& plan, const ImportedDataset& source,
                                     const ThresholdDecision& decision, const ExclusionPlanLineage& lineage);

}  // namespace tarvix::core
