// `big profile`: its command line, how a preset and the overrides make the requested settings, and the
// built program showing and changing a project's calculation fixes, with a change refused once another
// process has committed after the settings were read.
#include "cli/big/profile_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/big/big_runner.hpp"
#include "cli/cli_definition.hpp"
#include "project/persistence/project_file.hpp"
#include "tests/support/converted_big_command.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace big_profile_command_test {
namespace {

namespace fs = std::filesystem;
using project::CalculationSettings;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;
using P = core::AnalysisProfile;

// Unwraps args, the part that asks_for_calculation_change and requested_calculation_settings take.
CalculationArgs converted(const std::vector<std::string>& words) {
  return ::tarvix::testing::converted_big_command<Profile>(words).args;
}

TEST(BigProfileCommand, TakesAPresetAndEveryOverrideInAnyOrder) {
  const CalculationArgs plain = converted({"big", "profile", "P"});
  EXPECT_EQ(plain.project, Path("P"));
  // An option that was not typed stays empty, which is how it is told apart from one typed as
  // false. The change check below relies on that difference.
  EXPECT_FALSE(plain.preset);
  EXPECT_FALSE(plain.check_all_replicates);
  EXPECT_FALSE(plain.minimum_z_coverage_percent);
  EXPECT_FALSE(plain.minimum_experimental_replicates);
  EXPECT_FALSE(asks_for_calculation_change(plain));

  // The parser checks only that a value fits its type: 255 fits eight bits although it is over 100
  // percent, and +0 reads as 0. Both would be refused later, when the settings are validated, as
  // RefusalsExitWithOneAndWriteNothing shows with 101 and 0.
  const CalculationArgs full = converted(
      {"big", "profile", "--preset", "scientific-v1", "--check-all-replicates", "false",
       "--use-available-replicates=true", "P", "--respect-batch-grouping", "false",
       "--retain-untestable-replicates", "true", "--count-available-replicates", "false", "--report-unassessed-z",
       "true", "--require-informative-z=false", "--minimum-z-coverage-percent", "255",
       "--minimum-experimental-replicates", "+0"});
  EXPECT_EQ(full.project, Path("P"));
  EXPECT_EQ(full.preset, AnalysisProfile::scientific_v1);
  // Comparing the optional with false passes only if it holds false. An empty optional is unequal
  // to false, so this also proves that the option was seen.
  EXPECT_EQ(full.check_all_replicates, false);
  EXPECT_EQ(full.use_available_replicates, true);
  EXPECT_EQ(full.respect_batch_grouping, false);
  EXPECT_EQ(full.retain_untestable_replicates, true);
  EXPECT_EQ(full.count_available_replicates, false);
  EXPECT_EQ(full.report_unassessed_z, true);
  EXPECT_EQ(full.require_informative_z, false);
  EXPECT_EQ(full.minimum_z_coverage_percent, std::uint8_t{255});
  EXPECT_EQ(full.minimum_experimental_replicates, 0u);

  // One typed value of any kind is a change request, whatever the value.
  for (const std::vector<std::string>& words : {
           std::vector<std::string>{"big", "profile", "P", "--preset", "quorvane-compatible-v1"},
           {"big", "profile", "P", "--require-informative-z", "false"},
           {"big", "profile", "P", "--minimum-z-coverage-percent", "100"},
           {"big", "profile", "P", "--minimum-experimental-replicates", "1"},
       }) {
    EXPECT_TRUE(asks_for_calculation_change(converted(words))) << ::testing::PrintToString(words);
  }
}

// P is never created, since these words must fail before any project is opened. Exit code 2 sets
// them apart from settings refused by validation, which exit with 1.
TEST(BigProfileCommand, UsageErrorsExitWithTwo) {
  // A BOOL is exactly true or false, so yes, True and 1 are all refused. 256 is one more than
  // eight bits hold, and 18446744073709551616 is 2 to the power 64, one more than 64 bits hold.
  // The preset is typed with hyphens, although the project file spells it with underscores.
  // Repeating an option is an error even when both values agree.
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"big", "profile", "P", "--check-all-replicates", "yes"},
       "error: invalid value 'yes' for '--check-all-replicates <BOOL>'"},
      {{"big", "profile", "P", "--report-unassessed-z", "True"},
       "error: invalid value 'True' for '--report-unassessed-z <BOOL>'"},
      {{"big", "profile", "P", "--require-informative-z=1"},
       "error: invalid value '1' for '--require-informative-z <BOOL>'"},
      // The empty text is a rejected value like any other, named as such.
      {{"big", "profile", "P", "--use-available-replicates="},
       "error: invalid value '' for '--use-available-replicates <BOOL>'"},
      {{"big", "profile", "P", "--check-all-replicates="}, "error: invalid value '' for '--check-all-replicates <BOOL>'"},
      {{"big", "profile", "P", "--report-unassessed-z", ""}, "error: invalid value '' for '--report-unassessed-z <BOOL>'"},
      {{"big", "profile", "P", "--respect-batch-grouping"},
       "error: a value is required for '--respect-batch-grouping <BOOL>' but none was supplied"},
      {{"big", "profile", "P", "--minimum-z-coverage-percent", "256"},
       "error: invalid value '256' for '--minimum-z-coverage-percent <PERCENT>': number too large to fit in target "
       "type"},
      {{"big", "profile", "P", "--minimum-z-coverage-percent=-1"},
       "error: invalid value '-1' for '--minimum-z-coverage-percent <PERCENT>': invalid digit found in string"},
      {{"big", "profile", "P", "--minimum-experimental-replicates", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--minimum-experimental-replicates <COUNT>': number too "
       "large to fit in target type"},
      {{"big", "profile", "P", "--preset", "scientific_v1"}, "error: invalid value 'scientific_v1' for '--preset <PRESET>'"},
      {{"big", "profile", "P", "--count-available-replicates", "true", "--count-available-replicates", "true"},
       "error: the argument '--count-available-replicates <BOOL>' cannot be used multiple times"},
      {{"big", "profile"}, "error: the following required arguments were not provided:"},
  };
  for (const auto& c : cases) {
    const Finished run = run_tarvix(c.words);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(c.words);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line) << run.err;
  }
  // Searches the whole of standard error, because the list of possible values is not part of the
  // first line compared above.
  for (const char* word : {"--check-all-replicates=yes", "--check-all-replicates="})
    EXPECT_NE(run_tarvix({"big", "profile", "P", word}).err.find("[possible values: true, false]"), std::string::npos)
        << word;
}

