// The whole guided road on the sample screen in setups a user may choose for good reasons: paths given
// relative to another working folder or climbing with "..", a project reached through a linked folder
// or holding links of its own, plates kept inside the project, the project moved or copied whole, and
// exports written outside it. Every step succeeds and the exported files are byte for byte those of a
// plain project, whether the door resolves with openat2 or by its own walk (strace answering openat2 as
// a system without it would).
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/cli/big/screen_copies.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace legitimate_setups_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::RunOptions;
using tarvix::testing::ScratchDir;

// What becomes of a project with its plates inside once it is prepared or computed: copied or moved
// whole to "Q" beside it, the road then going on there. The old place is left holding remeasured plates,
// so that a project still reading them there shows it in its exports or its deep check.
enum class Turn { none, copied_after_prepare, moved_after_computing };

// In the spellings, "{s}" stands for the scratch folder and "{e}" for the sample screen's folder.
struct Arrangement {
  const char* name;
  std::string folder;    // where the road's commands run, from the scratch folder
  std::string project;   // the project as they name it
  std::string manifest;  // as prepare is given it; the gene maps are the "gene-maps" beside it
  std::string screen{};  // where a copy of the sample screen is put once the project exists
  bool linked_home = false;  // "home" in the scratch folder is a link to "real" beside it
  // Folders of the project made links, once it exists, to "<folder>_real" beside them, spelled as given.
  std::vector<std::pair<std::string, std::string>> links{};
  Turn turn = Turn::none;
  std::vector<std::vector<std::string>> after{};  // run from the scratch folder once the road is done
  std::string outside{};  // a folder the `after` commands export the bundle and the table ("t.csv") into
};

// The road after init; "{p}" is the project as the commands name it at that point, "{m}" the manifest
// and "{g}" the gene maps' folder.
const std::vector<std::vector<std::string>> kRoad = {
    {"big", "prepare", "{p}", "--manifest", "{m}"},
    {"big", "run", "{p}"},
    {"big", "thresholds", "{p}"},
    {"big", "thresholds", "{p}", "--apply", "{p}/qc/thresholds.json"},
    {"big", "import-gene-maps", "{p}", "--input-directory", "{g}", "--yes"},
    {"big", "run", "{p}"},
    {"big", "status", "{p}"},
    {"big", "check", "{p}", "--deep"},
    {"big", "export", "quorvane", "{p}"},
    {"big", "export", "table", "{p}", "qc/threshold-suggestions.tarvixt", "{p}/exports/t.csv"},
};
constexpr std::size_t kPrepare = 0, kApproval = 3, kSecondRun = 5;

constexpr std::array<const char*, 6> kBundleSuffixes = {".csv", "_Normalised.csv", "_curated_dataset.csv",
                                                        "_curated_Normalised.csv", "_S_scores.csv",
                                                        "_Curated_S_scores.csv"};

std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values)
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  return text;
}

std::vector<std::string> filled(std::vector<std::string> words,
                                const std::vector<std::pair<std::string, std::string>>& values) {
  for (std::string& word : words) word = filled(word, values);
  return words;
}

// The six bundle files (their names without the prefix) and the table, by content.
using Exported = std::map<std::string, std::string>;
constexpr const char* kMissing = "(missing)";

Exported read_exports(const fs::path& bundle, const std::string& prefix, const fs::path& table) {
  Exported files;
  const auto read = [](const fs::path& path) { return fs::exists(path) ? read_whole_file(path) : kMissing; };
  for (const char* suffix : kBundleSuffixes) files[suffix] = read(bundle / (prefix + suffix));
  files["table"] = read(table);
  return files;
}

// The names whose bytes differ, with both sizes: the files themselves are too large to show.
std::vector<std::string> differing(const Exported& found, const Exported& plain) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : plain) {
    const auto it = found.find(name);
    const std::string other = it == found.end() ? kMissing : it->second;
    if (other != bytes)
      names.push_back(name + ": " + std::to_string(other.size()) + " bytes, plain " + std::to_string(bytes.size()));
  }
  return names;
}

struct Outcome {
  std::string failure;  // the first command that failed and its standard error; empty when none did
  fs::path root;        // where the project lies at the end, every link resolved
  std::vector<std::pair<std::string, Exported>> exports;  // by where they were written
};

