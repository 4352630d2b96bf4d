// Plate files measured again in place, the plate list naming the same paths, through the built program
// and the lines `big next` prints: the deep check refuses normalized data imported from the old bytes,
// the normalize stage imports the new ones (its table follows them), and with the plates unchanged a
// rerun still reuses what it saved. Once with the screen inside the project (recorded relative to its
// root), once outside it (recorded by absolute path).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/big/screen_copies.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace changed_plates_test {
namespace {

namespace fs = std::filesystem;
using namespace screen_copies;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::ScratchDir;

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
    // Prepared with the new bytes, the normalized data still of the old: refused, naming the stage.
    EXPECT_EQ(check(root, true),
              "invalid configuration: the normalized data was imported from other plate bytes than the plate files "
              "the project names now; rerun normalize with global --force\n");
    EXPECT_EQ(big({"next", root.string()}).out, "tarvix --force big normalize " + quoted(root) + "\n");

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

}  // namespace
}  // namespace changed_plates_test
}  // namespace tarvix::cli::big
