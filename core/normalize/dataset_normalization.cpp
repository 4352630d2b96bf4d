#include "core/normalize/dataset_normalization.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <optional>
#include <utility>

#include "core/normalize/zero_policy.hpp"
#include "core/analysis/numeric.hpp"
#include "platform/paths.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

// Each plate on a worker of its own: a screen holds millions of positions.
void mask_reclassified_zeros(std::vector<Plate>& plates, const ZeroPolicyOutcome& outcome) {
  platform::WorkerPool::shared_default().for_each_index(plates.size(), [&](std::size_t p) {
    const std::vector<bool>& mask = outcome.masks[p];
    for (std::size_t i = 0; i < mask.size(); ++i)
      if (mask[i]) plates[p].values[i].reset();
  });
}

struct PreparedPlates {
  double reference_median = 0.0;
  // The masks the plate jobs still apply: none when the zeros were removed before the median.
  ZeroPolicyOutcome zero_policy;
  bool masks_pending = false;
};

// The reference median is taken after the zero policy under the scientific profiles and before it
// under the compatible profile, where the reclassified zeros still count for the plate statistics.
Result<PreparedPlates> prepare_plates(std::vector<Plate>& plates, const NormalizationConfig& settings) {
  PreparedPlates prepared;
  std::optional<double> median;
  if (resolve_normalization_conventions(settings).zero_policy_first) {
    prepared.zero_policy = apply_zero_policy(plates, settings.zero_policy);
    mask_reclassified_zeros(plates, prepared.zero_policy);
    median = quantile_linear_of_present(plate_value_lists(plates), 0.5);
    if (!median)
      return std::unexpected(
          CoreError::undefined_statistic("dataset reference median is undefined after zero policy"));
  } else {
    median = quantile_linear_of_present(plate_value_lists(plates), 0.5);
    if (!median) return std::unexpected(CoreError::undefined_statistic("dataset reference median is undefined"));
    prepared.zero_policy = apply_zero_policy(plates, settings.zero_policy);
    prepared.masks_pending = true;
  }
  if (!std::isfinite(*median)) return std::unexpected(CoreError::undefined_statistic("dataset median is non-finite"));
  prepared.reference_median = *median;
  return prepared;
}

struct GatheredPlates {
  std::vector<PlateNormalizationReport> reports;
  std::vector<Diagnostic> diagnostics;
};

// Every plate is attempted, also after another failed, so the error returned is the first in dataset
// order whichever job finished first.
Result<GatheredPlates> normalize_plates(std::vector<Plate>& plates, PreparedPlates& prepared,
                                        const NormalizationConfig& settings, const AnalysisContext& context,
                                        std::optional<PlateKey>* failing_plate) {
  AnalysisProgress progress = start_analysis_progress(context, AnalysisStep::normalise_plates, plates.size());
  static const std::vector<bool> no_mask;
  auto outcomes = platform::WorkerPool::shared_default().map<Result<PlateNormalizationOutcome>>(
      plates.size(), [&](std::size_t i) {
        const std::vector<bool>& mask = prepared.masks_pending ? prepared.zero_policy.masks[i] : no_mask;
        return normalize_plate_job(plates[i], mask, prepared.reference_median, settings, context.cancel, progress);
      });
  // A plate that stopped because the flag was raised must not pass its own error off as the cause.
  TARVIX_TRY(check_cancelled(context.cancel));

  GatheredPlates gathered;
  gathered.reports.reserve(plates.size());
  gathered.diagnostics = std::move(prepared.zero_policy.diagnostics);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto& outcome = outcomes[i];
    if (!outcome) {
      if (failing_plate != nullptr) *failing_plate = plates[i].key;
      return std::unexpected(std::move(outcome).error());
    }
    gathered.reports.push_back(std::move(outcome->report));
    for (auto& diagnostic : outcome->diagnostics) gathered.diagnostics.push_back(std::move(diagnostic));
  }
  finish_analysis_progress(progress);
  return gathered;
}

}  // namespace