TEST(BigProfileCommand, HelpListsTheOptionsInTableOrder) {
  // Renders the help from the command definition inside the test process, without starting the
  // program.
  const std::string help = platform::render_help(build_cli_command(), std::vector<std::string>{"big", "profile"});
  EXPECT_TRUE(help.starts_with("View or customize project calculation fixes\n")) << help;
  std::size_t previous = help.find("<PROJECT>");
  ASSERT_NE(previous, std::string::npos) << help;
  for (const char* option :
       {"--preset <PRESET>", "--check-all-replicates <BOOL>", "--use-available-replicates <BOOL>",
        "--respect-batch-grouping <BOOL>", "--retain-untestable-replicates <BOOL>",
        "--count-available-replicates <BOOL>", "--report-unassessed-z <BOOL>", "--require-informative-z <BOOL>",
        "--minimum-z-coverage-percent <PERCENT>", "--minimum-experimental-replicates <COUNT>"}) {
    // The search begins at the previous match, so an option listed too early is not found and
    // fails the test.
    const std::size_t at = help.find(option, previous);
    EXPECT_NE(at, std::string::npos) << option << "\n" << help;
    // After a miss the old position is kept. Storing npos would make the remaining searches fail
    // as well and hide which option is really absent.
    if (at != std::string::npos) previous = at;
  }
  // Both phrases contain an en dash and must come out unchanged and not broken across lines.
  EXPECT_NE(help.find("no eligible Mann\u2013Whitney comparisons"), std::string::npos) << help;
  EXPECT_NE(help.find("for exclusions, 0\u2013100; default 100"), std::string::npos) << help;
}

TEST(BigProfileSettings, APresetIsRestoredBeforeTheOverrides) {
  // The flags alternate, and 40 and 7 match neither preset used below, so a value wrongly carried
  // over would show. For example, scientific_v2 sets respect_batch_grouping to true where this
  // holds false, and the compatible preset sets use_available_replicates to false where this holds
  // true.
  const CalculationSettings current{P::scientific_v1, false, true, false, true, false, true, false, 40, 7};

  // Without a preset only the two typed fields change; the other eight, the profile among them,
  // stay as in current.
  CalculationArgs overrides;
  overrides.check_all_replicates = true;
  overrides.minimum_experimental_replicates = 1;
  CalculationSettings expected = current;
  expected.check_all_replicates = true;
  expected.minimum_experimental_replicates = 1;
  EXPECT_EQ(requested_calculation_settings(overrides, current), expected);

  // Starts as a copy, so the minimum of 1 is still typed. The preset first replaces all the
  // current values, so 40 becomes 100, and then the overrides win: check_all_replicates ends as
  // false and the minimum as 1, not the 2 that scientific_v2 brings.
  CalculationArgs preset = overrides;
  preset.preset = AnalysisProfile::scientific_v2;
  preset.check_all_replicates = false;
  EXPECT_EQ(requested_calculation_settings(preset, current),
            (CalculationSettings{P::scientific_v2, false, true, true, true, true, true, true, 100, 1}));

  // With both overrides cleared the result is the bare preset, and nothing of current survives.
  preset.preset = AnalysisProfile::quorvane_compatible_v1;
  preset.check_all_replicates.reset();
  preset.minimum_experimental_replicates.reset();
  EXPECT_EQ(requested_calculation_settings(preset, current),
            (CalculationSettings{P::quorvane_compatible_v1, false, false, false, false, false, false, false, 100, 1}));
}