// Runs the road of `setup` in the scratch folder `scratch` with the program started as `door` says.
Outcome travel(const Arrangement& setup, const fs::path& scratch, const RunOptions& door) {
  using screen_copies::copy_whole;
  using screen_copies::remeasure_plates;
  const fs::path examples = tarvix::testing::sample_screen_folder();
  const std::vector<std::pair<std::string, std::string>> places{{"{s}", scratch.string()},
                                                                {"{e}", examples.string()}};
  Outcome outcome;
  const auto ran = [&](const std::vector<std::string>& words, const fs::path& folder) {
    RunOptions options = door;
    options.working_folder = folder;
    const Finished run = run_tarvix(words, options);
    if (run.code != 0)
      outcome.failure = ::testing::PrintToString(words) + " in " + folder.string() + " exited " +
                        std::to_string(run.code) + ": " + run.err;
    return run.code == 0;
  };

  if (setup.linked_home) {
    fs::create_directories(scratch / "real");
    fs::create_directory_symlink("real", scratch / "home");
  }
  const fs::path folder = scratch / setup.folder;
  fs::create_directories(folder);
  std::string project = filled(setup.project, places);
  const std::string manifest = filled(setup.manifest, places);
  const std::string maps = (fs::path(manifest).parent_path() / "gene-maps").string();
  if (!ran({"big", "init", project, "--phenotype", "size"}, folder)) return outcome;
  outcome.root = fs::canonical(folder / project);
  if (!setup.screen.empty()) copy_whole(examples, scratch / setup.screen);
  for (const auto& [name, target] : setup.links) {
    const fs::path link = outcome.root / name;
    if (fs::exists(link)) fs::rename(link, outcome.root / (name + "_real"));
    fs::create_directories(outcome.root / (name + "_real"));
    fs::create_directory_symlink(filled(target, places), link);
  }

  for (std::size_t step = 0; step < kRoad.size(); ++step) {
    // The review writes a blank decision; the user fills it in before the approval.
    if (step == kApproval) std::ofstream(folder / project / "qc/thresholds.json") << "{\"mean_p_min\": 0.25}\n";
    if (!ran(filled(kRoad[step], {{"{p}", project}, {"{m}", manifest}, {"{g}", maps}}), folder)) return outcome;
    const bool turning = (setup.turn == Turn::copied_after_prepare && step == kPrepare) ||
                         (setup.turn == Turn::moved_after_computing && step == kSecondRun);
    if (!turning) continue;
    const fs::path other = outcome.root.parent_path() / "Q";
    if (setup.turn == Turn::copied_after_prepare) {
      copy_whole(outcome.root, other);
    } else {
      fs::rename(outcome.root, other);
      fs::create_directories((scratch / setup.screen).parent_path());
      copy_whole(examples, scratch / setup.screen);
    }
    remeasure_plates(scratch / setup.screen / "plates");
    outcome.root = other;
    project = other.string();
  }
  for (const std::vector<std::string>& words : setup.after)
    if (!ran(filled(words, places), scratch)) return outcome;

  const std::string prefix = outcome.root.filename().string();
  outcome.exports.emplace_back("inside",
                               read_exports(outcome.root / "exports/quorvane", prefix, outcome.root / "exports/t.csv"));
  if (!setup.outside.empty())
    outcome.exports.emplace_back(
        "outside", read_exports(scratch / setup.outside, prefix, scratch / setup.outside / "t.csv"));
  return outcome;
}

// The exports of a project made the plain way, the manifest named by its absolute path; made once.
const Exported& plain_exports() {
  static ScratchDir scratch;
  static const Exported exported = [] {
    const Outcome plain = travel({.name = "plain", .folder = "", .project = "{s}/P", .manifest = "{e}/manifest.csv"},
                                fs::canonical(scratch.path()), {});
    EXPECT_EQ(plain.failure, "");
    if (plain.exports.empty()) return Exported{};
    // Missing on both sides would compare equal.
    for (const auto& [name, bytes] : plain.exports.front().second) EXPECT_NE(bytes, kMissing) << name;
    return plain.exports.front().second;
  }();
  return exported;
}

