// `big normalize`: its command line, and the built program on a project prepared over the sample screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/big/big_tree.hpp"
#include "cli/cli_conversion.hpp"
#include "project/persistence/project_file.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/converted_big_command.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace normalize_command_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::expect_command_failure;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

// Hands the first test the typed command, so option values can be compared as fields instead of
// being read out of the program's output.
Normalize converted(const std::vector<std::string>& words) {
  return ::tarvix::testing::converted_big_command<Normalize>(words);
}

TEST(BigNormalizeCommand, TakesItsOptionsAnywhere) {
  const Normalize plain = converted({"big", "normalize", "proj"});
  EXPECT_EQ(plain.project, "proj");
  // With no option given, both fields test false, so a caller can tell an absent option from a
  // given one.
  EXPECT_FALSE(plain.export_z_audit);
  EXPECT_FALSE(plain.threads);

  const Normalize both = converted({"big", "normalize", "--threads", "8", "proj", "--export-z-audit", "audit.txt"});
  EXPECT_EQ(both.project, "proj");
  EXPECT_EQ(both.export_z_audit, fs::path("audit.txt"));
  EXPECT_EQ(both.threads, 8u);
  EXPECT_EQ(converted({"big", "normalize", "p", "--threads=+8"}).threads, 8u);
  // Leading zeros are accepted and leave the value as it is, so 007 gives 7.
  EXPECT_EQ(converted({"big", "normalize", "p", "--threads", "007"}).threads, 7u);
  // This is 2^64 - 1, the largest count that converts. The next number up, 18446744073709551616,
  // is among the usage errors in the next test.
  EXPECT_EQ(converted({"big", "normalize", "p", "--threads", "18446744073709551615"}).threads, UINT64_MAX);
  // Zero is a well-formed number, so the conversion lets it through. Its refusal comes later, as
  // an invalid configuration, which ZeroThreadsIsRefusedBeforeTheProjectIsOpened checks.
  EXPECT_EQ(converted({"big", "normalize", "p", "--threads", "0"}).threads, 0u);
}

TEST(BigNormalizeCommand, UsageErrorsExitWithTwoAndTouchNothing) {
  for (const std::vector<std::string>& words : {
           // Only this first entry names its type: the braced list takes its element type from it,
           // and the entries after it are converted to the same vector. An option given twice is
           // an error even when both values agree, as in the pair of "--threads 4".
           std::vector<std::string>{"big", "normalize"},
           {"big", "normalize", ""},
           {"big", "normalize", "p", "--export-z-audit="},
           {"big", "normalize", "p", "--threads=-1"},
           {"big", "normalize", "p", "--threads", "1.5"},
           {"big", "normalize", "p", "--threads="},
           {"big", "normalize", "p", "--threads", "18446744073709551616"},
           {"big", "normalize", "p", "--threads", "4", "--threads", "4"},
           {"big", "normalize", "p", "q"},
           {"big", "normalize", "p", "--threads"},
       }) {
    const Finished run = run_tarvix(words);
    // Code 2 marks a command line that could not be used. The tests below expect 1 when a
    // well-formed command is refused by the state of the project.
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(words) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  }
}

// A project whose prepare stage is committed over the sample screen's plates, made through the library.
class BigNormalizeProgram : public ::testing::Test {
 protected:
  // Leaves a project that has its configuration but no prepared inputs. Tests that need those call
  // prepare() themselves, which lets AnUnpreparedProjectGetsThePreconditionMessage use the same
  // fixture. A failed assertion here keeps the test body from running.
  void SetUp() override {
    root = scratch.path() / "project";
    fs::create_directories(root);
    ASSERT_TRUE(project::write_project_config_file(
        tarvix::testing::opened_root(root), project::testing_support::project_of(core::AnalysisProfile::scientific_v1)));
  }

  void prepare() { project::testing_support::prepare_sample_screen(scratch, root); }

  // GoogleTest builds a new fixture object for each test, so no test sees the records that another
  // one wrote.
  ScratchDir scratch;
  fs::path root;
};