// Gives each test its own project folder holding nothing but a two-key tarvix.json, and runs the
// built program on it. GoogleTest makes a fresh fixture object for every test, so changes made by
// one do not reach another.
class BigProfileProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("p/tarvix.json", R"({"phenotype":"size","profile":"quorvane_compatible_v1"})");
    // canonical fails on a path that does not exist, so the file has to be written first.
    root = fs::canonical(dir.path() / "p").string();
  }

  // Returns the exact text, so that comparing it before and after a run shows whether the file's
  // content changed.
  std::string project_file() const { return read_whole_file(fs::path(root) / "tarvix.json"); }

  Finished profile(std::vector<std::string> options, bool jsonl = false) const {
    std::vector<std::string> words{"big", "profile", root};
    // Goes in front of big because the output format is an option of the whole program, not of
    // this command.
    if (jsonl) words.insert(words.begin(), {"--output-format", "jsonl"});
    words.insert(words.end(), options.begin(), options.end());
    return run_tarvix(words);
  }

  ScratchDir dir;
  std::string root;
};

TEST_F(BigProfileProgram, ShowsTheSettingsAsPrettyJsonInBothFormats) {
  const std::string before = project_file();
  // The stored file names only the phenotype and the profile, so the nine values after the profile
  // are filled in from the preset.
  const std::string expected =
      "{\n"
      "  \"profile\": \"quorvane_compatible_v1\",\n"
      "  \"check_all_replicates\": false,\n"
      "  \"use_available_replicates\": false,\n"
      "  \"respect_batch_grouping\": false,\n"
      "  \"retain_untestable_replicates\": false,\n"
      "  \"count_available_replicates\": false,\n"
      "  \"report_unassessed_z\": false,\n"
      "  \"require_informative_z\": false,\n"
      "  \"minimum_z_coverage_percent\": 100,\n"
      "  \"minimum_experimental_replicates\": 1\n"
      "}\n";
  // The output format changes nothing here: showing the settings prints the same indented document
  // either way.
  for (const bool jsonl : {false, true}) {
    const Finished shown = profile({}, jsonl);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out, expected);
  }
  EXPECT_EQ(project_file(), before);
  // Showing the settings must leave no event log behind, unlike a change, which runs as an
  // operation and reports its state.
  EXPECT_FALSE(fs::exists(fs::path(root) / ".tarvix/runtime/events.jsonl"));
}

TEST_F(BigProfileProgram, APresetAndOverridesRewriteTheProjectFile) {
  // An override stands before the preset on purpose: the order of the words must not matter, and
  // the preset must not wipe out the typed false.
  const Finished changed = profile({"--require-informative-z", "false", "--preset", "scientific-v2",
                                    "--minimum-z-coverage-percent", "90"},
                                   true);
  EXPECT_EQ(changed.code, 0) << changed.err;
  EXPECT_NE(changed.out.find("\"command\":\"configure_calculations\",\"state\":\"completed\""), std::string::npos)
      << changed.out;
  // Lists just the two values that differ from scientific_v2, which by itself has true and 100
  // here.
  EXPECT_NE(changed.out.find("\"compatibility_deviations\":[\"z_qc.require_informative_z=false\","
                             "\"z_qc.minimum_z_coverage_percent=90\"]"),
            std::string::npos)
      << changed.out;

  // Reads the file back to see what was stored, as opposed to what is in force. Only the
  // deviations are written; a setting that follows the preset is kept as nullopt.
  const auto stored = project::load_project_config(tarvix::testing::opened_root(root));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->profile, P::scientific_v2);
  // The profile is held in two places, and a preset change has to move both.
  EXPECT_EQ(stored->scoring.profile, P::scientific_v2);
  EXPECT_EQ(stored->z_qc.require_informative_z, false);
  EXPECT_EQ(stored->z_qc.report_unassessed_z, std::nullopt);
  EXPECT_EQ(stored->z_qc.minimum_z_coverage_percent, std::uint8_t{90});
  EXPECT_EQ(stored->scoring.minimum_experimental_replicates, std::nullopt);
  const std::string shown = profile({}).out;
  EXPECT_NE(shown.find("\"profile\": \"scientific_v2\",\n  \"check_all_replicates\": true,"), std::string::npos)
      << shown;
  // The minimum of 2 was stored as nullopt above, so the value shown comes from the preset.
  EXPECT_NE(shown.find("\"require_informative_z\": false,\n  \"minimum_z_coverage_percent\": 90,\n"
                       "  \"minimum_experimental_replicates\": 2\n"),
            std::string::npos)
      << shown;

  // The value already in force still runs the operation.
  const std::string before = project_file();
  // 2 is what the preset already gives, so the file keeps its exact text, but the command still
  // counts as a change request and reports completion.
  const Finished same = profile({"--minimum-experimental-replicates", "2"}, true);
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_NE(same.out.find("\"command\":\"configure_calculations\",\"state\":\"completed\""), std::string::npos)
      << same.out;
  EXPECT_EQ(project_file(), before);
}

