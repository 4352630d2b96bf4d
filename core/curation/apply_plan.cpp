/*
 * Turns an exclusion plan into a fresh normalization run over the plates that survive it. The plan
 * is validated first, then flattened into two key sets, and one pass over the source copies each
 * plate that neither set matches. The copies are validated as an imported dataset of their own and
 * normalized, and the resulting dataset is validated again as curated. Each step returns its
 * failure at once, so cancellation or a mismatched plan yields no partial run.
 */
#include "core/curation/apply_plan.hpp"

#include <set>

#include "core/curation/curation_rules.hpp"
#include "core/stored_dataset/stored_dataset.hpp"

namespace tarvix::core {
namespace {

struct ExcludedKeys {
  std::set<PlateKey> plates;
  std::set<ConditionBatchKey> conditions;

  // A condition entry matches on condition, detail and batch alone, so one key can remove many
  // plates; a plate named both ways is still dropped just once.
  bool excludes(const PlateKey& key) const {
    return plates.contains(key) || conditions.contains(condition_batch_key_of(key));
  }
};

ExcludedKeys excluded_keys(const ExclusionPlan& plan) {
  ExcludedKeys keys;
  for (const PlateExclusion& exclusion : plan.plates) keys.plates.insert(exclusion.plate);
  for (const ConditionExclusion& exclusion : plan.conditions) keys.conditions.insert(exclusion.key);
  return keys;
}

Result<std::vector<Plate>> keep_plates(const ImportedDataset& source, const ExcludedKeys& excluded,
                                       const AnalysisContext& context) {
  AnalysisProgress progress =
      start_analysis_progress(context, AnalysisStep::apply_exclusions, source.data.plates.size());
  TARVIX_TRY(check_cancelled(context.cancel));
  std::vector<Plate> kept;
  {
    // Leaving this scope, also on cancellation, reports the plates counted since the last batch.
    ProgressBatch batch(progress, kItemBatchSize);
    // Every source plate ticks, kept or not, so the count reaches the total given at the start.
    // With 600 plates and batches of 256, two batches report 512 and the closing scope reports the
    // other 88, so the scope has to end before the step is finished.
    for (const Plate& plate : source.data.plates) {
      TARVIX_TRY(check_cancelled(context.cancel));
      if (!excluded.excludes(plate.key)) kept.push_back(plate);
      tick_progress_batch(batch);
    }
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  return kept;
}

}  // namespace

Result<NormalizationRun> apply_exclusion_plan(const ImportedDataset& source, const ExclusionPlan& plan,
                                              const ThresholdDecision& decision, const NormalizationConfig& settings,
                                              const ExclusionPlanLineage& lineage, const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  TARVIX_TRY(validate_exclusion_plan(plan, source, decision, lineage));
  const ExcludedKeys excluded = excluded_keys(plan);
  TARVIX_TRY(check_cancelled(context.cancel));
  std::vector<Plate> kept = TARVIX_TRY(keep_plates(source, excluded, context));
  ImportedDataset curated = TARVIX_TRY(validate_imported_dataset(source.data.phenotype, std::move(kept)));
  NormalizationRun run = TARVIX_TRY(normalize_dataset(std::move(curated), settings, context));
  // The dataset is moved out, validated under the same settings with the curated origin, and put
  // back; the rest of the run stays as normalization left it.
  run.dataset = TARVIX_TRY(validate_normalized_dataset(std::move(run.dataset.data), settings, NormalizedOrigin::curated));
  return run;
}

Result<NormalizationRun> apply_exclusion_plan_uncancellable(const ImportedDataset& source, const ExclusionPlan& plan,
                                                            const ThresholdDecision& decision,
                                                            const NormalizationConfig& settings,
                                                            const ExclusionPlanLineage& lineage) {
  return apply_exclusion_plan(source, plan, decision, settings, lineage, AnalysisContext{});
}

}  // namespace tarvix::core