const std::vector<Arrangement> kArrangements = {
    {.name = "a relative manifest climbing from beside the project",
     .folder = "sub",
     .project = "p",
     .manifest = "../screen/manifest.csv",
     .screen = "screen",
     // Read again from another folder, by its absolute path.
     .after = {{"big", "status", "{s}/sub/p"}}},
    {.name = "a relative manifest climbing from inside the project",
     .folder = "P",
     .project = ".",
     .manifest = "../screen/manifest.csv",
     .screen = "screen"},
    {.name = "the manifest spelled through the project",
     .folder = "",
     .project = "{s}/P",
     .manifest = "{s}/P/../screen/manifest.csv",
     .screen = "screen"},
    {.name = "a project reached through a linked folder, its links spelled through it, a record named through "
             "them by its absolute path",
     .folder = "",
     .project = "{s}/home/P",
     .manifest = "{e}/manifest.csv",
     .linked_home = true,
     // "exports" leads to another folder inside the project: the exports there are the project's own.
     .links = {{"qc", "{s}/home/P/qc_real"}, {"scores", "../P/scores_real"}, {"exports", "exports_real"}},
     .after = {{"--force", "big", "export", "table", "{s}/home/P", "{s}/home/P/qc/threshold-suggestions.tarvixt",
                "{s}/home/P/exports/t.csv"}}},
    {.name = "a project reached through a linked folder, its links spelled through the real one",
     .folder = "",
     .project = "{s}/home/P",
     .manifest = "{e}/manifest.csv",
     .linked_home = true,
     .links = {{"qc", "{s}/real/P/qc_real"}, {"scores", "../P/scores_real"}, {"exports", "exports_real"}}},
    {.name = "plates inside the project, the project moved once computed",
     .folder = "",
     .project = "{s}/P",
     .manifest = "{s}/P/screen/manifest.csv",
     .screen = "P/screen",
     .turn = Turn::moved_after_computing},
    {.name = "plates inside the project, the project copied once prepared",
     .folder = "",
     .project = "{s}/P",
     .manifest = "{s}/P/screen/manifest.csv",
     .screen = "P/screen",
     .turn = Turn::copied_after_prepare},
    {.name = "exports outside the project as well",
     .folder = "",
     .project = "{s}/P",
     .manifest = "{e}/manifest.csv",
     .after = {{"big", "export", "quorvane", "{s}/P", "--output", "{s}/outside"},
               {"big", "export", "table", "{s}/P", "qc/threshold-suggestions.tarvixt", "{s}/outside/t.csv"}},
     .outside = "outside"},
};

// One road a test, so that the roads spread over the test processes: the door that resolves with
// openat2 and the walk a system without it takes (strace answering openat2 as such a system would),
// each with every arrangement.
class LegitimateSetups : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {};

TEST_P(LegitimateSetups, TheWholeRoadSucceedsAndExportsWhatAPlainProjectDoes) {
  const auto [walk, index] = GetParam();
  const Arrangement& setup = kArrangements[index];
  SCOPED_TRACE(std::string(walk ? "walk: " : "openat2: ") + setup.name);
  const Exported& plain = plain_exports();
  ASSERT_FALSE(plain.empty());
  const RunOptions door = walk ? tarvix::testing::under_strace_injecting("openat2:error=ENOSYS") : RunOptions{};
  ScratchDir dir;
  const Outcome outcome = travel(setup, fs::canonical(dir.path()), door);
  ASSERT_EQ(outcome.failure, "");
  for (const auto& [place, files] : outcome.exports)
    EXPECT_EQ(differing(files, plain), std::vector<std::string>{}) << place;
  for (const auto& [name, target] : setup.links) EXPECT_TRUE(fs::is_symlink(outcome.root / name)) << name;
}

INSTANTIATE_TEST_SUITE_P(EveryArrangementThroughBothDoors, LegitimateSetups,
                         ::testing::Combine(::testing::Bool(), ::testing::Range<std::size_t>(0, kArrangements.size())),
                         [](const ::testing::TestParamInfo<std::tuple<bool, std::size_t>>& info) {
                           return std::string(std::get<0>(info.param) ? "Walk" : "OpenAt2") + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace legitimate_setups_test
}  // namespace tarvix::cli::big