Result<NormalizationRun> normalize_dataset(ImportedDataset dataset, const NormalizationConfig& settings,
                                           const AnalysisContext& context, std::optional<PlateKey>* failing_plate) {
  const CancelFlag& cancel = context.cancel;
  TARVIX_TRY(check_cancelled(cancel));
  AnalysisProgress preparation(context, AnalysisStep::prepare_normalisation, Progress::count(0, std::nullopt));
  TARVIX_TRY(check_cancelled(cancel));
  TARVIX_TRY(validate_dataset_data(dataset.data));
  TARVIX_TRY(check_normalization_settings(settings));
  std::vector<Plate>& plates = dataset.data.plates;
  PreparedPlates prepared = TARVIX_TRY(prepare_plates(plates, settings));
  TARVIX_TRY(check_cancelled(cancel));
  finish_analysis_progress(preparation);
  TARVIX_TRY(check_cancelled(cancel));

  GatheredPlates gathered = TARVIX_TRY(normalize_plates(plates, prepared, settings, context, failing_plate));

  TARVIX_TRY(check_cancelled(cancel));
  AnalysisProgress validation(context, AnalysisStep::validate_normalised_data, Progress::count(0, std::nullopt));
  TARVIX_TRY(check_cancelled(cancel));
  NormalizedDataset normalized =
      TARVIX_TRY(validate_normalized_dataset(std::move(dataset.data), settings, NormalizedOrigin::direct));
  TARVIX_TRY(check_cancelled(cancel));
  finish_analysis_progress(validation);
  TARVIX_TRY(check_cancelled(cancel));
  return NormalizationRun{std::move(normalized), settings, std::move(gathered.reports),
                          std::move(gathered.diagnostics)};
}

Result<NormalizationRun> normalize_dataset_uncancellable(ImportedDataset dataset, const NormalizationConfig& settings) {
  return normalize_dataset(std::move(dataset), settings, AnalysisContext{});
}

Result<NormalizationRun> normalize_dataset_naming_plate_files(ImportedDataset dataset,
                                                              const NormalizationConfig& settings) {
  // Kept aside: the dataset is gone once a plate has failed.
  std::vector<std::pair<PlateKey, std::string>> files;
  files.reserve(dataset.data.plates.size());
  for (const Plate& plate : dataset.data.plates)
    if (plate.provenance) files.emplace_back(plate.key, plate.provenance->source_path);
  std::optional<PlateKey> failing_plate;
  auto run = normalize_dataset(std::move(dataset), settings, AnalysisContext{}, &failing_plate);
  if (run || !failing_plate) return run;
  const auto file = std::find_if(files.begin(), files.end(), [&](const auto& entry) { return entry.first == *failing_plate; });
  return std::unexpected(naming_failed_plate(
      run.error(), *failing_plate,
      file == files.end() ? std::nullopt : std::optional<std::filesystem::path>(file->second)));
}

CoreError naming_failed_plate(const CoreError& error, const PlateKey& key,
                              const std::optional<std::filesystem::path>& file) {
  const std::string shown_key = debug_plate_key(key);
  std::string text = error.text();
  if (file) text += " in plate file " + platform::display_path_canonical(*file);
  // A message that names the plate's key already keeps it once.
  if (text.find(shown_key) == std::string::npos) text += (file ? ", " : " in plate ") + shown_key;
  switch (error.kind()) {
    case ErrorKind::Metadata: return CoreError::metadata(std::move(text));
    case ErrorKind::Schema: return CoreError::schema(std::move(text));
    case ErrorKind::Coordinate: return CoreError::coordinate(std::move(text));
    case ErrorKind::InsufficientData: return CoreError::insufficient_data(std::move(text));
    case ErrorKind::UndefinedStatistic: return CoreError::undefined_statistic(std::move(text));
    case ErrorKind::InvalidConfiguration: return CoreError::invalid_configuration(std::move(text));
    case ErrorKind::Serialization: return CoreError::serialization(std::move(text));
    default: return error;
  }
}

namespace {

// The caller keeps the imported screen to save it, so the normalization works on a copy; the plates
// are copied on the workers, as one thread copying a large screen is a noticeable share of the run.
ImportedDataset copy_on_workers(const ImportedDataset& dataset) {
  ImportedDataset copy;
  copy.data.phenotype = dataset.data.phenotype;
  const std::vector<Plate>& plates = dataset.data.plates;
  copy.data.plates =
      platform::WorkerPool::shared_default().map<Plate>(plates.size(), [&](std::size_t i) { return plates[i]; });
  return copy;
}

}  // namespace

Result<NormalizationRun> normalize_imported_artifact(const ImportedDataset& dataset,
                                                     const NormalizationConfig& settings,
                                                     const AnalysisContext& context,
                                                     std::optional<PlateKey>* failing_plate) {
  TARVIX_TRY(check_cancelled(context.cancel));
  return normalize_dataset(copy_on_workers(dataset), settings, context, failing_plate);
}

}  // namespace tarvix::core
