// Projects copied and moved whole, through the built program: with its screen inside, a copy (`cp -a`)
// or a moved project reads its own plate files, and the deep check vouches for those; a copy of a
// project an older version prepared, whose plate list named the plate files by absolute path, is stale
// and sends the user to prepare again from its own manifest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/analysis/hashing.hpp"
#include "project/persistence/file_stamps.hpp"
#include "project/persistence/record_files.hpp"
#include "project/persistence/stage_manifest.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/stamped_edit.hpp"
#include "tests/support/tarvix_binary.hpp"
#include "tests/cli/big/screen_copies.hpp"

namespace tarvix::cli::big {
namespace copied_project_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

using namespace screen_copies;

// The normalized table of the sample screen read where it lies in the source tree.
const std::string& reference_table() {
  static ScratchDir scratch;
  static const std::string table = [] {
    const fs::path root = scratch.path() / "reference";
    expect_ran({"big", "init", root.string(), "--phenotype", "size"});
    expect_ran({"big", "prepare", root.string(), "--manifest", (kExamples / "manifest.csv").string()});
    expect_ran({"big", "run", root.string()});
    return read_whole_file(root / kNormalizedTable);
  }();
  return table;
}

TEST(CopiedProject, ACopyReadsItsOwnPlateFilesAndTheDeepCheckHashesThem) {
  ScratchDir scratch;
  const fs::path original = prepared_with_screen_inside(scratch.path() / "A");
  // Recorded relative to the root: the plate files and the manifest they came from.
  const std::string plate_list = read_whole_file(original / "inputs/plates.json");
  EXPECT_TRUE(plate_list.starts_with(R"([{"path":"raw/plates/control__SP01__B1__R1.tsv","condition")")) << plate_list;
  EXPECT_EQ(plate_list.find(original.string()), std::string::npos) << plate_list;
  EXPECT_NE(read_whole_file(original / "tarvix.json").find(R"("manifest": "raw/manifest.csv")"), std::string::npos);

  copy_whole(original, scratch.path() / "B");
  const fs::path copy = fs::canonical(scratch.path() / "B");
  remeasure_plates(original / "raw/plates");
  expect_ran({"big", "run", copy.string()});
  expect_ran({"--force", "big", "prepare", original.string(), "--manifest", (original / "raw/manifest.csv").string()});
  expect_ran({"big", "run", original.string()});
  // The copy normalized the screen as it was copied, the original its new measurements.
  EXPECT_EQ(read_whole_file(copy / kNormalizedTable), reference_table());
  EXPECT_NE(read_whole_file(original / kNormalizedTable), reference_table());

  // The deep check reads the copy's own plate files: one altered in place, its stamp kept, fails it.
  EXPECT_EQ(check(copy, true), "passed");
  tarvix::testing::overwrite_keeping_stamp(copy / "raw/plates/control__SP01__B1__R1.tsv", 30, "9");
  EXPECT_EQ(check(copy, false), "passed");
  EXPECT_EQ(check(copy, true), "the prepare stage needs updating: " +
                                   (copy / "raw/plates/control__SP01__B1__R1.tsv").string() +
                                   " changed since the stage ran; run: tarvix --force big prepare '" + copy.string() +
                                   "' --manifest '" + (copy / "raw/manifest.csv").string() +
                                   "'\ninvalid configuration: one or more project stages need updating\n");
  EXPECT_EQ(check(original, true), "passed");
}

TEST(CopiedProject, AMovedProjectAndACopyOfAMovedOriginalReadTheirOwnPlateFiles) {
  ScratchDir scratch;
  const fs::path original = prepared_with_screen_inside(scratch.path() / "A");
  copy_whole(original, scratch.path() / "B");
  fs::create_directories(scratch.path() / "far");
  fs::rename(original, scratch.path() / "far/A");
  for (const fs::path& root : {scratch.path() / "B", scratch.path() / "far/A"}) {
    SCOPED_TRACE(root.string());
    expect_ran({"big", "run", root.string()});
    EXPECT_EQ(read_whole_file(root / kNormalizedTable), reference_table());
    EXPECT_EQ(check(root, true), "passed");
  }
}

// The plate list as an older version wrote it: every plate file by its absolute path, and the prepare
// manifest's record of the list made to match, as that version had committed it.
void write_older_plate_list(const fs::path& root) {
  const fs::path list = root / "inputs/plates.json";
  std::string text = read_whole_file(list);
  const std::string relative = R"("path":"raw/)";
  for (auto at = text.find(relative); at != std::string::npos; at = text.find(relative, at + 1))
    text.replace(at, relative.size(), R"("path":")" + root.string() + "/raw/");
  std::ofstream(list, std::ios::trunc) << text;
  const fs::path path = root / "provenance/prepare.json";
  auto manifest = project::read_stage_manifest_file(platform::Location::outside(path));
  ASSERT_TRUE(manifest) << manifest.error().message();
  manifest->outputs[0].second = *core::hash_file_sha256(platform::Location::outside(list));
  manifest->output_metadata[0] = *project::stamp_project_file(tarvix::testing::opened_root(root) / "inputs/plates.json");
  ASSERT_TRUE(project::write_stage_manifest(platform::Location::outside(path), true, *manifest));
}

