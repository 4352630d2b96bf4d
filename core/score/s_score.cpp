/*
 * Scores a dataset by sorting its plates into two ordered maps, one by source plate and one by
 * score group, then running two parallel steps over them. The first step makes the controls of the
 * source plates, the second scores the groups against them, finding the controls through the index
 * stored with the source. The maps' order fixes where a group's records and warnings go, so the
 * result does not depend on which worker finishes first. Keys and plate lists are views and
 * pointers into the dataset, which must stay unchanged until the run returns. The entry points
 * share one routine and differ in context, reused storage and sink.
 */
#include "core/score/s_score.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "core/analysis/numeric.hpp"
#include "core/analysis/parallel_step.hpp"
#include "core/score/record_storage.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

std::strong_ordering compare_optional_text(const std::optional<std::string_view>& a,
                                           const std::optional<std::string_view>& b) {
  // Past this line both are present or both absent, so testing `a` alone is enough below. An
  // absent text sorts before a present one.
  if (a.has_value() != b.has_value()) return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  return a ? compare_text(*a, *b) : std::strong_ordering::equal;
}

// The view borrows the dataset's string, so the argument must outlive the keys built from it.
std::optional<std::string_view> detail_view(const std::optional<std::string>& detail) {
  if (!detail) return std::nullopt;
  return std::string_view(*detail);
}

struct TextLess {
  bool operator()(std::string_view a, std::string_view b) const { return compare_text(a, b) < 0; }
};

// Two plates fall into one group exactly when no field orders them either way. Batch and replicate
// take no part, so plates that differ just in those are pooled.
struct ScoreGroupKeyLess {
  bool operator()(const ScoreGroupKey& a, const ScoreGroupKey& b) const {
    if (const auto order = compare_text(a.condition, b.condition); order != 0) return order < 0;
    if (const auto order = compare_optional_text(a.detail, b.detail); order != 0) return order < 0;
    return compare_text(a.source_plate, b.source_plate) < 0;
  }
};

// Orders plates of one source plate into batch replicate sets: condition, detail, then batch.
bool batch_set_less(const Plate* a, const Plate* b) {
  // The replicate is left out on purpose of grouping: plates that differ in nothing else compare
  // as equivalent and so form one set.
  if (const auto order = a->key.condition <=> b->key.condition; order != 0) return order < 0;
  if (const auto order = compare_detail(a->key.detail, b->key.detail); order != 0) return order < 0;
  return (a->key.batch <=> b->key.batch) < 0;
}

// The relative error of the dataset: its population standard deviation over its mean, keeping the
// mean's sign.
Result<double> dataset_relative_error(const DatasetData& data) {
  const auto has_value = [](const Plate& plate) {
    return std::any_of(plate.values.begin(), plate.values.end(), [](const auto& value) { return value.has_value(); });
  };
  // Tested first, because without a single value the mean would fall back to zero below and be
  // reported as a zero mean instead.
  if (std::none_of(data.plates.begin(), data.plates.end(), has_value))
    return std::unexpected(CoreError::insufficient_data("cannot score an empty dataset"));
  const MeanAndVariance statistics = mean_and_variance_of_present(plate_value_lists(data.plates), 0);
  // Validation has refused non-finite values, so the mean of a non-empty list is present.
  const double mean = statistics.mean.value_or(0.0);
  // Guards the division, and also catches a mean that is absent.
  if (mean == 0.0)
    return std::unexpected(CoreError::undefined_statistic("dataset mean is zero, so relative error is undefined"));
  if (!statistics.variance)
    return std::unexpected(CoreError::undefined_statistic("dataset standard deviation is not representable"));
  // Values 2 and 4 have mean 3 and population variance 1, giving 1/3; values -2 and -4 give -1/3.
  const double relative_error = std::sqrt(*statistics.variance) / mean;
  // A mean very close to zero can still push the quotient to infinity.
  if (!std::isfinite(relative_error))
    return std::unexpected(CoreError::undefined_statistic("dataset relative error is not representable"));
  return relative_error;
}

struct ScoreSource {
  std::vector<const Plate*> plates;
  // Ties a source to its slot in the vector of controls, which is filled in the same order.
  std::size_t index = 0;  // position in source plate order
};

