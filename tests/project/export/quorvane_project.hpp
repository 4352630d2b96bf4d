// A scored scratch project for the Quorvane exports: real imported and normalized dataset caches and
// coordinate-score tables of both branches, written with the program's own writers, every stage
// committed over them; the profile caches hold one column and no profiles. Four one-row plates of two
// positions: Amp on source plate "1" (replicate R1), Amp 2ug on "1" (R2, no value at column 1), Cip on
// "10" and Cip on "2"; curation drops Amp 2ug.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/native/dataset_cache.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "tests/project/export/export_project.hpp"
#include "tests/support/opened_project.hpp"

namespace tarvix::project::testing_support {

// The names of a folder's entries, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  // Lists direct entries alone: a subfolder appears by its own name and its contents are not
  // visited. The iterator's constructor throws when the folder does not exist.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so a comparison with a fixed list of names holds
  // only after this sort.
  std::sort(names.begin(), names.end());
  return names;
}

// Builds a plate of one row whose column count is the number of values given; nullopt stands for a
// position without a value. The batch is fixed to "B1", so plates differ by condition, detail,
// source plate and replicate.
inline core::Plate legacy_plate(const char* condition, std::optional<std::string> detail, const char* source_plate,
                                const char* replicate, std::vector<std::optional<double>> values) {
  core::Plate plate;
  plate.key = core::PlateKey{core::ConditionId{condition}, std::move(detail), core::SourcePlateId{source_plate},
                             core::BatchId{"B1"}, core::ReplicateId{replicate}};
  // The width has to be read before the values are moved into the plate below. Two values give
  // dimensions 1 x 2; the cast limits a plate to 65535 columns.
  plate.dimensions = core::PlateDimensions{1, static_cast<std::uint16_t>(values.size())};
  plate.phenotype = "size";
  plate.values = std::move(values);
  return plate;
}

// The dataset carries the same phenotype text, "size", that legacy_plate puts on its plates;
// change the two together.
inline core::DatasetData legacy_data(std::vector<core::Plate> plates) {
  return core::DatasetData{"size", std::move(plates)};
}

class QuorvaneProject : public ExportProject {
 public:
  // Source plate "10" is listed before "2" in each dataset, so neither a numeric nor a text sort
  // of the plates can be mistaken for the stored order of the Cip plates.
  QuorvaneProject() {
    write_imported(legacy_data({legacy_plate("Amp", std::nullopt, "1", "R1", {0.5, 1.0}),
                                legacy_plate("Amp", "2ug", "1", "R2", {std::nullopt, 0.25}),
                                legacy_plate("Cip", std::nullopt, "10", "R1", {2.0, 3.0}),
                                legacy_plate("Cip", std::nullopt, "2", "R1", {4.0, 5.0})}));
    write_normalized(Branch::original, legacy_data({legacy_plate("Amp", std::nullopt, "1", "R1", {-0.0, 1e-7}),
                                                    legacy_plate("Amp", "2ug", "1", "R2", {std::nullopt, 2.0}),
                                                    legacy_plate("Cip", std::nullopt, "10", "R1", {1e21, 0.25}),
                                                    legacy_plate("Cip", std::nullopt, "2", "R1", {-1.5, 3.0})}));
    // The values differ from those of the original branch at each position, so an export that
    // reads the wrong branch shows in its numbers.
    write_normalized(Branch::curated, legacy_data({legacy_plate("Amp", std::nullopt, "1", "R1", {0.1, 0.2}),
                                                   legacy_plate("Cip", std::nullopt, "10", "R1", {0.3, 0.4}),
                                                   legacy_plate("Cip", std::nullopt, "2", "R1", {0.5, 0.6})}));
    // Both branches score the same position, row 1 column 2 of Amp on plate "1"; only the sign and
    // size tell them apart, 1.5 for original and -2.0 for curated.
    for (const Branch branch : {Branch::original, Branch::curated}) {
      core::PositionScore score;
      score.condition = "Amp";
      score.source_plate = "1";
      score.coordinate = {1, 2};
      score.score = branch == Branch::original ? 1.5 : -2.0;
      write_scores(branch, std::vector{score});
    }
    write_profiles(Branch::original, set_of({{"Amp", std::nullopt}}));
    write_profiles(Branch::curated, set_of({{"Amp", std::nullopt}}));
    // Comes after the writes so that the commit covers them. A test that calls write_imported or
    // write_normalized later changes a file behind this commit.
    commit_all();
  }

  void write_imported(core::DatasetData data) const {
    write_cache(ArtifactKind::ImportedCache, Branch::original,
                core::build_imported_stored_dataset(core::ImportedDataset{std::move(data)},
                                                    core::AnalysisProfile::quorvane_compatible_v1, std::nullopt, {}));
  }
  void write_normalized(Branch branch, core::DatasetData data) const {
    write_cache(ArtifactKind::NormalizedCache, branch,
                core::build_normalized_stored_dataset(core::NormalizedDataset{std::move(data), {}, core::NormalizedOrigin::direct}, {}));
  }

 private:
  // The assertion sits in a void helper because a fatal gtest assertion returns from its function,
  // which a constructor cannot compile. A failed write therefore ends this helper but not the
  // constructor that called it.
  void write_cache(ArtifactKind kind, Branch branch, const core::StoredDataset& stored) const {
    const auto target = registered_artifact_path(folder(), ArtifactId(kind, branch));
    std::filesystem::create_directories(target.parent_path().shown());
    const auto written = core::write_dataset_cache(target, stored, true);
    ASSERT_TRUE(written) << written.error().message();
  }
};

}  // namespace tarvix::project::testing_support
