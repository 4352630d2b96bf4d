/*
 * Writes small screens into scratch folders and reads them back, as raw text and through the core
 * manifest reader, plate importer and run configuration loader. The generator tests start from
 * small_shape, so many of the expected counts follow from its eight plates and the settings a test
 * changes. Results are dereferenced right after they are made, so a failed call stops the test
 * through ASSERT. The last test leaves the generator aside and sends the screen kept in examples/
 * through import, normalization and scoring, each stage working on the dataset of the one before.
 */
#include "tools/screen_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/ingest/manifest.hpp"
#include "core/ingest/plate_import.hpp"
#include "core/normalize/dataset_normalization.hpp"
#include "core/score/s_score.hpp"
#include "core/settings/run_config.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::tools {
namespace screen_generator_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;

// Every file below `folder` by its path relative to it, with its bytes.
std::map<std::string, std::string> snapshot(const ScratchDir& scratch, const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path() / folder)) {
    if (!entry.is_regular_file()) continue;
    // Keys are relative to the scratch root and so keep the folder's name, as in
    // "screen/manifest.csv"; scratch.read takes the same form of path.
    const fs::path relative = fs::relative(entry.path(), scratch.path());
    files[relative.string()] = scratch.read(relative);
  }
  return files;
}

// Gives 2 conditions x 2 source plates x 1 batch x 2 replicates = 8 plates of 96 positions. Tests
// below rely on these numbers, so a change here must be carried into their expected counts.
ScreenShape small_shape() {
  ScreenShape shape;
  shape.conditions = 2;
  shape.source_plates = 2;
  shape.batches = 1;
  shape.replicates = 2;
  shape.dimensions = {8, 12};
  return shape;
}

TEST(ScreenGenerator, SameSeedRewritesTheSameBytesAndAnotherSeedDiffers) {
  const ScratchDir scratch;
  const fs::path folder = scratch.path() / "screen";
  ScreenShape shape = small_shape();
  ASSERT_TRUE(write_screen(folder, shape));
  const auto first = snapshot(scratch, "screen");
  // The second run writes into the folder the first one filled. Comparing whole snapshots catches
  // a changed byte as well as a file that was added or renamed.
  ASSERT_TRUE(write_screen(folder, shape));
  EXPECT_EQ(snapshot(scratch, "screen"), first);
  EXPECT_EQ(first.size(), 8u + 2u + 3u);  // plates, manifest, run configuration, two gene maps, clusters

  // The seed reaches only drawn values. Manifest rows are built from indices and counts, so the
  // manifest must stay equal while the plate measurements change.
  shape.seed += 1;
  ASSERT_TRUE(write_screen(folder, shape));
  const auto reseeded = snapshot(scratch, "screen");
  const std::string plate = "screen/plates/control__SP01__B1__R1.tsv";
  ASSERT_TRUE(first.contains(plate));
  EXPECT_NE(reseeded.at(plate), first.at(plate));
  EXPECT_EQ(reseeded.at("screen/manifest.csv"), first.at("screen/manifest.csv"));
}

