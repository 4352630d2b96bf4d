// `big score`: its command line, and the built program on a project over the sample screen whose
// thresholds stage is committed and whose gene maps are imported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/big/big_tree.hpp"
#include "cli/cli_conversion.hpp"
#include "tests/project/stages/score_ready_project.hpp"
#include "tests/support/converted_big_command.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace score_command_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

// Returns the typed Score for the words, so a test can compare its fields; exit codes and error
// text are checked through run_tarvix instead.
Score converted(const std::vector<std::string>& words) {
  return ::tarvix::testing::converted_big_command<Score>(words);
}

TEST(BigScoreCommand, TakesTheProjectAndTheExportFlagInAnyOrder) {
  const Score plain = converted({"big", "score", "proj"});
  EXPECT_EQ(plain.project, "proj");
  EXPECT_FALSE(plain.export_json);
  const Score exported = converted({"big", "score", "--export-json", "proj"});
  EXPECT_EQ(exported.project, "proj");
  EXPECT_TRUE(exported.export_json);
  EXPECT_TRUE(converted({"big", "score", "proj", "--export-json"}).export_json);
}

TEST(BigScoreCommand, UsageErrorsExitWithTwo) {
  // Each row breaks one rule: no project, an empty project, a value for the flag, the flag twice,
  // an unknown option, a second project. The first row spells out its type because the element
  // type of the braced list is deduced from it.
  for (const std::vector<std::string>& words : {
           std::vector<std::string>{"big", "score"},
           {"big", "score", ""},
           {"big", "score", "p", "--export-json=true"},
           {"big", "score", "p", "--export-json", "--export-json"},
           {"big", "score", "p", "--mode", "averaged"},
           {"big", "score", "p", "q"},
       }) {
    const Finished run = run_tarvix(words);
    // Code 2 sets a usage error apart from a request that parsed but failed, which ends with 1 in
    // the tests below.
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(words) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  }
}

// Every file of the project outside its runtime folder, with its bytes.
std::map<std::string, std::string> project_files(const fs::path& root) {
  // Keyed by relative path and sorted, so two snapshots compare equal whatever order the folder is
  // walked in.
  std::map<std::string, std::string> files;
  for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
    const fs::path relative = fs::relative(entry->path(), root);
    if (relative == ".tarvix") {
      // Skipping the entry alone would still visit the files beneath it; this call keeps the walk
      // out of the folder.
      entry.disable_recursion_pending();
      continue;
    }
    // Folders are not recorded, so an empty one left by a run does not show up as a difference.
    if (entry->is_regular_file()) files[relative.string()] = read_whole_file(entry->path());
  }
  return files;
}

// Builds the score-ready project once, on the first SetUp, and gives each test its own copy. The
// template is static because GoogleTest makes a new fixture object for each test; scratch, root
// and canonical belong to one test, which may therefore spoil its files freely.
class BigScoreProgram : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { template_.reset(); }

  void SetUp() override {
    if (!template_) {
      template_ = std::make_unique<ScratchDir>();
      project::testing_support::build_score_ready_project(*template_, template_->path() / "project",
                                                          core::AnalysisProfile::quorvane_compatible_v1);
      // A fatal assertion inside the builder returns only from the builder, so the failure is
      // looked up here. Dropping the template makes the next test build it again instead of
      // copying a half-built one, and the ASSERT after it keeps this test's body from running.
      if (HasFatalFailure()) template_.reset();
      ASSERT_FALSE(HasFatalFailure());
    }
    root = scratch.path() / "project";
    project::testing_support::copy_project_keeping_times(template_->path() / "project", root);
    // The program prints canonical paths, which differ from root when the scratch folder is
    // reached through a link. fs::canonical needs an existing path, hence after the copy.
    canonical = fs::canonical(root).string();
  }

  static inline std::unique_ptr<ScratchDir> template_;
  ScratchDir scratch;
  fs::path root;
  std::string canonical;
};