// References to the plates by source plate and by score group, each list in dataset order.
struct Grouping {
  std::map<std::string_view, ScoreSource, TextLess> sources;
  std::map<ScoreGroupKey, std::vector<const Plate*>, ScoreGroupKeyLess> groups;
};

Grouping group_plates(const DatasetData& data) {
  Grouping grouping;
  for (const Plate& plate : data.plates) {
    const PlateKey& key = plate.key;
    // The stored pointers refer to elements of the dataset's own plate list, so that list must not
    // be resized or moved while the grouping is in use.
    grouping.sources[key.source_plate.text].plates.push_back(&plate);
    grouping.groups[ScoreGroupKey{key.condition.text, detail_view(key.detail), key.source_plate.text}].push_back(&plate);
  }
  std::size_t index = 0;
  // Numbered after the pass over the plates, since a later plate can bring a name that sorts
  // earlier: S2 seen before S1 still ends with S1 at 0 and S2 at 1.
  for (auto& [name, source] : grouping.sources) source.index = index++;
  return grouping;
}

// The median number of plates per score group; it may lie between two sizes (2.5).
Result<double> control_replicate_count(const Grouping& grouping) {
  std::vector<double> sizes;
  sizes.reserve(grouping.groups.size());
  // Counts plates, not values, so a plate with gaps still counts as one.
  for (const auto& [key, plates] : grouping.groups) sizes.push_back(static_cast<double>(plates.size()));
  const auto median = quantile_linear(sizes, 0.5);
  if (!median) return std::unexpected(CoreError::insufficient_data("control replicate count is undefined"));
  return *median;
}

// Record buffers the group jobs borrow in turn when the records are handed on: one group's records per
// job at a time, each buffer reused by later groups.
class RecordBuffers {
 public:
  // The buffer comes back with the records and size of the group that used it last, or empty when
  // none is free; the borrower must resize it and overwrite the contents.
  std::vector<PositionScore> borrow() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::vector<PositionScore> records = std::move(free_.back());
    free_.pop_back();
    return records;
  }
  void give_back(std::vector<PositionScore> records) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(records));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<PositionScore>> free_;
};

}  // namespace

Result<SourceControls> compute_score_source_controls(std::string_view source_plate,
                                                     std::span<const Plate* const> plates,
                                                     const AnalysisContext& context, AnalysisProgress& progress) {
  TARVIX_TRY(check_cancelled(context.cancel));
  if (plates.empty()) fault("a score source without plates");
  const PlateDimensions dimensions = plates.front()->dimensions;
  // Positions are addressed below by one plain index into the plates' value lists, which stays in
  // range and means the same well just when the dimensions agree.
  if (!std::all_of(plates.begin(), plates.end(), [&](const Plate* plate) { return plate->dimensions == dimensions; }))
    return std::unexpected(CoreError::coordinate("score source has inconsistent dimensions"));

  std::vector<const Plate*> by_batch_set(plates.begin(), plates.end());
  // Stable, so plates within a set stay in dataset order and their values are summed in a fixed
  // order, which keeps the floating-point result repeatable.
  std::stable_sort(by_batch_set.begin(), by_batch_set.end(), batch_set_less);
  // Where each batch replicate set ends in that order.
  std::vector<std::size_t> set_ends;
  // A set ends where the next plate sorts strictly after the current one; the extra step at p ==
  // size closes the last set. Plates of sets A, A, B give the ends 2 and 3.
  for (std::size_t p = 1; p <= by_batch_set.size(); ++p)
    if (p == by_batch_set.size() || batch_set_less(by_batch_set[p - 1], by_batch_set[p])) set_ends.push_back(p);

  // The plates' value lists, in dataset order and in batch-set order.
  const auto value_lists = [](std::span<const Plate* const> in) {
    std::vector<const std::optional<double>*> lists;
    lists.reserve(in.size());
    for (const Plate* plate : in) lists.push_back(plate->values.data());
    return lists;
  };
  const std::vector<const std::optional<double>*> in_dataset_order = value_lists(plates);
  const std::vector<const std::optional<double>*> in_set_order = value_lists(by_batch_set);

  const std::size_t positions = dimensions.positions();
  SourceControls result{std::string(source_plate), {}};
  result.controls.reserve(positions);
  std::vector<double> all_values;
  std::vector<double> set_values;
  std::vector<double> set_variances;
  all_values.reserve(plates.size());
  set_values.reserve(plates.size());
  set_variances.reserve(set_ends.size());
  // With sets {1, 3} and {5} at a position, the values' median is 3, the set variances are 1 and
  // 0, and their median is 0.5. A set with one value thus counts with variance 0, while a set with
  // none is left out.
  for (std::size_t i = 0; i < positions; ++i) {
    all_values.clear();
    for (const std::optional<double>* values : in_dataset_order)
      if (const auto& value = values[i]) all_values.push_back(*value);

    set_variances.clear();
    std::size_t set_start = 0;
    for (const std::size_t set_end : set_ends) {
      set_values.clear();
      for (std::size_t p = set_start; p < set_end; ++p)
        if (const auto& value = in_set_order[p][i]) set_values.push_back(*value);
      if (!set_values.empty())
        if (const auto variance = mean_and_variance(set_values, 0)) set_variances.push_back(*variance);
      set_start = set_end;
    }
    // Both lists are scratch, so their medians may reorder them.
    result.controls.push_back(
        PositionControl{quantile_linear_in_place(all_values, 0.5), quantile_linear_in_place(set_variances, 0.5)});
  }
  advance_analysis_progress(progress, 1);
  return result;
}