// The core readers take every size and both manifest syntaxes under the pipeline's strict default
// import, and the values show the features the generator promises.
TEST(ScreenGenerator, WritesScreensTheImportAccepts) {
  const struct {
    core::PlateDimensions dimensions;
    ManifestSyntax syntax;
    const char* manifest_name;
  } cases[] = {
      {{8, 12}, ManifestSyntax::csv, "manifest.csv"},
      {{16, 24}, ManifestSyntax::tsv, "manifest.tsv"},
      {{32, 48}, ManifestSyntax::csv, "manifest.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dimensions.rows);
    // A fresh folder for each case keeps the plates of one size from mixing with those of the
    // next.
    const ScratchDir scratch;
    ScreenShape shape = small_shape();
    shape.dimensions = c.dimensions;
    shape.manifest_syntax = c.syntax;
    const auto screen = write_screen(scratch.path(), shape);
    ASSERT_TRUE(screen) << screen.error().message();
    EXPECT_EQ(screen->manifest, scratch.path() / c.manifest_name);

    const auto records = core::read_plate_manifest(screen->manifest);
    ASSERT_TRUE(records) << records.error().message();
    ASSERT_EQ(records->size(), 8u);
    // Both lists are in manifest order, so they can be compared pair by pair. The file size shows
    // that the path read from the manifest leads to an existing file of the same length as the one
    // written.
    for (std::size_t i = 0; i < records->size(); ++i) {
      EXPECT_EQ(core::plate_key((*records)[i]), core::plate_key(screen->records[i]));
      EXPECT_EQ(fs::file_size((*records)[i].path), fs::file_size(screen->records[i].path));
    }

    const auto imported = core::import_plate_dataset(*records, core::RoroConfig{}, std::nullopt, core::AnalysisContext{});
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_TRUE(imported->diagnostics.empty());
    const auto& plates = imported->dataset.data.plates;
    ASSERT_EQ(plates.size(), 8u);
    std::size_t zeros = 0;
    double edge_sum = 0.0, inner_sum = 0.0;
    std::size_t edge_count = 0, inner_count = 0;
    for (const core::Plate& plate : plates) {
      EXPECT_EQ(plate.dimensions, c.dimensions);
      EXPECT_TRUE(plate.coordinate_present.empty());
      for (std::size_t i = 0; i < plate.values.size(); ++i) {
        // Missing values and zeros stay out of the means: the first have no number, and the second
        // mark positions where nothing grew, which would pull down whichever group they fell into.
        if (!plate.values[i]) continue;
        if (*plate.values[i] == 0.0) {
          ++zeros;
          continue;
        }
        // Values lie row after row, counted from zero. On an 8x12 plate index 11 is row 0, column
        // 11 and counts as edge; index 13 is row 1, column 1 and counts as inner.
        const std::size_t row = i / c.dimensions.columns, column = i % c.dimensions.columns;
        const bool edge = row == 0 || column == 0 || row + 1 == c.dimensions.rows || column + 1 == c.dimensions.columns;
        (edge ? edge_sum : inner_sum) += *plate.values[i];
        ++(edge ? edge_count : inner_count);
      }
    }
    // A source plate has one or two empty positions, and each is written as 0 on every plate
    // pinned from it, so eight plates give at least eight zeros.
    EXPECT_GE(zeros, plates.size());  // every source plate has empty positions
    // The outer ring grows by a factor of 1.2 to 1.4 and the second ring by a third of that gain.
    // With a strength of 0.3 on 8x12, the inner mean rises to about 1.05 and the ratio is near
    // 1.24, which leaves room for the random spread above 1.1.
    EXPECT_GT(edge_sum / edge_count, 1.1 * (inner_sum / inner_count));
  }
}

TEST(ScreenGenerator, SomeColoniesAreUnmeasured) {
  const ScratchDir scratch;
  ScreenShape shape = small_shape();
  // The largest size makes the rare case near certain: 8 x 1536 = 12288 positions at 3 in 1000
  // give about 37 unmeasured colonies, where 96-position plates would give about two and might
  // give none.
  shape.dimensions = {32, 48};
  const auto screen = write_screen(scratch.path(), shape);
  ASSERT_TRUE(screen);
  std::size_t unmeasured = 0;
  for (const auto& record : screen->records) {
    const std::string text = scratch.read(fs::relative(record.path, scratch.path()));
    // An unmeasured row ends in two NA cells, but only the size cell has a tab on both sides, so
    // each such colony is counted once.
    for (std::size_t at = text.find("\tNA\t"); at != std::string::npos; at = text.find("\tNA\t", at + 1)) ++unmeasured;
  }
  EXPECT_GT(unmeasured, 0u);
}

// Splits at every comma and knows no quoting, which is enough for the tables the generator writes,
// whose fields hold neither commas nor quotes. The line end after the last record adds no extra
// record.
std::vector<std::vector<std::string>> comma_records(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    records.push_back(fields);
  }
  return records;
}

