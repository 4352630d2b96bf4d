/*
 * Gives uniform access to the two stages of a stored dataset and assembles each stage from its
 * parts. Builders take their arguments by value and move them on, so a caller that moves in pays
 * for no copy of the plates.
 */
#include "core/stored_dataset/stored_dataset.hpp"

#include <utility>

namespace tarvix::core {

const ArtifactProvenance& StoredDataset::provenance() const {
  // The spelled-out return type matters: a plain lambda would return a copy, and the reference
  // handed out would dangle.
  return std::visit([](const auto& stored) -> const ArtifactProvenance& { return stored.provenance; }, value);
}

const DatasetData& StoredDataset::data() const {
  return std::visit([](const auto& stored) -> const DatasetData& { return stored.dataset.data; }, value);
}

Result<NormalizedDataset> validate_normalized_dataset(DatasetData data, NormalizationConfig normalization,
                                                      NormalizedOrigin origin) {
  // Moved in first and checked in place; on failure the local and its plates are dropped.
  NormalizedDataset dataset{std::move(data), std::move(normalization), origin};
  TARVIX_TRY(validate_dataset_data(dataset.data));
  return dataset;
}

std::uint64_t count_observed_values_normalized(const NormalizedDataset& dataset) {
  return count_observed_values(dataset.data);
}

StoredDataset build_imported_stored_dataset(ImportedDataset dataset, AnalysisProfile profile,
                                            std::optional<RoroConfig> import_configuration,
                                            ArtifactProvenance provenance) {
  return StoredDataset{StoredDataset::Imported{std::string(kCreatorVersion), profile, std::move(provenance),
                                               std::move(import_configuration), std::move(dataset)}};
}

StoredDataset build_normalized_stored_dataset(NormalizedDataset dataset, ArtifactProvenance provenance) {
  // Taken out before `dataset` is moved from in the next statement.
  const AnalysisProfile profile = dataset.normalization.profile;
  return StoredDataset{
      StoredDataset::Normalized{std::string(kCreatorVersion), profile, std::move(provenance), std::move(dataset)}};
}

}  // namespace tarvix::core
