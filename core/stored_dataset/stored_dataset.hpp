// Normalized datasets (normalized values with the settings they were normalized with and how they
// were made) and stored datasets: a dataset as a file holds it, tagged by its stage, with the analysis
// profile, the lineage record and the version of the program that built it.
// Thread-safety: plain values; the functions are stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/domain/dataset.hpp"
#include "core/settings/analysis_profile.hpp"
#include "core/settings/import_settings.hpp"
#include "core/settings/normalization_settings.hpp"
#include "core/stored_dataset/provenance.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// The version text of this program, recorded in every stored dataset it builds.
inline constexpr std::string_view kCreatorVersion = "0.1.0";

enum class NormalizedOrigin : std::uint8_t {
  direct,   // normalized straight from an imported dataset
  curated,  // an exclusion plan applied to an imported dataset, then the rest normalized
};

struct NormalizedDataset {
  DatasetData data;
  NormalizationConfig normalization;
  NormalizedOrigin origin = NormalizedOrigin::direct;

  friend bool operator==(const NormalizedDataset&, const NormalizedDataset&) = default;
};

struct StoredDataset {
  struct Imported {
    std::string creator_version;
    AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
    ArtifactProvenance provenance;
    std::optional<RoroConfig> import_configuration;
    ImportedDataset dataset;

    friend bool operator==(const Imported&, const Imported&) = default;
  };
  struct Normalized {
    std::string creator_version;
    AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
    ArtifactProvenance provenance;
    NormalizedDataset dataset;

    friend bool operator==(const Normalized&, const Normalized&) = default;
  };

  std::variant<Imported, Normalized> value;

  const ArtifactProvenance& provenance() const;
  // The plates of either variant.
  const DatasetData& data() const;

  friend bool operator==(const StoredDataset&, const StoredDataset&) = default;
};

// Validates the data and assembles the normalized dataset from its parts.
Result<NormalizedDataset> validate_normalized_dataset(DatasetData data, NormalizationConfig normalization,
                                                      NormalizedOrigin origin);
std::uint64_t count_observed_values_normalized(const NormalizedDataset& dataset);

// Wraps the dataset (a copy, unless the caller moves it in), with this program's version.
StoredDataset build_imported_stored_dataset(ImportedDataset dataset, AnalysisProfile profile,
                                            std::optional<RoroConfig> import_configuration,
                                            ArtifactProvenance provenance);
// The profile is always that of the dataset's own normalization settings.
StoredDataset build_normalized_stored_dataset(NormalizedDataset dataset, ArtifactProvenance provenance);

}  // namespace tarvix::core
