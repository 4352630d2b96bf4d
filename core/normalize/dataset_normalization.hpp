// Normalizes a whole imported dataset: checks the settings, applies the zero policy and takes the
// dataset reference median in the order the analysis profile prescribes, normalizes every plate on
// the worker pool in effect for the calling thread, and gathers one report per plate and the run's
// diagnostics. Results never depend on the number of threads: plates are gathered in dataset order
// and the first failure in that order wins, unless the run was cancelled.
// Thread-safety: call from one thread per dataset; the plate jobs run on the pool and share only
// read-only inputs and the progress reporter. The cancellation flag may be raised from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/domain/diagnostic.hpp"
#include "core/domain/event.hpp"
#include "core/normalize/plate_normalization.hpp"
#include "core/settings/normalization_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

struct NormalizationRun {
  NormalizedDataset dataset;            // origin direct, the settings exactly as passed in
  NormalizationConfig configuration;    // the settings again, as passed in
  std::vector<PlateNormalizationReport> reports;  // one per plate, in dataset order
  // The zero policy's warnings first, then each plate's diagnostics in dataset order.
  std::vector<Diagnostic> diagnostics;
};

// Takes the dataset over and rewrites its plates in place; a failure drops it. Reports the steps
// prepare_normalisation, normalise_plates (one unit per plate) and validate_normalised_data. When the
// failure is that of one plate, `failing_plate` (when given) receives that plate's key, so that the
// caller, who knows where the plate came from, can name it.
Result<NormalizationRun> normalize_dataset(ImportedDataset dataset, const NormalizationConfig& settings,
                                           const AnalysisContext& context,
                                           std::optional<PlateKey>* failing_plate = nullptr);

// The same with a flag nobody raises and no listener.
Result<NormalizationRun> normalize_dataset_uncancellable(ImportedDataset dataset, const NormalizationConfig& settings);

// The same, and a plate that fails is named by the file it was imported from (its provenance).
Result<NormalizationRun> normalize_dataset_naming_plate_files(ImportedDataset dataset,
                                                              const NormalizationConfig& settings);

// The failure of one plate with the plate named after its own text: " in plate file {file}" when the
// file is known, and the plate's key where the text does not show it already. The kind stays; an I/O,
// parse or internal failure, which names what it concerns itself, is returned as it is.
CoreError naming_failed_plate(const CoreError& error, const PlateKey& key,
                              const std::optional<std::filesystem::path>& file);

// Normalizes a copy, leaving the caller's dataset as it was; fails at once when already cancelled.
Result<NormalizationRun> normalize_imported_artifact(const ImportedDataset& dataset,
                                                     const NormalizationConfig& settings,
                                                     const AnalysisContext& context,
                                                     std::optional<PlateKey>* failing_plate = nullptr);

}  // namespace tarvix::core