TEST_F(BigNormalizeProgram, WritesTheRecordsPrintsTheSummaryAndReusesOnlyWithForce) {
  prepare();
  // The summary prints the project path with symbolic links resolved, while the command gets the
  // path as it was made. The expected text therefore needs the canonical form.
  const std::string canonical = fs::canonical(root).string();
  const Finished first = run_tarvix({"big", "normalize", root.string(), "--threads", "2"});
  ASSERT_EQ(first.code, 0) << first.err;
  // The whole of standard output is compared, so an additional line or a changed count fails here.
  // The event lines go to standard error and are looked for below.
  EXPECT_EQ(first.out,
            "normalization and compact QC complete: 32 diagnostics (32 warnings), 32 observations dropped, "
            "normalized_data_reused=false\nQC summary: " + canonical + "/qc/original-summary.tarvixb\n"
            "components: z_normality=true, plate_mann_whitney=true, condition_mw_variance=true, "
            "direct_variance=true\n");
  EXPECT_NE(first.err.find("[Some(Normalize)] "), std::string::npos) << first.err;
  for (const char* record : {"artifacts/imported.tarvix", "artifacts/original-normalized.tarvix",
                             "artifacts/original-normalization.tarvixt", "qc/original-summary.tarvixb",
                             "qc/original-plates.tarvixt", "qc/threshold-suggestions.tarvixt", "provenance/normalize.json"})
    EXPECT_TRUE(fs::is_regular_file(root / record)) << record;
  // These bytes are the reference for both later runs: the refused one must not touch the dataset,
  // and the forced one must leave it identical.
  const std::string dataset = read_whole_file(root / "artifacts/original-normalized.tarvix");

  const Finished again = run_tarvix({"big", "normalize", root.string()});
  // Without --force, existing output stops the command. The words themselves were valid, so the
  // code is 1 and not 2.
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("output exists"), std::string::npos) << again.err;
  EXPECT_EQ(read_whole_file(root / "artifacts/original-normalized.tarvix"), dataset);

  const Finished forced = run_tarvix({"big", "normalize", root.string(), "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  // The first run printed false here. A forced run over saved data reports that it took the
  // imported and normalised datasets from disk.
  EXPECT_NE(forced.out.find("normalized_data_reused=true\n"), std::string::npos) << forced.out;
  EXPECT_NE(forced.err.find("using saved imported and normalised data"), std::string::npos) << forced.err;
  EXPECT_EQ(read_whole_file(root / "artifacts/original-normalized.tarvix"), dataset);
}

// The QC summary is no dataset: inspect says what it is rather than advising a re-import.
TEST_F(BigNormalizeProgram, InspectSaysWhatTheQcSummaryIs) {
  prepare();
  // The record under test comes from a real run, so inspect meets the same bytes a user would
  // have.
  ASSERT_EQ(run_tarvix({"big", "normalize", root.string()}).code, 0);
  const fs::path summary = root / "qc/original-summary.tarvixb";
  const Finished inspected = run_tarvix({"inspect", summary.string()});
  EXPECT_EQ(inspected.code, 1);
  EXPECT_EQ(inspected.out, "");
  EXPECT_EQ(inspected.err, "serialization error: " + summary.string() +
                               " is a Tarvix result record of kind \"qc\" (.tarvixb), not a dataset cache; inspect "
                               "reads the .tarvix datasets\n");
}

TEST_F(BigNormalizeProgram, ZeroThreadsIsRefusedBeforeTheProjectIsOpened) {
  // The project is fully prepared, so the thread count is the one thing left for the second
  // command below to be refused for.
  prepare();
  // Even a folder that is no project: the count is refused first.
  expect_command_failure(run_tarvix({"big", "normalize", (scratch.path() / "missing").string(), "--threads", "0"}),
                         "invalid configuration: execution threads must be greater than zero");
  // Comparing the event log before and after shows that the refused run added no event to it.
  const std::string events = read_whole_file(root / ".tarvix/runtime/events.jsonl");
  expect_command_failure(run_tarvix({"big", "normalize", root.string(), "--threads", "0"}),
                         "invalid configuration: execution threads must be greater than zero");
  EXPECT_FALSE(fs::exists(root / "artifacts/imported.tarvix"));
  EXPECT_EQ(read_whole_file(root / ".tarvix/runtime/events.jsonl"), events);
}

TEST_F(BigNormalizeProgram, AnUnpreparedProjectGetsThePreconditionMessage) {
  const Finished run = run_tarvix({"big", "normalize", root.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  // The newline at the start of the expected ending makes the message a whole last line, with
  // other output before it.
  EXPECT_TRUE(run.err.ends_with("\ninvalid configuration: prepared inputs are missing or need updating\n")) << run.err;
  EXPECT_FALSE(fs::exists(root / "artifacts/imported.tarvix"));
}

}  // namespace
}  // namespace normalize_command_test
}  // namespace tarvix::cli::big
