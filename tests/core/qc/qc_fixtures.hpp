// Small normalized datasets for the QC tests: plates named by their key parts with their values given
// row by row, and the settings records the tests vary.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings/qc_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "tests/core/normalize/plate_builder.hpp"
#include "tests/support/recording_sink.hpp"

namespace tarvix::testing {

inline constexpr auto quorvane = core::AnalysisProfile::quorvane_compatible_v1;
inline constexpr auto scientific_v1 = core::AnalysisProfile::scientific_v1;
inline constexpr auto scientific_v2 = core::AnalysisProfile::scientific_v2;
inline constexpr std::optional<double> na = std::nullopt;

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

// A screen of many replicate groups for comparing whole runs: `conditions` treatments (every third
// with a detail) on two source plates, one to four replicates each alternating between two batches,
// 6 x 8 plates with a few values missing and values on a quarter grid so that ties occur, an outlier
// at one position. Condition 5 is mostly missing with untied values (exact tests, pairs too small to
// test), one replicate of condition 4 lies on a larger plate, and the plates are not in key order.
inline core::NormalizedDataset varied_screen(core::AnalysisProfile profile, int conditions) {
  std::uint64_t state = 7;
  const auto draw = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  std::vector<core::Plate> plates;
  for (int c = 0; c < conditions; ++c) {
    std::optional<std::string> detail;
    if (c % 3 == 0) detail = "d" + std::to_string(c % 2);
    const std::string condition = (c < 10 ? "c0" : "c") + std::to_string(c);
    for (int s = 0; s < 2; ++s) {
      for (int r = 0; r < 1 + (c + s) % 4; ++r) {
        const bool larger = c == 4 && r == 1;
        const std::uint16_t rows = larger ? 7 : 6;
        const std::uint16_t columns = larger ? 9 : 8;
        std::vector<std::optional<double>> values;
        for (int i = 0; i < rows * columns; ++i) {
          if (draw() * 100 < (c == 5 ? 85 : 4)) {
            values.emplace_back(std::nullopt);
          } else {
            const double value = c == 5 ? 40.0 * draw() : std::round(draw() * 40.0) / 4.0;
            values.emplace_back(100.0 + value + (i == 9 && r == 0 ? 60.0 : 0.0));
          }
        }
        plates.push_back(make_plate(plate_key(condition, "s" + std::to_string(s), "b" + std::to_string(r % 2),
                                              std::to_string(r + 1), detail),
                                    rows, columns, std::move(values)));
      }
    }
  }
  // Every other plate moved to the back, so dataset order is not key order.
  std::vector<core::Plate> ordered;
  for (std::size_t i = 0; i < plates.size(); i += 2) ordered.push_back(std::move(plates[i]));
  for (std::size_t i = 1; i < plates.size(); i += 2) ordered.push_back(std::move(plates[i]));
  return normalized(std::move(ordered), profile);
}

// A listener hook that raises `flag` at the first Advanced event of `step`.
inline RecordingSink::Hook raise_on_advance(core::CancelFlag flag, core::AnalysisStep step) {
  return [flag, step](const core::AnalysisEvent& event) {
    const auto* advanced = std::get_if<core::AnalysisEvent::Advanced>(&event.value);
    if (advanced && advanced->step == step) flag.raise();
  };
}

}  // namespace tarvix::testing