// Three records for each of the two branches, original and curated. A forced rerun must reproduce
// them byte for byte.
const std::vector<std::string> kRecords = {
    "scores/original-coordinate-scores.tarvixt", "scores/original-metadata.json", "scores/original-profiles.tarvixp",
    "scores/curated-coordinate-scores.tarvixt",  "scores/curated-metadata.json",  "scores/curated-profiles.tarvixp"};

// Three runs on one project, each relying on what the last one left: a first score, a rerun that
// is refused because the records exist, and a forced rerun that replaces them.
TEST_F(BigScoreProgram, WritesEveryRecordPrintsTheSummaryAndRefusesARerunWithoutForce) {
  const Finished first = run_tarvix({"big", "score", root.string()});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("scores and profiles complete: ")) << first.out;
  // The counts in the middle of the summary are left open; only its beginning and its end are
  // fixed.
  EXPECT_TRUE(first.out.ends_with(" missing scores\ncluster assignments: " + canonical + "/inputs/clusters.json\n"))
      << first.out;
  EXPECT_NE(first.err.find("scoring original normalized dataset"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("scoring curated normalized dataset"), std::string::npos) << first.err;
  std::map<std::string, std::string> records;
  for (const auto& record : kRecords) {
    // Fatal, so that a missing record stops the test before its bytes are read and kept for the
    // comparison after the forced run.
    ASSERT_TRUE(fs::is_regular_file(root / record)) << record;
    records[record] = read_whole_file(root / record);
  }
  EXPECT_TRUE(fs::is_regular_file(root / "provenance/score.json"));
  EXPECT_FALSE(fs::exists(root / "exports"));

  // The snapshot covers "exports" too, so the comparison also proves that the refused run
  // published no JSON although it was asked to.
  const auto before = project_files(root);
  const Finished again = run_tarvix({"big", "score", root.string(), "--export-json"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.ends_with("\nI/O error at " + canonical +
                                  "/scores/original-coordinate-scores.tarvixt: output exists\n"))
      << again.err;
  EXPECT_EQ(project_files(root), before);

  const Finished forced = run_tarvix({"big", "score", root.string(), "--export-json", "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  for (const auto& record : kRecords) EXPECT_EQ(read_whole_file(root / record), records[record]) << record;
  EXPECT_TRUE(fs::is_regular_file(root / "exports/original-profiles.json"));
  EXPECT_TRUE(fs::is_regular_file(root / "exports/curated-profiles.json"));
}

TEST_F(BigScoreProgram, APlaceholderGeneMapFailsWithItsPathAndWritesNothing) {
  // The temporary stream closes at the end of this statement, so the emptied map is on disk before
  // the snapshot is taken. The snapshot must come after the edit, or the edit itself would count
  // as a change.
  std::ofstream(root / "inputs/gene-map.json", std::ios::trunc) << "[]\n";
  const auto before = project_files(root);
  const Finished run = run_tarvix({"big", "score", root.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.ends_with("\ninvalid configuration: gene map is empty; fill " + canonical +
                                "/inputs/gene-map.json\n"))
      << run.err;
  EXPECT_EQ(project_files(root), before);
}

TEST_F(BigScoreProgram, ACorruptCuratedCacheIsRefusedAndTheProjectIsLeftAsItWas) {
  // Its header overwritten with its length and time kept: the stamps still match, the reader must
  // find the damage, after the original branch's records were written.
  const fs::path cache = root / "artifacts/curated-normalized.tarvix";
  std::string bytes = read_whole_file(cache);
  // Read before the file is rewritten, since writing moves the time; it is put back only after the
  // temporary stream has closed, as a later flush would move it again.
  const auto written = fs::last_write_time(cache);
  std::fill(bytes.begin(), bytes.begin() + 16, '\xff');
  std::ofstream(cache, std::ios::binary | std::ios::trunc) << bytes;
  fs::last_write_time(cache, written);
  const auto before = project_files(root);

  const Finished run = run_tarvix({"big", "score", root.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  // This progress line shows that the run got as far as the curated branch. Equal snapshots after
  // it then mean that the original branch's records were taken back, not that they were never
  // written.
  EXPECT_NE(run.err.find("scoring curated normalized dataset"), std::string::npos) << run.err;
  EXPECT_EQ(project_files(root), before);
}

// Every file below `folder`, as paths relative to it; none when it is missing.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  // A recursive iterator throws on a missing folder; returning an empty list lets the quarantine
  // check below hold whether or not that folder was ever made.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
  return files;
}

// The score's JSON is an export of the command, published after its commit wherever "exports" leads:
// a folder, a link inside the project or a link to a shared folder outside. A forced rerun whose
// curated export then fails keeps the change and says so; the original export published before it
// stands, and nothing is taken for another writer's file.
TEST_F(BigScoreProgram, TheJsonIsPublishedAfterTheCommitWhereverExportsLeads) {
  const struct {
    const char* name;
    const char* exports_link;  // "exports" is a link to this folder; none: a folder
  } cases[] = {
      {"a plain exports folder", nullptr},
      {"exports linked inside the project", "shared-exports"},
      {"exports linked to a shared folder outside", "../shared-outside"},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const auto& c = cases[index];
    SCOPED_TRACE(c.name);
    // Each case scores a project of its own, "p0" to "p2", so no case meets the records or exports
    // of another.
    const fs::path project = scratch.path() / ("p" + std::to_string(index));
    project::testing_support::copy_project_keeping_times(template_->path() / "project", project);
    fs::path exports = project / "exports";
    if (c.exports_link != nullptr) {
      // A relative link is resolved from the folder that holds it, here the project. For "p2",
      // "../shared-outside" thus means "shared-outside" beside the project, and lexically_normal
      // folds "p2/.." away to give the same path. The target is created before the link, so the
      // link never dangles.
      exports = (project / c.exports_link).lexically_normal();
      fs::create_directories(exports);
      fs::create_directory_symlink(c.exports_link, project / "exports");
    }
    const Finished first = run_tarvix({"big", "score", project.string(), "--export-json"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_TRUE(fs::is_regular_file(exports / "original-profiles.json"));
    // Marker text that no export contains: if it is gone after the forced run, the original export
    // was published again.
    std::ofstream(exports / "original-profiles.json", std::ios::trunc) << "earlier export\n";
    fs::remove(exports / "curated-profiles.json");
    // A folder standing where the curated file belongs makes that one publish fail, while the
    // original export can still be replaced.
    fs::create_directory(exports / "curated-profiles.json");

    const Finished failed = run_tarvix({"big", "score", project.string(), "--export-json", "--force"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("curated-profiles.json"), std::string::npos) << failed.err;
    // The exit code is 1 although the records were committed, so the message has to tell the user
    // that the stage's changes stand.
    EXPECT_TRUE(failed.err.ends_with("; the score stage's changes were kept\n")) << failed.err;
    EXPECT_EQ(failed.err.find("quarantine"), std::string::npos) << failed.err;
    EXPECT_EQ(files_below(project / ".tarvix/runtime/quarantine"), std::vector<std::string>{});
    // The marker has given way to real JSON, so the export published before the failure was not
    // rolled back.
    EXPECT_TRUE(read_whole_file(exports / "original-profiles.json").starts_with("{\"columns\":["));
    EXPECT_TRUE(fs::is_directory(exports / "curated-profiles.json"));
    // Publishing must write through the link and leave it a link, not put a folder in its place;
    // the plain case expects no link at all.
    EXPECT_EQ(fs::is_symlink(project / "exports"), c.exports_link != nullptr);
  }
}

}  // namespace
}  // namespace score_command_test
}  // namespace tarvix::cli::big