namespace {

// The run; with `handed_on`, the records go group by group to it instead of into the run.
Result<ScoreRun> score_dataset(const NormalizedDataset& dataset, const SScoreConfig& config,
                               const AnalysisContext& context, std::vector<PositionScore> storage,
                               ScoreGroupSink* handed_on) {
  TARVIX_TRY(check_cancelled(context.cancel));
  // Comes before any statistic, because the relative error relies on the values being finite.
  TARVIX_TRY(validate_dataset_with_progress(dataset.data, context));
  TARVIX_TRY(check_s_score_settings(config));

  const Grouping grouping = group_plates(dataset.data);
  // Kept unopened until the relative error has been taken, so that when both fail the relative
  // error's failure is the one returned.
  const Result<double> n_cont_result = control_replicate_count(grouping);
  // Each group's records go straight to their place in the run, which is sized once.
  std::vector<std::pair<const ScoreGroupKey*, const std::vector<const Plate*>*>> groups;
  std::vector<std::size_t> offsets;
  groups.reserve(grouping.groups.size());
  offsets.reserve(grouping.groups.size() + 1);
  // Running totals: group `item` owns the records from offsets[item] up to offsets[item + 1]. Two
  // groups of 96 positions give 0, 96, 192, and the last entry is the size of the whole run.
  offsets.push_back(0);
  for (const auto& [key, plates] : grouping.groups) {
    // Pointers into the map stay valid because the grouping is const and its entries do not move.
    groups.emplace_back(&key, &plates);
    offsets.push_back(offsets.back() + plates.front()->dimensions.positions());
  }
  // The relative error ends in two compensated sums over every value in order, one thread's work: it
  // is taken while the records are sized when they are kept (a hundred megabytes on a large screen,
  // whose pages the jobs then overwrite). Neither sends events, and the errors keep their order.
  ScoreRun run;
  std::optional<Result<double>> relative_error_result;
  // Job 1 has nothing to do when a sink takes the records or the replicate count has failed;
  // `run.scores` then stays empty.
  platform::WorkerPool::shared_default().for_each_index(2, [&](std::size_t job) {
    if (job == 0) {
      relative_error_result.emplace(dataset_relative_error(dataset.data));
    } else if (n_cont_result && handed_on == nullptr) {
      run.scores = std::move(storage);
      resize_records(run.scores, offsets.back());
    }
  });
  const double relative_error = TARVIX_TRY(std::move(*relative_error_result));
  const double n_cont = TARVIX_TRY(n_cont_result);

  std::vector<std::pair<std::string_view, const ScoreSource*>> sources;
  sources.reserve(grouping.sources.size());
  // Walks the map in the order in which the indices were given, so the controls of a source land
  // at its `index`.
  for (const auto& [name, source] : grouping.sources) sources.emplace_back(name, &source);
  const auto controls = TARVIX_TRY(run_parallel_step<SourceControls>(
      context, AnalysisStep::score_controls, sources.size(), [&](std::size_t item, AnalysisProgress& progress) {
        return compute_score_source_controls(sources[item].first, sources[item].second->plates, context, progress);
      }));

  if (config.profile == AnalysisProfile::quorvane_compatible_v1)
    run.diagnostics.push_back(new_warning_diagnostic(DiagnosticCode::COMPATIBILITY_ORACLE_REQUIRED,
                                                     "historical S-score conventions require oracle validation"));

  // Taken after the vector has its final size; resizing it while the jobs write would leave the
  // span dangling.
  const std::span<PositionScore> records(run.scores);
  RecordBuffers buffers;
  // Must precede the parallel step, whose workers may call `take_group` as soon as it starts.
  if (handed_on != nullptr) handed_on->expect_groups(groups.size());
  auto outcomes = TARVIX_TRY(run_parallel_step<ScoreGroupOutcome>(
      context, AnalysisStep::score_groups, groups.size(), [&](std::size_t item, AnalysisProgress& progress) {
        const ScoreGroupKey& key = *groups[item].first;
        // The lookup cannot miss, since each plate was entered under its source and its group
        // together.
        const SourceControls& source = controls[grouping.sources.find(key.source_plate)->second.index];
        const std::size_t count = offsets[item + 1] - offsets[item];
        if (handed_on == nullptr) {
          // The slices of different groups do not overlap, so the jobs write into one vector
          // without a lock.
          return compute_score_group_scores_into(key, *groups[item].second, source.controls, n_cont, relative_error,
                                                 config, context, progress, records.subspan(offsets[item], count));
        }
        std::vector<PositionScore> group_records = buffers.borrow();
        // Fits a buffer left by another group: one of 384 records is cut to 96 for a smaller
        // plate, and a new one is grown.
        group_records.resize(count);
        auto outcome = compute_score_group_scores_into(key, *groups[item].second, source.controls, n_cont,
                                                       relative_error, config, context, progress, group_records);
        // The sink sees just the groups that were scored, and must be done with the records before
        // the buffer goes back for another job to overwrite.
        if (outcome) handed_on->take_group(item, group_records);
        buffers.give_back(std::move(group_records));
        return outcome;
      }));

  // Gathered after the workers are done and in key order, so the warnings' order is the same from
  // run to run.
  for (std::size_t item = 0; item < outcomes.size(); ++item) {
    ScoreGroupOutcome& outcome = outcomes[item];
    std::move(outcome.diagnostics.begin(), outcome.diagnostics.end(), std::back_inserter(run.diagnostics));
    if (!outcome.iqr_zero) continue;
    // The group's warning is the sentence its unscored positions show as their reason.
    const ScoreGroupKey& key = *groups[item].first;
    // The index is read before the warning is appended, so it is that warning's own place: after
    // the profile's warning and two from positions it is 3. The name is copied into strings
    // because the run may outlive the dataset the key views.
    run.iqr_zero_warnings.push_back(IqrZeroWarning{
        run.diagnostics.size(),
        ScoreGroupName{std::string(key.condition), key.detail ? std::optional<std::string>(*key.detail) : std::nullopt,
                       std::string(key.source_plate)}});
    run.diagnostics.push_back(new_warning_diagnostic(DiagnosticCode::SCORE_IQR_ZERO,
                                                     score_missing_reason_text(ScoreMissingReason::undefined_iqr)));
  }
  run.config = config;
  return run;
}

}  // namespace

Result<ScoreRun> compute_s_scores(const NormalizedDataset& dataset, const SScoreConfig& config,
                                  const AnalysisContext& context, std::vector<PositionScore> storage) {
  // The null sink makes the run keep its records, in `storage` where its capacity suffices.
  return score_dataset(dataset, config, context, std::move(storage), nullptr);
}

Result<ScoreRun> compute_s_scores_with_fresh_cancellation(const NormalizedDataset& dataset,
                                                          const SScoreConfig& config) {
  return compute_s_scores(dataset, config, AnalysisContext{});
}

Result<ScoreRun> compute_s_scores_handing_on(const NormalizedDataset& dataset, const SScoreConfig& config,
                                             ScoreGroupSink& groups) {
  // No storage is passed, since with a sink the run's record vector is never filled.
  return score_dataset(dataset, config, AnalysisContext{}, {}, &groups);
}

}  // namespace tarvix::core