// Each source plate's table names every position once; its empty positions are the ones that grew on
// no plate of that source plate; the cluster table assigns each mapped gene once.
TEST(ScreenGenerator, MappingTablesDescribeTheSourcePlates) {
  const ScratchDir scratch;
  const auto screen = write_screen(scratch.path(), small_shape());
  ASSERT_TRUE(screen);
  ASSERT_EQ(screen->plate_information_tables.size(), 2u);
  std::set<std::string> genes;
  for (std::size_t source = 0; source < 2; ++source) {
    const std::string name = source == 0 ? "SP01" : "SP02";
    EXPECT_EQ(screen->plate_information_tables[source], scratch.path() / "gene-maps" / (name + ".csv"));
    const auto records = comma_records(scratch.read(fs::path("gene-maps") / (name + ".csv")));
    ASSERT_EQ(records.size(), 1u + 96u);
    EXPECT_EQ(records[0], (std::vector<std::string>{"row", "column", "strain"}));
    std::size_t controls = 0;
    for (std::size_t i = 1; i < records.size(); ++i) {
      ASSERT_EQ(records[i].size(), 3u);
      // Positions run along the rows and are numbered from 1 in the file: record 13 is the first
      // of the second row, since 12 / 12 + 1 = 2 and 12 % 12 + 1 = 1.
      EXPECT_EQ(records[i][0], std::to_string((i - 1) / 12 + 1));
      EXPECT_EQ(records[i][1], std::to_string((i - 1) % 12 + 1));
      const std::string& strain = records[i][2];
      if (strain == "control") ++controls;
      if (strain != "control" && strain != "empty") {
        EXPECT_TRUE(strain.size() == 6 && strain.starts_with("PA")) << strain;
        // The set spans both source plates, so a locus repeated on the second one fails too. At
        // most 192 positions are mapped here, far fewer than the 5570 loci, so the numbering has
        // not started over.
        EXPECT_TRUE(genes.insert(strain).second) << strain;
      }
      if (strain != "empty") continue;
      for (const auto& record : screen->records) {
        if (record.source_plate != name) continue;
        const std::string plate = scratch.read(fs::relative(record.path, scratch.path()));
        // The leading line end ties the match to the start of a row, so row 1 is not found inside
        // row 11, and the header line supplies it for the first position. The closing tab makes
        // the size exactly 0.
        const std::string cell = "\n" + records[i][0] + "\t" + records[i][1] + "\t0\t";
        EXPECT_NE(plate.find(cell), std::string::npos) << record.path;
      }
    }
    EXPECT_GE(controls, 2u);
    EXPECT_LE(controls, 3u);
  }
  const auto clusters = comma_records(scratch.read("clusters.csv"));
  // The row count together with the equal sets below proves that no gene is listed twice: a
  // duplicate would leave the set smaller than the table.
  ASSERT_EQ(clusters.size(), 1u + genes.size());
  EXPECT_EQ(clusters[0], (std::vector<std::string>{"gene", "cluster"}));
  std::set<std::string> clustered;
  for (std::size_t i = 1; i < clusters.size(); ++i) {
    ASSERT_EQ(clusters[i].size(), 2u);
    EXPECT_FALSE(clusters[i][1].empty());
    clustered.insert(clusters[i][0]);
  }
  EXPECT_EQ(clustered, genes);
}

TEST(ScreenGenerator, PlateCountAddsSourcePlatesAsNeeded) {
  const ScratchDir scratch;
  ScreenShape shape = small_shape();  // four plates per source plate
  // Four plates per source plate make ten plates need three source plates, although the shape asks
  // for two. The third gets only the remaining two, the replicates of the control.
  shape.plate_count = 10;
  const auto screen = write_screen(scratch.path(), shape);
  ASSERT_TRUE(screen);
  ASSERT_EQ(screen->records.size(), 10u);
  std::vector<std::string> sources;
  for (const auto& record : screen->records) sources.push_back(record.source_plate);
  std::ranges::sort(sources);
  EXPECT_EQ(std::ranges::count(sources, "SP01"), 4);
  EXPECT_EQ(std::ranges::count(sources, "SP02"), 4);
  EXPECT_EQ(std::ranges::count(sources, "SP03"), 2);
  EXPECT_TRUE(core::read_plate_manifest(screen->manifest));
}

