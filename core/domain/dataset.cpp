#include "core/domain/dataset.hpp"
#include "core/domain/dataset_plate_walk.hpp"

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
template <typename Items, typename KeyOf>
bool keys_strictly_increase(const Items& items, KeyOf key_of) {
  for (std::size_t i = 1; i < items.size(); ++i)
    if (!(key_of(items[i - 1]) < key_of(items[i]))) return false;
  return true;
}

using PlateKeyRefs = std::set<std::reference_wrapper<const PlateKey>, std::less<const PlateKey>>;

// What is checked of a plate beside its shape: the dataset's phenotype, and a key not met before
// (`seen` is null when the keys are known to be distinct; it keeps a reference to `key`).
Result<void> check_plate_in_dataset(const Plate& plate, const PlateKey& key, std::string_view phenotype,
                                    PlateKeyRefs* seen) {
  if (plate.phenotype != phenotype) {
    return std::unexpected(CoreError::internal_invariant("plate phenotype differs from dataset phenotype"));
  }
  if (seen != nullptr && !seen->insert(std::cref(key)).second) {
    return std::unexpected(CoreError::metadata("duplicate plate key: " + debug_plate_key(plate.key)));
  }
  return {};
}

Result<void> validate_plates(const DatasetData& data, const CancelFlag& cancel, ProgressBatch& batch) {
  // The shapes (every value of a screen) are checked on the workers; the walk below meets each plate's
  // outcome in plate order, so the error reported is the one a plate-by-plate check would give. Only
  // whether a shape holds is kept: the walk takes a failing plate's error again.
  std::vector<char> shape_holds(data.plates.size(), 0);
  platform::WorkerPool::shared_default().for_each_index(data.plates.size(), [&](std::size_t i) {
    shape_holds[i] = validate_plate_shape(data.plates[i]).has_value() ? 1 : 0;
  });
  const bool keys_distinct = keys_strictly_increase(data.plates, [](const Plate& plate) -> const PlateKey& { return plate.key; });
  // Keys are compared in place: the set holds references to the plates' own keys.
  PlateKeyRefs seen;
  for (std::size_t i = 0; i < data.plates.size(); ++i) {
    const Plate& plate = data.plates[i];
    TARVIX_TRY(check_cancelled(cancel));
    if (shape_holds[i] == 0) TARVIX_TRY(validate_plate_shape(plate));
    TARVIX_TRY(check_plate_in_dataset(plate, plate.key, data.phenotype, keys_distinct ? nullptr : &seen));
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

struct DatasetPlateWalk::Seen {
  PlateKeyRefs keys;
};

DatasetPlateWalk::DatasetPlateWalk(std::string_view phenotype, std::span<const PlateKey> keys)
    : phenotype_(phenotype), keys_(keys) {
  if (!keys_strictly_increase(keys, [](const PlateKey& key) -> const PlateKey& { return key; }))
    seen_ = std::make_unique<Seen>();
}

DatasetPlateWalk::~DatasetPlateWalk() = default;

Result<void> DatasetPlateWalk::check(const Plate& plate) {
  if (next_ >= keys_.size()) return std::unexpected(CoreError::internal_invariant("a plate walk met more plates than keys"));
  const PlateKey& key = keys_[next_++];
  TARVIX_TRY(validate_plate_shape(plate));
  return check_plate_in_dataset(plate, key, phenotype_, seen_ ? &seen_->keys : nullptr);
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