TEST(CopiedProject, ACopyOfAnOlderProjectIsStaleUntilPreparedFromItsOwnManifest) {
  ScratchDir scratch;
  const fs::path original = prepared_with_screen_inside(scratch.path() / "A");
  write_older_plate_list(original);
  // Where it was prepared, an older project reads its own plate files and stays as it was.
  EXPECT_EQ(check(original, true), "passed");

  copy_whole(original, scratch.path() / "B");
  const fs::path copy = fs::canonical(scratch.path() / "B");
  remeasure_plates(original / "raw/plates");
  const std::string moved = "the project was moved or copied from " + original.string() +
                            " and its plate list still names the plate files there; rerun prepare with global "
                            "--force and a manifest of the project's own\n";
  EXPECT_EQ(check(copy, false), "invalid configuration: one or more project stages need updating: " + moved);
  EXPECT_EQ(check(copy, true), "invalid configuration: one or more project stages need updating: " + moved);
  const Finished normalize = big({"normalize", copy.string()});
  EXPECT_EQ(normalize.code, 1);
  EXPECT_TRUE(normalize.err.ends_with("invalid configuration: prepared inputs are missing or need updating: " + moved))
      << normalize.err;
  const Finished run = run_tarvix({"--output-format", "jsonl", "big", "run", copy.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("This project was moved or copied from " + original.string() +
                         ": its plate list still names the plate files there. Rerun prepare with global --force "
                         "and a manifest of this project's own."),
            std::string::npos)
      << run.out;

  // The next command prepares from the copy's own manifest, and the copy then reads its own plates.
  const Finished next = big({"next", copy.string()});
  EXPECT_EQ(next.out, "tarvix --force big prepare '" + copy.string() + "' --manifest '" + copy.string() +
                          "/raw/manifest.csv'\n");
  expect_ran({"--force", "big", "prepare", copy.string(), "--manifest", (copy / "raw/manifest.csv").string()});
  expect_ran({"big", "run", copy.string()});
  EXPECT_EQ(read_whole_file(copy / kNormalizedTable), reference_table());
  EXPECT_EQ(check(copy, true), "passed");
}

// An older version recorded the manifest as given, relative to the folder it ran in ("sub"); the
// project then moved. The next command names the project's own copy of it, or asks for a manifest.
TEST(CopiedProject, TheNextCommandOfAMovedOlderProjectNamesItsOwnManifestNeverAPathFromAnotherFolder) {
  ScratchDir scratch;
  const fs::path original = prepared_with_screen_inside(scratch.path() / "sub/proj");
  write_older_plate_list(original);
  const fs::path config = original / "tarvix.json";
  std::string request = read_whole_file(config);
  const std::string recorded = R"("manifest": "raw/manifest.csv")";
  request.replace(request.find(recorded), recorded.size(), R"("manifest": "proj/raw/manifest.csv")");
  std::ofstream(config, std::ios::trunc) << request;
  fs::rename(original, scratch.path() / "moved");
  const fs::path moved = fs::canonical(scratch.path() / "moved");

  EXPECT_EQ(big({"next", moved.string()}).out, "tarvix --force big prepare '" + moved.string() + "' --manifest '" +
                                                  moved.string() + "/raw/manifest.csv'\n");
  fs::remove(moved / "raw/manifest.csv");
  EXPECT_EQ(big({"next", moved.string()}).out,
            "fill " + moved.string() + "/inputs/plates.json then run: tarvix --force big prepare '" + moved.string() +
                "' --manifest '" + moved.string() + "/inputs/plates.json'\n");
}

// The program records a plate file inside the project relative to the root and one outside absolute: a
// relative plate path that climbs was written by another hand, and the list holding it is corrupt.
TEST(CopiedProject, ARecordedRelativePlatePathThatClimbsIsACorruptRecord) {
  ScratchDir scratch;
  const fs::path root = prepared_with_screen_inside(scratch.path() / "A");
  const fs::path list = root / "inputs/plates.json";
  std::string climbing = read_whole_file(list);
  climbing.replace(climbing.find(R"("path":"raw/)"), 12, R"("path":"../A/raw/)");
  std::ofstream(list, std::ios::trunc) << climbing;
  const Finished status = big({"status", root.string()});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "invalid configuration: project record is corrupt: recorded path "
                        "../A/raw/plates/control__SP01__B1__R1.tsv in inputs/plates.json leads outside the project "
                        "root\n");
}

// An older version recorded the prepare request's manifest and input folders as typed, relative to the
// folder it ran in: not paths below the root, so no corrupt record, but never looked for beneath it
// either. A screen lies where "../screen" joined to the root would lead, and the next command still
// asks for a manifest of the project's own.
TEST(CopiedProject, AManifestAnOlderVersionRecordedAsTypedIsKeptAsItIsNeverJoinedToTheRoot) {
  ScratchDir scratch;
  const fs::path root = prepared_with_screen_inside(scratch.path() / "sub/p");
  copy_whole(kExamples, scratch.path() / "sub/screen");
  const fs::path config = root / "tarvix.json";
  const std::string prepared = read_whole_file(config);
  const std::string fill = "fill " + root.string() + "/inputs/plates.json then run: tarvix --force big prepare '" +
                           root.string() + "' --manifest '" + root.string() + "/inputs/plates.json'\n";
  const std::string recorded = "\"manifest\": \"raw/manifest.csv\",\n    \"input\": []";
  const struct {
    const char* manifest;
    const char* input;
  } typed[] = {
      {R"("../screen/manifest.csv")", "[]"},
      {R"("screen/manifest.csv")", "[]"},
      {"null", R"(["../screen/plates"])"},
  };
  for (const auto& t : typed) {
    SCOPED_TRACE(std::string(t.manifest) + " " + t.input);
    std::string request = prepared;
    ASSERT_NE(request.find(recorded), std::string::npos) << request;
    request.replace(request.find(recorded), recorded.size(),
                    "\"manifest\": " + std::string(t.manifest) + ",\n    \"input\": " + t.input);
    std::ofstream(config, std::ios::trunc) << request;
    const Finished status = big({"status", root.string()});
    EXPECT_EQ(status.code, 0) << status.err;
    const Finished next = big({"next", root.string()});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.out, fill);
  }
}

}  // namespace
}  // namespace copied_project_test
}  // namespace tarvix::cli::big
