// Small normalized datasets for the QC tests: plates named by their key parts with their values given
// row by row, and the settings records the tests vary.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings/qc_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "tests/support/recording_sink.hpp"

namespace tarvix::testing {

inline constexpr auto quorvane = core::AnalysisProfile::quorvane_compatible_v1;
inline constexpr auto scientific_v1 = core::AnalysisProfile::scientific_v1;
inline constexpr auto scientific_v2 = core::AnalysisProfile::scientific_v2;
inline constexpr std::optional<double> na = std::nullopt;

inline core::PlateKey plate_key(std::string condition, std::string source_plate, std::string batch,
                                std::string replicate, std::optional<std::string> detail = std::nullopt) {
  return {{std::move(condition)}, std::move(detail), {std::move(source_plate)}, {std::move(batch)},
          {std::move(replicate)}};
}

// Replicate `replicate` of condition "c", source plate "s1", batch "b1".
inline core::PlateKey replicate_key(std::string replicate) { return plate_key("c", "s1", "b1", std::move(replicate)); }

inline core::Plate make_plate(core::PlateKey key, std::uint16_t rows, std::uint16_t columns,
                              std::vector<std::optional<double>> values) {
  core::Plate plate;
  plate.key = std::move(key);
  plate.dimensions = {rows, columns};
  plate.phenotype = "size";
  plate.values = std::move(values);
  return plate;
}

// A plate of one row.
inline core::Plate row_plate(core::PlateKey key, std::vector<std::optional<double>> values) {
  const auto columns = static_cast<std::uint16_t>(values.size());
  return make_plate(std::move(key), 1, columns, std::move(values));
}

inline core::NormalizedDataset normalized(std::vector<core::Plate> plates,
                                          core::AnalysisProfile profile = scientific_v1) {
  core::NormalizedDataset dataset;
  dataset.data.phenotype = "size";
  dataset.data.plates = std::move(plates);
  dataset.normalization.profile = profile;
  return dataset;
}

// Z-score QC settings with every switch left to the profile.
inline core::ZQcConfig z_config(core::AnalysisProfile profile, double threshold = 1.4) {
  core::ZQcConfig config;
  config.profile = profile;
  config.threshold = threshold;
  return config;
}

// The same with four switches given (batch grouping still follows the profile).
inline core::ZQcConfig z_switches(core::AnalysisProfile profile, double threshold, bool check_all, bool use_available,
                                  bool report_unassessed, bool require_informative) {
  core::ZQcConfig config = z_config(profile, threshold);
  config.check_all_replicates = check_all;
  config.use_available_replicates = use_available;
  config.report_unassessed_z = report_unassessed;
  config.require_informative_z = require_informative;
  return config;
}

inline core::PlateQcConfig plate_config(core::AnalysisProfile profile, std::optional<bool> retain = std::nullopt) {
  core::PlateQcConfig config;
  config.profile = profile;
  config.retain_untestable_replicates = retain;
  return config;
}

// A listener hook that raises `flag` at the first Advanced event of `step`.
inline RecordingSink::Hook raise_on_advance(core::CancelFlag flag, core::AnalysisStep step) {
  return [flag, step](const core::AnalysisEvent& event) {
    const auto* advanced = std::get_if<core::AnalysisEvent::Advanced>(&event.value);
    if (advanced && advanced->step == step) flag.raise();
  };
}

}  // namespace tarvix::testing
