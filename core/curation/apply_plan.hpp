// Applies an exclusion plan: checks it against the imported dataset it is meant for, keeps copies of
// the plates it does not exclude, and normalizes them again from their imported values. The result
// is what normalization returns, its dataset marked as curated. No provenance is set, nothing is
// written, the source dataset is never changed.
// Thread-safety: runs on the calling thread (normalization uses the worker pool); the cancel flag may
// be raised from any thread.
#pragma once

#include "core/curation/curation_records.hpp"
#include "core/domain/dataset.hpp"
#include "core/domain/event.hpp"
#include "core/normalize/dataset_normalization.hpp"
#include "core/settings/normalization_settings.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// Reports the step apply_exclusions (one unit per source plate, in batches of 256), then the steps of
// normalization. A plan that excludes every plate fails in normalization (no reference median).
Result<NormalizationRun> apply_exclusion_plan(const ImportedDataset& source, const ExclusionPlan& plan,
                                              const ThresholdDecision& decision, const NormalizationConfig& settings,
                                              const ExclusionPlanLineage& lineage, const AnalysisContext& context);

// The same under a flag nobody raises and without a listener.
Result<NormalizationRun> apply_exclusion_plan_uncancellable(const ImportedDataset& source, const ExclusionPlan& plan,
                                                            const ThresholdDecision& decision,
                                                            const NormalizationConfig& settings,
                                                            const ExclusionPlanLineage& lineage);

}  // namespace tarvix::core
