// Plate files measured again in place, the plate list naming the same paths, through the built program
// and the lines `big next` and a failed check print: the deep check refuses normalized data imported
// from the old bytes, naming the stage, the file and the command to run, the normalize stage imports
// the new ones (its table follows them), also when a file kept its length and time, and with the
// plates unchanged a rerun still reuses what it saved; a normalize stage that an earlier version
// committed, recording no plate file, is judged by what can be known; a plate that cannot be
// normalized is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "project/persistence/record_files.hpp"
#include "project/persistence/stage_manifest.hpp"
#include "tests/cli/big/screen_copies.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/stamped_edit.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace changed_plates_test {
namespace {

namespace fs = std::filesystem;
using namespace screen_copies;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::ScratchDir;
using tarvix::testing::overwrite_keeping_stamp;

constexpr const char* kStale = "invalid configuration: one or more project stages need updating\n";
// The first plate of the sample screen in plate-key order, and where its first measured size lies.
constexpr const char* kFirstPlate = "plates/control__SP01__B1__R1.tsv";
constexpr std::size_t kFirstSizeOffset = 32;  // after "row\tcolumn\tsize\tcircularity\n1\t1\t"
constexpr const char* kImportedDataset = "artifacts/imported.tarvix";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The first line of the normalize stage's summary.
std::string normalized_line(const Finished& run) {
  const std::size_t at = run.out.find("normalization and compact QC complete: ");
  return at == std::string::npos ? run.err : run.out.substr(at, run.out.find('\n', at) - at);
}

bool reused(const Finished& run) { return normalized_line(run).ends_with("normalized_data_reused=true"); }

TEST(ChangedPlates, ThePlatesChangedInPlaceAreImportedAgainAndTheDeepCheckRefusesTheOldData) {
  ScratchDir scratch;
  const fs::path inside = prepared_with_screen_inside(scratch.path() / "inside");
  copy_whole(kExamples, scratch.path() / "screen");
  const fs::path outside_screen = fs::canonical(scratch.path() / "screen");
  expect_ran({"big", "init", (scratch.path() / "outside").string(), "--phenotype", "size"});
  const fs::path outside = fs::canonical(scratch.path() / "outside");
  expect_ran({"big", "prepare", outside.string(), "--manifest", (outside_screen / "manifest.csv").string()});

  const struct {
    fs::path root;
    fs::path screen;
  } cases[] = {{inside, inside / "raw"}, {outside, outside_screen}};
  std::string tables_after[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const fs::path& root = cases[i].root;
    SCOPED_TRACE(root.string());
    expect_ran({"big", "run", root.string()});
    const std::string before = read_whole_file(root / kNormalizedTable);

    remeasure_plates(cases[i].screen / "plates");
    const std::string prepare_again =
        "tarvix --force big prepare " + quoted(root) + " --manifest " + quoted(cases[i].screen / "manifest.csv");
    EXPECT_EQ(big({"next", root.string()}).out, prepare_again + "\n");
    expect_ran({"--force", "big", "prepare", root.string(), "--manifest", (cases[i].screen / "manifest.csv").string()});
    // Prepared with the new bytes, the normalized data still of the old: refused, naming the stage, the
    // first plate file whose bytes it did not import, and the command.
    const std::string normalize_again = "tarvix --force big normalize " + quoted(root);
    EXPECT_EQ(check(root, true), "the normalize stage needs updating: " + (cases[i].screen / kFirstPlate).string() +
                                     " changed since the stage ran; run: " + normalize_again + "\n" + kStale);
    EXPECT_EQ(big({"next", root.string()}).out, normalize_again + "\n");

    const Finished normalized = tarvix::testing::run_tarvix({"--force", "big", "normalize", root.string()});
    EXPECT_EQ(normalized.code, 0) << normalized.err;
    EXPECT_FALSE(reused(normalized)) << normalized_line(normalized);
    tables_after[i] = read_whole_file(root / kNormalizedTable);
    EXPECT_NE(tables_after[i], before);
    EXPECT_EQ(check(root, true), "passed");

    // Prepared again from the same bytes: what was saved serves.
    expect_ran({"--force", "big", "prepare", root.string(), "--manifest", (cases[i].screen / "manifest.csv").string()});
    const Finished again = tarvix::testing::run_tarvix({"--force", "big", "normalize", root.string()});
    EXPECT_TRUE(reused(again)) << normalized_line(again);
    EXPECT_EQ(read_whole_file(root / kNormalizedTable), tables_after[i]);
  }
  // Both normalized the same new measurements.
  EXPECT_EQ(tables_after[0], tables_after[1]);
}

TEST(ChangedPlates, APlateChangedInPlaceKeepingItsLengthAndTimeIsImportedAgainAndTheDeepCheckSaysWhatToRun) {
  ScratchDir scratch;
  const fs::path root = prepared_with_screen_inside(scratch.path() / "project");
  expect_ran({"big", "run", root.string()});
  const std::string before = read_whole_file(root / kImportedDataset);
  // "2242" becomes "9242": the same length, the time put back, as `cp -p` of a corrected file leaves it.
  const fs::path plate = root / "raw" / kFirstPlate;
  overwrite_keeping_stamp(plate, kFirstSizeOffset, "9");

  // The stamps vouch for every stage; only the bytes tell.
  EXPECT_EQ(check(root, false), "passed");
  const std::string prepare_again =
      "tarvix --force big prepare " + quoted(root) + " --manifest " + quoted(root / "raw/manifest.csv");
  const std::string prepare_stale =
      "the prepare stage needs updating: " + plate.string() + " changed since the stage ran; run: " + prepare_again + "\n";
  EXPECT_EQ(check(root, true), prepare_stale + kStale);
  const Finished repair = big({"repair", root.string()});
  EXPECT_EQ(repair.code, 1);
  EXPECT_TRUE(repair.err.ends_with(prepare_stale + kStale)) << repair.err;

  // Forced, normalize hashes the plate files and imports the changed bytes.
  const Finished normalized = tarvix::testing::run_tarvix({"--force", "big", "normalize", root.string()});
  EXPECT_EQ(normalized.code, 0) << normalized.err;
  EXPECT_FALSE(reused(normalized)) << normalized_line(normalized);
  const std::string after = read_whole_file(root / kImportedDataset);
  EXPECT_NE(after, before);

  // The road the check names: prepare again, then normalize, which finds the bytes it imported.
  EXPECT_EQ(check(root, true), prepare_stale + kStale);
  expect_ran({"--force", "big", "prepare", root.string(), "--manifest", (root / "raw/manifest.csv").string()});
  EXPECT_EQ(big({"next", root.string()}).out, "tarvix --force big normalize " + quoted(root) + "\n");
  const Finished again = tarvix::testing::run_tarvix({"--force", "big", "normalize", root.string()});
  EXPECT_TRUE(reused(again)) << normalized_line(again);
  EXPECT_EQ(read_whole_file(root / kImportedDataset), after);
  EXPECT_EQ(check(root, true), "passed");
}

// The normalize manifest as an earlier version wrote it: its declared record (the plate list) and no
// plate file.
void drop_plate_records(const fs::path& root) {
  const fs::path path = root / "provenance/normalize.json";
  auto manifest = project::read_stage_manifest_file(platform::Location::outside(path));
  ASSERT_TRUE(manifest) << manifest.error().message();
  manifest->inputs.resize(1);
  manifest->input_metadata.resize(1);
  ASSERT_TRUE(project::write_stage_manifest(platform::Location::outside(path), true, *manifest));
}

TEST(ChangedPlates, AnEarlierVersionsNormalizeRecordIsJudgedByWhatPrepareRecordedAndTheBytesNow) {
  ScratchDir scratch;
  const fs::path root = prepared_with_screen_inside(scratch.path() / "project");
  expect_ran({"big", "run", root.string()});
  drop_plate_records(root);
  const std::string review = "tarvix big thresholds " + quoted(root) + "\n";

  // Nothing changed: every command agrees that the road goes on.
  EXPECT_EQ(big({"next", root.string()}).out, review);
  EXPECT_EQ(check(root, false), "passed");
  EXPECT_EQ(check(root, true), "passed");
  const Finished repair = big({"repair", root.string()});
  EXPECT_EQ(repair.code, 0) << repair.err;
  EXPECT_EQ(big({"next", root.string()}).out, review);

  // A plate changed in place: the bytes now differ from what prepare recorded, which is all that can be
  // told; what normalize imported is not claimed.
  overwrite_keeping_stamp(root / "raw" / kFirstPlate, kFirstSizeOffset, "9");
  const std::string deep = check(root, true);
  EXPECT_TRUE(deep.starts_with("the prepare stage needs updating: ")) << deep;
  EXPECT_TRUE(deep.ends_with(kStale)) << deep;

  // Forced, normalize cannot know which bytes the saved data came from: it imports, and records them.
  const Finished normalized = tarvix::testing::run_tarvix({"--force", "big", "normalize", root.string()});
  EXPECT_EQ(normalized.code, 0) << normalized.err;
  EXPECT_FALSE(reused(normalized)) << normalized_line(normalized);
  const Finished again = tarvix::testing::run_tarvix({"--force", "big", "normalize", root.string()});
  EXPECT_TRUE(reused(again)) << normalized_line(again);
}

// A plate file of the sample screen's size (16x24) that measured only the given positions, every other
// one missing.
std::string plate_with_interior(const std::vector<std::pair<int, int>>& present) {
  std::string lines = "row\tcolumn\tsize\tcircularity\n";
  for (int row = 1; row <= 16; ++row) {
    for (int column = 1; column <= 24; ++column) {
      const bool kept = std::find(present.begin(), present.end(), std::pair(row, column)) != present.end();
      lines += std::to_string(row) + "\t" + std::to_string(column) + "\t" +
               (kept ? std::to_string(1000 * column) + "\t0.9\n" : "NA\tNA\n");
    }
  }
  return lines;
}

TEST(ChangedPlates, APlateThatCannotBeNormalizedIsNamedByItsFileAndKey) {
  ScratchDir scratch;
  const std::string key =
      "PlateKey { condition: ConditionId(\"control\"), detail: None, source_plate: SourcePlateId(\"SP01\"), batch: "
      "BatchId(\"B1\"), replicate: ReplicateId(\"R1\") }";
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> interior;
    std::string failure;  // before the plate's file; "{key}" where the message names the key itself
  } cases[] = {
      {"nothing between the trimmed ends", {{5, 5}, {5, 6}, {5, 7}}, "PMM trimmed interior contains fewer than two values"},
      {"one interior value", {{5, 5}}, "plate " + key + " has fewer than two valid interior values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = prepared_with_screen_inside(scratch.path() / c.name);
    const fs::path plate = root / "raw" / kFirstPlate;
    std::ofstream(plate, std::ios::trunc) << plate_with_interior(c.interior);
    expect_ran({"--force", "big", "prepare", root.string(), "--manifest", (root / "raw/manifest.csv").string()});

    const Finished normalized = big({"normalize", root.string()});
    EXPECT_EQ(normalized.code, 1);
    // The key is added only where the message does not name it already.
    const std::string named_key = c.failure.find(key) == std::string::npos ? ", " + key : "";
    EXPECT_TRUE(normalized.err.ends_with("insufficient data: " + c.failure + " in plate file " + plate.string() +
                                         named_key + "\n"))
        << normalized.err;
  }
}

// The second plate of the sample screen in manifest order: the first keeps the screen's size (16, 24).
constexpr const char* kSecondPlate = "plates/control__SP01__B1__R2.tsv";

// A plate the import refuses: `big run` names its file and the text found on the line before the
// error, as the flat commands do, and for plates of several sizes a file of each size, wherever the odd
// one stands, so that the user knows which of the screen's files to mend. `big next` then names the
// file to mend, and the prepare that takes it in again, rather than the normalize that would fail the
// same way; once that is done it goes on to the normalize.
TEST(ChangedPlates, APlateThatCannotBeImportedIsNamedByItsFileAndWhatWasFound) {
  ScratchDir scratch;
  std::string small_plate = "row\tcolumn\tsize\tcircularity\n";
  for (int row = 1; row <= 8; ++row)
    for (int column = 1; column <= 12; ++column)
      small_plate += std::to_string(row) + "\t" + std::to_string(column) + "\t1000\t0.9\n";
  std::string unit_plate = read_whole_file(kExamples / kSecondPlate);
  unit_plate.replace(unit_plate.find('\t', kFirstSizeOffset), 0, " kg");
  const std::string unit_found =
      "\"" + unit_plate.substr(kFirstSizeOffset, unit_plate.find(" kg") + 3 - kFirstSizeOffset) + "\"";
  const std::string sizes = "coordinate error: inconsistent plate dimensions: {(8, 12), (16, 24)}\n";
  const struct {
    const char* name;
    const char* changed;  // the plate file written anew, the one to mend
    std::string plate;
    std::string err;  // "{first}" and "{second}" where it names the screen's first and second plate files
  } cases[] = {
      {"another size, first in the manifest", kFirstPlate, small_plate,
       "in plate file {first}: found (8, 12), the size of 1 of 36 plates\n"
       "in plate file {second}: found (16, 24), the size of 35 of 36 plates\n" + sizes},
      {"another size, after the first", kSecondPlate, small_plate,
       "in plate file {second}: found (8, 12), the size of 1 of 36 plates\n"
       "in plate file {first}: found (16, 24), the size of 35 of 36 plates\n" + sizes},
      {"a unit after the size", kSecondPlate, unit_plate,
       "in plate file {second}: found " + unit_found + "\nparse error at {second}: invalid phenotype at (1,1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = scratch.path() / c.name;
    expect_ran({"big", "init", at.string(), "--phenotype", "size"});
    copy_whole(kExamples, at / "raw");
    const fs::path root = fs::canonical(at);
    std::ofstream(root / "raw" / c.changed, std::ios::trunc) << c.plate;
    expect_ran({"big", "prepare", root.string(), "--manifest", (root / "raw/manifest.csv").string()});

    const Finished run = big({"run", root.string()});
    EXPECT_EQ(run.code, 1);
    std::string err = c.err;
    for (const auto& [word, plate] : {std::pair{"{first}", kFirstPlate}, std::pair{"{second}", kSecondPlate}})
      for (std::size_t named = err.find(word); named != std::string::npos; named = err.find(word))
        err.replace(named, std::string(word).size(), (root / "raw" / plate).string());
    EXPECT_TRUE(run.err.ends_with(err)) << run.err;
    // Asked twice in a row, never the failing command: the file to mend, then the prepare that takes
    // the mended file in, after which the road goes on.
    const std::string prepare = "tarvix --force big prepare " + quoted(root) + " --manifest " +
                                quoted(root / "raw/manifest.csv");
    const std::string mend = "mend " + quoted(root / "raw" / c.changed) + " then run: " + prepare + "\n";
    for (int asked = 0; asked < 2; ++asked) EXPECT_EQ(big({"next", root.string()}).out, mend);
    fs::copy_file(kExamples / c.changed, root / "raw" / c.changed, fs::copy_options::overwrite_existing);
    expect_ran({"--force", "big", "prepare", root.string(), "--manifest", (root / "raw/manifest.csv").string()});
    EXPECT_TRUE(big({"next", root.string()}).out.ends_with(" big normalize " + quoted(root) + "\n"));
  }
}

}  // namespace
}  // namespace changed_plates_test
}  // namespace tarvix::cli::big
