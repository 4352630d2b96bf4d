// Sample decisions, plans and keys for the curation tests: a decision that passes validation, a plan
// bound to it, and the lineage that matches both.
// Thread-safety: stateless functions returning fresh values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/curation/curation_records.hpp"

namespace tarvix::testing {

// The parameters run batch, source, replicate, while the key is filled source, batch, replicate,
// so the body swaps two of them. They are plain strings here, and a call with them in the wrong
// order still compiles.
inline core::PlateKey key_of(std::string condition, std::optional<std::string> detail = std::nullopt,
                             std::string batch = "b1", std::string source = "p1", std::string replicate = "r1") {
  return core::PlateKey{{std::move(condition)}, std::move(detail), {std::move(source)}, {std::move(batch)},
                        {std::move(replicate)}};
}

inline core::ConditionBatchKey condition_of(std::string condition, std::optional<std::string> detail = std::nullopt,
                                            std::string batch = "b1") {
  return core::ConditionBatchKey{{std::move(condition)}, std::move(detail), {std::move(batch)}};
}

inline core::ThresholdDecision decision_with(std::vector<core::ThresholdCriterion> criteria) {
  core::ThresholdDecision decision;
  // The mode has to be chosen before criteria is moved from, since its emptiness afterwards says
  // nothing about the input. An empty list gives approve_all, one criterion or more gives
  // thresholds.
  decision.mode = criteria.empty() ? core::ThresholdDecisionMode::approve_all : core::ThresholdDecisionMode::thresholds;
  decision.criteria = std::move(criteria);
  decision.profile = core::AnalysisProfile::scientific_v1;
  decision.source_imported_hash = "imp";
  decision.source_normalized_hash = "norm";
  decision.source_qc_hash = "qc";
  decision.created_unix_seconds = 1700000000;
  return decision;
}

// Copies profile, source hashes and time so that plan and decision agree. The decision hash is the
// caller's text, "dec" by default, and is not computed from the decision.
inline core::ExclusionPlan plan_for(const core::ThresholdDecision& decision, std::string decision_hash = "dec") {
  core::ExclusionPlan plan;
  plan.profile = decision.profile;
  plan.source_imported_hash = decision.source_imported_hash;
  plan.source_normalized_hash = decision.source_normalized_hash;
  plan.source_qc_hash = decision.source_qc_hash;
  plan.threshold_decision_hash = std::move(decision_hash);
  plan.created_unix_seconds = decision.created_unix_seconds;
  return plan;
}

inline core::ExclusionPlanLineage lineage_for(const core::ExclusionPlan& plan) {
  // The values are positional, so their order has to follow the members of ExclusionPlanLineage.
  return {plan.source_imported_hash, plan.source_normalized_hash, plan.source_qc_hash, plan.threshold_decision_hash,
          plan.profile};
}

}  // namespace tarvix::testing