TEST_F(BigProfileProgram, RefusalsExitWithOneAndWriteNothing) {
  // The operation has started (its progress line comes first) when validation refuses the values.
  const std::string before = project_file();
  // The first element spells out the pair type, from which the compiler deduces the type of the
  // braced one after it. 101 and 0 lie just outside the allowed ranges and pass the parser, so it
  // is validation that refuses them.
  for (const auto& [option, message] : {
           std::pair<std::string, std::string>{"--minimum-z-coverage-percent=101",
                                               "minimum Z-QC coverage must be between 0 and 100 percent"},
           {"--minimum-experimental-replicates=0", "minimum experimental replication must be at least 1 (historical "
                                                   "eligibility); use 2 or more to require replication"},
       }) {
    const Finished run = profile({option});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    // The leading line feed requires an earlier line before the error, which is the progress line
    // of the started operation.
    EXPECT_TRUE(run.err.ends_with("\ninvalid configuration: " + message + "\n")) << run.err;
  }
  EXPECT_EQ(project_file(), before);

  // An unreadable project file fails showing and changing alike, with the reader's own error.
  dir.write("p/tarvix.json", R"({"phenotype":"size","profile":"scientific_v3"})");
  // No options means show, and a preset means change. The error must be the very first text on
  // standard error, so here the change fails before any progress line is printed.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--preset", "scientific-v1"}}) {
    const Finished run = profile(options);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("serialization error: unknown variant `scientific_v3`")) << run.err;
  }
  EXPECT_EQ(project_file(), R"({"phenotype":"size","profile":"scientific_v3"})");
}

// Calls the library functions directly, because the commit of the other process has to fall
// between reading the settings and applying them, a gap that a single run of the program does not
// expose.
TEST_F(BigProfileProgram, AChangeRacingAnotherProcessesCommitIsRefused) {
  const auto resolved = resolve_project_directory(root, false);
  ASSERT_TRUE(resolved) << resolved.error().message();
  // Stands for the state the settings were drafted from. Its revision is handed back when they are
  // applied.
  const auto drafted = project::build_project_snapshot_with_recovery_note(*resolved);
  ASSERT_TRUE(drafted) << drafted.error().message();

  const Finished other = profile({"--preset", "scientific-v1"});
  ASSERT_EQ(other.code, 0) << other.err;
  const std::string committed = project_file();
  const auto current = project::build_project_snapshot_with_recovery_note(*resolved);
  ASSERT_TRUE(current) << current.error().message();
  // The refusal depends on the two revisions being different, so the test stops here if the commit
  // did not change the revision.
  ASSERT_NE(current->revision, drafted->revision);

  CalculationArgs args;
  args.check_all_replicates = true;
  // Passes the settings together with the revision they were drafted from. That revision is no
  // longer the current one, so the change is refused, and the message names both.
  const auto refused = apply_calculation_settings(
      *resolved, requested_calculation_settings(args, drafted->calculation_settings), drafted->revision, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid configuration: draft is based on project revision " +
                                           drafted->revision + "; current revision is " + current->revision +
                                           "; review it before applying");
  // The file must still hold what the other process committed, neither overwritten nor mixed with
  // the refused draft.
  EXPECT_EQ(project_file(), committed);
}

}  // namespace
}  // namespace big_profile_command_test
}  // namespace tarvix::cli::big
