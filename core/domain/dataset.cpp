#include "core/domain/dataset.hpp"

#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <set>

#include "platform/workers.hpp"

namespace tarvix::core {

Result<void> validate_plate_shape(const Plate& plate) {
  const std::uint64_t positions = plate.dimensions.positions();
  if (plate.values.size() != positions) {
    return std::unexpected(CoreError::internal_invariant(fmt::format(
        "plate {} has {} values for {} positions", debug_plate_key(plate.key), plate.values.size(), positions)));
  }
  if (!plate.coordinate_present.empty() && plate.coordinate_present.size() != plate.values.size()) {
    return std::unexpected(CoreError::internal_invariant(
        fmt::format("plate {} has an invalid coordinate-presence mask", debug_plate_key(plate.key))));
  }
  for (const auto& value : plate.values) {
    if (value && !std::isfinite(*value)) {
      return std::unexpected(CoreError::undefined_statistic(
          fmt::format("plate {} contains a non-finite value", debug_plate_key(plate.key))));
    }
  }
  return {};
}

namespace {

// Keys in strictly increasing order (as an import leaves them) cannot repeat, which spares the search.
bool keys_strictly_increase(const std::vector<Plate>& plates) {
  for (std::size_t i = 1; i < plates.size(); ++i)
    if (!(plates[i - 1].key < plates[i].key)) return false;
  return true;
}

Result<void> validate_plates(const DatasetData& data, const CancelFlag& cancel, ProgressBatch& batch) {
  // The shapes (every value of a screen) are checked on the workers; the walk below meets each plate's
  // outcome in plate order, so the error reported is the one a plate-by-plate check would give. Only
  // whether a shape holds is kept: the walk takes a failing plate's error again.
  std::vector<char> shape_holds(data.plates.size(), 0);
  platform::WorkerPool::shared_default().for_each_index(data.plates.size(), [&](std::size_t i) {
    shape_holds[i] = validate_plate_shape(data.plates[i]).has_value() ? 1 : 0;
  });
  const bool keys_distinct = keys_strictly_increase(data.plates);
  // Keys are compared in place: the set holds references to the plates' own keys.
  std::set<std::reference_wrapper<const PlateKey>, std::less<const PlateKey>> seen;
  for (std::size_t i = 0; i < data.plates.size(); ++i) {
    const Plate& plate = data.plates[i];
    TARVIX_TRY(check_cancelled(cancel));
    if (shape_holds[i] == 0) TARVIX_TRY(validate_plate_shape(plate));
    if (plate.phenotype != data.phenotype) {
      return std::unexpected(CoreError::internal_invariant("plate phenotype differs from dataset phenotype"));
    }
    if (!keys_distinct && !seen.insert(std::cref(plate.key)).second) {
      return std::unexpected(CoreError::metadata("duplicate plate key: " + debug_plate_key(plate.key)));
    }
    if (batch.reporter().has_sink()) add_to_progress_batch(batch, 1);
  }
  return {};
}

}  // namespace

Result<void> validate_dataset_with_progress(const DatasetData& data, const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  const std::uint64_t total = data.plates.size();
  if (context.sink) {
    context.sink->on_analysis_event(
        AnalysisEvent{AnalysisEvent::Started{AnalysisStep::validate_dataset, Progress::count(0, total)}});
  }
  AnalysisProgress progress(AnalysisProgress::started_elsewhere, context, AnalysisStep::validate_dataset,
                            Progress::count(0, total));
  {
    ProgressBatch batch(progress, kItemBatchSize);
    TARVIX_TRY(check_cancelled(context.cancel));
    TARVIX_TRY(validate_plates(data, context.cancel, batch));
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  return check_cancelled(context.cancel);
}

Result<void> validate_dataset_data(const DatasetData& data) {
  return validate_dataset_with_progress(data, AnalysisContext{});
}

Result<ImportedDataset> validate_imported_dataset(std::string phenotype, std::vector<Plate> plates) {
  ImportedDataset dataset{DatasetData{std::move(phenotype), std::move(plates)}};
  TARVIX_TRY(validate_dataset_data(dataset.data));
  return dataset;
}

std::uint64_t count_observed_values(const DatasetData& data) {
  std::uint64_t count = 0;
  for (const Plate& plate : data.plates)
    for (const auto& value : plate.values) count += value.has_value() ? 1 : 0;
  return count;
}

std::uint64_t count_observed_values_imported(const ImportedDataset& dataset) {
  return count_observed_values(dataset.data);
}

std::vector<std::span<const std::optional<double>>> plate_value_lists(std::span<const Plate> plates) {
  std::vector<std::span<const std::optional<double>>> lists;
  lists.reserve(plates.size());
  for (const Plate& plate : plates) lists.emplace_back(plate.values);
  return lists;
}

}  // namespace tarvix::core