TEST(ScreenGenerator, RunConfigurationNamesTheScreenAsWritten) {
  const ScratchDir scratch;
  ScreenShape shape = small_shape();
  // The space, quotes and closing backslash must survive being quoted for TOML and read back; an
  // unescaped backslash at the end would swallow the closing quote.
  shape.bundle_directory = "out dir/with \"quote\" and \\";
  const auto screen = write_screen(scratch.path() / "screen", shape);
  ASSERT_TRUE(screen);
  const auto config = core::load_run_config(screen->run_config);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->manifest, (scratch.path() / "screen" / "manifest.csv").string());
  EXPECT_EQ(config->output_directory, shape.bundle_directory);
  EXPECT_EQ(config->import, core::RoroConfig{});
  // The threads key stands in the file only as a comment, so the loaded configuration must have no
  // value for it.
  EXPECT_FALSE(config->threads);
  EXPECT_TRUE(core::check_pipeline_run(*config, false));

  // With no bundle folder given, the generator names one inside the screen folder. The second run
  // rewrites the same run.toml, so the path kept from the first run still leads to it.
  shape.bundle_directory.clear();
  ASSERT_TRUE(write_screen(scratch.path() / "screen", shape));
  EXPECT_EQ(core::load_run_config(screen->run_config)->output_directory,
            (scratch.path() / "screen" / "bundle").string());
}

TEST(ScreenGenerator, RefusesShapesItCannotWrite) {
  // Starts from a shape that would be accepted and changes only what the case is about, so that
  // the expected message can have no other cause. The case with three counts of 2^30 has a product
  // of 2^90, too large for 64 bits.
  const auto with = [](auto change) {
    ScreenShape shape = small_shape();
    change(shape);
    return shape;
  };
  const struct {
    ScreenShape shape;
    const char* message;
  } cases[] = {
      {with([](ScreenShape& s) { s.dimensions = {8, 11}; }), "invalid configuration: unsupported plate size 8x11"},
      {with([](ScreenShape& s) { s.conditions = 0; }),
       "invalid configuration: a screen needs at least one plate, condition, source plate, batch and replicate"},
      {with([](ScreenShape& s) { s.plate_count = 0; }),
       "invalid configuration: a screen needs at least one plate, condition, source plate, batch and replicate"},
      {with([](ScreenShape& s) { s.replicates = s.batches = s.conditions = 1u << 30; }),
       "invalid configuration: screen exceeds 10000000 plates"},
  };
  const ScratchDir scratch;
  for (const auto& c : cases) {
    const auto screen = write_screen(scratch.path() / "refused", c.shape);
    ASSERT_FALSE(screen);
    EXPECT_EQ(screen.error().message(), c.message);
  }
  // The shape is checked before any folder is created, so a refused one leaves nothing on disk.
  EXPECT_FALSE(fs::exists(scratch.path() / "refused"));
}

// The sample screen that ships in examples/ runs through import, normalization and scoring with its
// own run configuration, read from the repository root as the demo does.
TEST(SampleScreen, RunsThroughTheMainRoad) {
  const fs::path root = fs::path(TARVIX_FIXTURES).parent_path().parent_path();
  const auto config = core::load_run_config(root / "examples" / "run.toml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->manifest, "examples/manifest.csv");
  EXPECT_EQ(config->output_directory, "build/demo-bundle");
  ASSERT_TRUE(core::check_pipeline_run(*config, true));

  // The manifest path in the configuration is relative to the repository root. Joining it to the
  // root here lets the test run from another working folder.
  const auto records = core::read_plate_manifest(root / config->manifest);
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_EQ(records->size(), 36u);
  auto imported = core::import_plate_dataset(*records, config->import, config->threads, core::AnalysisContext{});
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(core::distinct_plate_dimensions_of_imported(imported->dataset), (core::PlateDimensionSet{{16, 24}}));

  // The dataset is moved into the normalization, so whatever is read from the import has to be
  // read before this line.
  auto normalized = core::normalize_dataset_uncancellable(std::move(imported->dataset), config->normalization);
  ASSERT_TRUE(normalized) << normalized.error().message();
  const auto scores = core::compute_s_scores_with_fresh_cancellation(normalized->dataset, config->score);
  ASSERT_TRUE(scores) << scores.error().message();
  // Three conditions on two source plates; only empty and failed positions go without a score.
  EXPECT_EQ(scores->scores.size(), 3u * 2u * 384u);
  const auto scored = std::ranges::count_if(scores->scores, [](const auto& score) { return score.score.has_value(); });
  // Of the 3 x 2 x 384 = 2304 entries, at most 103 may lack a score.
  EXPECT_GT(scored, 2200);
}

}  // namespace
}  // namespace screen_generator_test
}  // namespace tarvix::tools
