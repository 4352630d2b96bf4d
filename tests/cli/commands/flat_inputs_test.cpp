#include "cli/commands/flat_inputs.hpp"

#include <gtest/gtest.h>

#include "core/domain/stored_dataset_json.hpp"
#include "core/native/dataset_cache.hpp"
#include "platform/sha256.hpp"
#include "tests/support/dataset_samples.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::cli {
namespace {

using tarvix::testing::ScratchDir;

std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().message(); }

TEST(FlatOutputExtension, FollowsTheFormatFlagIgnoringAsciiCase) {
  const std::string native_csv =
      "invalid configuration: output must use .csv; slow JSON export requires --export-json and a .json path";
  const std::string needs_json = "invalid configuration: --export-json requires a .json output path";
  const struct {
    const char* path;
    bool export_json;
    std::string outcome;
  } cases[] = {
      {"out/scores.CSV", false, "ok"},      {"scores.Csv", false, "ok"},  {"scores.json", false, native_csv},
      {"scores.csv.json", false, native_csv}, {"scores", false, native_csv}, {".csv", false, native_csv},
      {"scores.JSON", true, "ok"},          {"scores.csv", true, needs_json}, {".json", true, needs_json},
      {"scores.json/..", true, needs_json},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_flat_output_extension(c.path, c.export_json, "csv")), c.outcome) << c.path;
  }
}

// The extension alone chooses the reader, and the hash is that of the file as it lies on disk.
TEST(DatasetInputs, ChooseTheReaderByExtensionAndHashTheBytesRead) {
  ScratchDir dir;
  core::ImportedDataset dataset;
  dataset.data.phenotype = "size";
  dataset.data.plates.push_back(tarvix::testing::plate_of("c1", 2, 3));
  const auto stored = core::build_imported_stored_dataset(dataset, core::AnalysisProfile::scientific_v1,
                                                          std::nullopt, core::ArtifactProvenance{});
  for (const char* name : {"a.json", ".tarvix", "a.tarvix.json", "a"}) {
    ASSERT_TRUE(core::write_stored_dataset_json((dir.path() / name).native(), stored, false)) << name;
  }
  ASSERT_TRUE(core::write_dataset_cache((dir.path() / "b.TARVIX").native(), stored, false));

  for (const char* name : {"a.json", ".tarvix", "a.tarvix.json", "a", "b.TARVIX"}) {
    const auto input = load_imported_dataset_input(dir.path() / name);
    ASSERT_TRUE(input) << name << ": " << input.error().message();
    EXPECT_EQ(input->dataset, dataset) << name;
    EXPECT_EQ(input->profile, core::AnalysisProfile::scientific_v1);
    EXPECT_EQ(input->file_sha256, platform::sha256_hex(dir.read(name))) << name;
  }

  std::filesystem::copy_file(dir.path() / "a.json", dir.path() / "json.tarvix");
  const auto misnamed = load_imported_dataset_input(dir.path() / "json.tarvix");
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().message(),
            "serialization error: not a Tarvix dataset cache or unsupported cache version; re-import the source data");

  dir.write("trailing.json", dir.read("a.json") + "\n\n {}");
  const auto trailing = load_imported_dataset_input(dir.path() / "trailing.json");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "serialization error: trailing characters at line 3 column 2");
}

TEST(SettingsInputs, TomlOnlyForTheTomlExtension) {
  ScratchDir dir;
  dir.write("score.TOML", "profile = \"scientific_v2\"\n");
  dir.write("score.cfg", "{\"profile\":\"scientific_v1\"}\n\n");
  EXPECT_EQ(load_replicate_settings_file(dir.path() / "score.TOML")->profile, core::AnalysisProfile::scientific_v2);
  EXPECT_EQ(load_replicate_settings_file(dir.path() / "score.cfg")->profile, core::AnalysisProfile::scientific_v1);
  dir.write("norm.json", "{\"profile\":\"scientific_v1\"} {}");
  const auto twice = load_normalization_settings_file(dir.path() / "norm.json");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "serialization error: trailing characters at line 1 column 29");
}

}  // namespace
}  // namespace tarvix::cli
