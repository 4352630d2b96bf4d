/*
 * Runs the thresholds stage on copies of a normalized sample project and checks its results,
 * messages and files. With an empty approval the stage only reviews, writing a blank decision
 * input; with given values, a decision file or approve-all it records a decision, previews the
 * exclusions, curates and commits. The refusal tests compare the project's files before and after
 * or look for files that must not appear, while the success tests read back the decision, plan and
 * manifest and check that their hashes and paths agree.
 */
#include "project/stages/threshold_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/curation/curation_files.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "platform/number_text.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/record_files.hpp"
#include "tests/project/runtime/operation_recording.hpp"
#include "tests/project/stages/normalized_sample_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace threshold_stage_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;
using testing_support::project_files;
using testing_support::RunningOperation;

// Gives each test its own copy of the sample project in a subfolder of the scratch folder, which
// leaves room beside it for decision files that are not part of the project.
class ThresholdsStage : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path() / "project";
    testing_support::NormalizedSampleProject::copy_to(root);
  }

  // What one run returned together with the messages its operation had gathered, so a test can
  // also check what was reported before a failure.
  struct Outcome {
    Result<void> result;
    std::vector<OperationMessage> messages;
  };
  // Starts a new operation for each call, so the messages belong to that run alone, even when a
  // test runs the stage twice on the same project. `replace` plays the part of --force.
  Outcome run(const ThresholdApproval& approval, bool replace = false) {
    RunningOperation operation(scratch, root);
    auto result = run_thresholds_stage(tarvix::testing::opened_root(root), approval, replace, operation.context);
    return {std::move(result), operation.context->state_snapshot().messages};
  }

  // Resolves only the project folder and appends the rest as text, so the named file need not
  // exist. The stage's messages print paths in this form, while the "output exists" errors are
  // compared with the path under root as given.
  std::string canonical(const char* relative) const { return fs::canonical(root).string() + "/" + relative; }

  ScratchDir scratch;
  fs::path root;
};

TEST_F(ThresholdsStage, ReviewWritesTheBlankDecisionInputAndCommitsNothing) {
  const auto before = project_files(root);
  const Outcome first = run({});
  ASSERT_TRUE(first.result) << first.result.error().message();
  ASSERT_EQ(first.messages.size(), 1u);
  EXPECT_EQ(first.messages[0].text, "suggestions: " + canonical("qc/threshold-suggestions.tarvixt") +
                                        "\nQC summary and component states: " + canonical("qc/original-summary.tarvixb") +
                                        "\nblank decision file: " + canonical("qc/thresholds.json"));
  // The new file is checked and then taken out of the copy, so that the comparison with the
  // earlier files proves it is the only change.
  auto after = project_files(root);
  EXPECT_EQ(after["qc/thresholds.json"], "{}\n");
  after.erase("qc/thresholds.json");
  EXPECT_EQ(after, before);

  // The blank file from the first review is now in the way: a second review may not overwrite it,
  // since by then it could hold the user's choices, unless replace is set.
  const Outcome again = run({});
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().message(), "I/O error at " + (root / "qc/thresholds.json").string() +
                                                ": output exists; use --force");
  EXPECT_TRUE(run({}, true).result);
}

TEST_F(ThresholdsStage, EveryModeNeedsACurrentNormalizeStage) {
  fs::remove(root / "provenance/normalize.json");
  // The default approval is a review and the other an approval, so the same refusal is shown to
  // come before the two modes part.
  for (const ThresholdApproval& approval : {ThresholdApproval{}, ThresholdApproval{.approve_all = true}}) {
    const Outcome outcome = run(approval);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message(), "invalid configuration: normalize stage is missing or stale");
  }
  EXPECT_FALSE(fs::exists(root / "qc/thresholds.json"));
}

TEST_F(ThresholdsStage, RefusedApprovalsWriteNothing) {
  // The decision files lie beside the project, not in it, so writing them cannot disturb the
  // before and after comparison.
  const fs::path inputs = scratch.path() / "inputs";
  const fs::path blank = scratch.write("inputs/blank.json", "{}\n");
  // The expected error points at column 28, the closing quote of the unknown key: the first pair
  // with its comma fills columns 1 to 20, a space follows, and "p_min" with its quotes takes 22 to
  // 28.
  const fs::path unknown = scratch.write("inputs/unknown.json", "{\"mean_p_min\": 0.05, \"p_min\": 1}");
  const fs::path broken = scratch.write("inputs/broken.toml", "mean_p_min = \n");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Covers a file with no choices, a file given together with values, approve-all together with
  // values, values that are not finite or out of range, and files that cannot be read or parsed.
  const struct {
    ThresholdApproval approval;
    std::string message;
  } cases[] = {
      {{.apply = blank},
       "invalid configuration: decision file contains no selected thresholds; suggestions cannot be applied as "
       "implicit decisions"},
      // The file replaces the command-line values entirely.
      {{.values = {.mean_p_min = 0.05}, .apply = blank},
       "invalid configuration: decision file contains no selected thresholds; suggestions cannot be applied as "
       "implicit decisions"},
      {{.values = {.mean_p_min = 0.05}, .approve_all = true},
       "invalid configuration: approve-all decisions cannot contain thresholds"},
      {{.values = {.percent_normal_min = nan}},
       "invalid configuration: threshold for PercentNormal must be finite and within its valid domain"},
      {{.values = {.mean_p_min = 1.5}},
       "invalid configuration: threshold for MeanP must be finite and within its valid domain"},
      {{.apply = unknown},
       "serialization error: unknown field `p_min`, expected one of `percent_normal_min`, `percent_outliers_max`, "
       "`mean_p_min`, `mean_p_variance_max`, `direct_variance_max` at line 1 column 28"},
      {{.apply = inputs / "missing.json"}, "missing.json"},
      {{.apply = broken}, "serialization error: "},
  };
  const auto before = project_files(root);
  for (const auto& c : cases) {
    const Outcome outcome = run(c.approval);
    ASSERT_FALSE(outcome.result) << c.message;
    // Looks for a part of the message because the last two cases fix only the file name or the
    // error's kind, not the whole text.
    EXPECT_NE(outcome.result.error().message().find(c.message), std::string::npos) << outcome.result.error().message();
    // No message at all means that the refusal came before the preview was reported.
    EXPECT_TRUE(outcome.messages.empty()) << c.message;
    EXPECT_EQ(project_files(root), before) << c.message;
  }
}

TEST_F(ThresholdsStage, ACriterionOnADisabledComponentIsRefused) {
  // This copy is made with the flag false and stands in its own folder, so the test starts its own
  // operation instead of using run(), which works on root.
  const fs::path without = scratch.path() / "without-direct-variance";
  testing_support::NormalizedSampleProject::copy_to(without, false);
  RunningOperation operation(scratch, without);
  // Mean p is a usable criterion, as other tests show, so the refusal must name only the one whose
  // component is off.
  const auto refused =
      run_thresholds_stage(tarvix::testing::opened_root(without),
                           {.values = {.mean_p_min = 0.05, .direct_variance_max = 1.0}}, false, operation.context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: threshold criterion DirectVariance requires a disabled QC component");
  EXPECT_FALSE(fs::exists(without / "qc/threshold-decision.json"));
}

// A QC summary made from other data, rewritten in place with its length and time kept so the normalize
// stage still looks current by its stamps.
TEST_F(ThresholdsStage, AQcSummaryOfOtherDataIsRefusedBeforeAnyWrite) {
  const fs::path summary = root / "qc/original-summary.tarvixb";
  // The summary stores the hash of the normalized artifact as plain text, which lets the test find
  // it in the bytes and swap it.
  const std::string normalized_hash =
      platform::sha256_hex(tarvix::testing::read_whole_file(root / "artifacts/original-normalized.tarvix"));
  std::string bytes = tarvix::testing::read_whole_file(summary);
  const std::size_t at = bytes.find(normalized_hash);
  ASSERT_NE(at, std::string::npos);
  // The same number of characters keeps the file length. The filler is 'a' unless the hash starts
  // with 'a', then 'b', so the new text differs from the real hash in its first character at
  // least.
  bytes.replace(at, normalized_hash.size(), std::string(normalized_hash.size(), normalized_hash[0] == 'a' ? 'b' : 'a'));
  // Taken before the write, which would otherwise leave a new time on the file and make the stage
  // look stale for a different reason than the one tested.
  const auto written_at = fs::last_write_time(summary);
  // scratch.write takes a path relative to the scratch folder, so the summary is named from there,
  // with the project folder in front.
  scratch.write(summary.lexically_relative(scratch.path()), bytes);
  fs::last_write_time(summary, written_at);

  const auto before = project_files(root);
  // Approve-all brings no criteria of its own, so the refusal can come only from the source check
  // and not from a threshold.
  const Outcome outcome = run({.approve_all = true});
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(),
            "invalid configuration: original QC component state or normalized source needs updating");
  EXPECT_EQ(project_files(root), before);
}

TEST_F(ThresholdsStage, APlanThatExcludesEveryPlateIsPreviewedBeforeCurationRefusesIt) {
  // Both limits are accepted as values but as strict as they can be, a floor of 1 for mean p and a
  // ceiling of 0 for variance, and together they select all 36 plates.
  const Outcome outcome = run({.values = {.mean_p_min = 1.0, .direct_variance_max = 0.0}});
  ASSERT_FALSE(outcome.result);
  ASSERT_FALSE(outcome.messages.empty());
  // The preview is the last message, so the user sees why the run failed and nothing after it
  // claims success.
  EXPECT_NE(outcome.messages.back().text.find("; 36 of 36 physical plates excluded (100.00%)"), std::string::npos)
      << outcome.messages.back().text;
  EXPECT_FALSE(fs::exists(root / "provenance/thresholds.json"));
}

TEST_F(ThresholdsStage, ApproveAllCommitsAPlanThatExcludesNothing) {
  const Outcome outcome = run({.approve_all = true});
  ASSERT_TRUE(outcome.result) << outcome.result.error().message();

  const std::string decision_bytes = tarvix::testing::read_whole_file(root / "qc/threshold-decision.json");
  const auto decision = core::read_threshold_decision_json(decision_bytes);
  ASSERT_TRUE(decision) << decision.error().message();
  EXPECT_EQ(decision->mode, core::ThresholdDecisionMode::approve_all);
  EXPECT_TRUE(decision->criteria.empty());
  // With no decision file there is no hash, and the next check on the raw bytes shows that the key
  // is left out rather than written as null.
  EXPECT_EQ(decision->decision_file_hash, std::nullopt);
  EXPECT_EQ(decision_bytes.find("decision_file_hash"), std::string::npos);
  EXPECT_EQ(decision->source_normalized_hash,
            platform::sha256_hex(tarvix::testing::read_whole_file(root / "artifacts/original-normalized.tarvix")));
  // The config holds the hash of the decision file's exact bytes, so rewriting that file, even
  // with the same meaning, would break the link between the two.
  EXPECT_EQ(load_project_config(tarvix::testing::opened_root(root))->threshold_decision_hash,
            platform::sha256_hex(decision_bytes));

  const auto manifest = read_stage_manifest_file(platform::Location::outside(root / "provenance/thresholds.json"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  // The preview, the first ten warnings the manifest counts and where all of them are, the summary.
  std::vector<std::string> texts;
  for (const auto& message : outcome.messages) texts.push_back(message.text);
  // Must be above 10, not equal to it, or the line about further warnings would not appear and the
  // count of 13 below would be wrong.
  ASSERT_GT(manifest->warning_count, 10u);
  // One preview, ten warnings, one line for the rest and one summary make 13.
  ASSERT_EQ(texts.size(), 13u);
  EXPECT_EQ(texts[0], "decision preview: 0 plate decisions, 0 condition decisions; 0 of 36 physical plates excluded "
                      "(0.00%)");
  for (std::size_t i = 1; i <= 10; ++i) EXPECT_EQ(outcome.messages[i].severity, EventSeverity::warning) << texts[i];
  EXPECT_EQ(texts[11], std::to_string(manifest->warning_count - 10) +
                           " more warnings are not shown; all of them are listed under \"diagnostics\" in " +
                           canonical("artifacts/curated-normalization-metadata.json") +
                           ", except those of quality control, kept in " + canonical("qc/curated-summary.tarvixb"));
  EXPECT_EQ(texts[12], "thresholds applied; curated dataset retains 36 plates and 13824 observations\ngene map: " +
                           canonical("inputs/gene-map.json"));

  ASSERT_FALSE(manifest->outputs.empty());
  // The decision stands first among the outputs, so the order in which the stage lists them
  // matters, not only their presence.
  EXPECT_EQ(manifest->outputs.front().first, "qc/threshold-decision.json");
  const auto config = load_project_config(tarvix::testing::opened_root(root));
  const auto states = list_stage_states(tarvix::testing::opened_root(root), *config, false);
  ASSERT_TRUE(states) << states.error().message();
  EXPECT_EQ(find_stage_state(*states, ProjectStage::thresholds), StageState::complete);

  // An approved decision is replaced only with --force.
  const Outcome again = run({.approve_all = true});
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().message(), "I/O error at " + (root / "qc/threshold-decision.json").string() +
                                                ": output exists; use --force");
}

TEST_F(ThresholdsStage, GivenThresholdsReportTheirLossesAndExcludeWhatTheRulesSelect) {
  const auto qc = core::read_qc_result_file(platform::Location::outside(root / "qc/original-summary.tarvixb"));
  ASSERT_TRUE(qc) << qc.error().message();
  // The median replicate mean p, so that some plates fall below it.
  std::vector<double> mean_p;
  // Replicates without a mean p are passed over here and in the selection below: they cannot fall
  // under the threshold, and they do not count in the total of the loss message.
  for (const auto& replicate : qc->plate_mann_whitney.value()->replicates)
    if (replicate.mean_p) mean_p.push_back(*replicate.mean_p);
  ASSERT_FALSE(mean_p.empty());
  std::sort(mean_p.begin(), mean_p.end());
  // With an even count this takes the upper of the two middle values: of 36 it is index 18, the
  // 19th smallest, so at most 18 lie strictly below it.
  const double threshold = mean_p[mean_p.size() / 2];
  std::vector<core::PlateKey> expected;
  for (const auto& replicate : qc->plate_mann_whitney.value()->replicates)
    if (replicate.mean_p && *replicate.mean_p < threshold) expected.push_back(replicate.plate);
  // Sorted by plate key because the plan's list is compared as read, which also requires the plan
  // to be in key order.
  std::sort(expected.begin(), expected.end());

  const std::string input = "mean_p_min = " + json_number_text(threshold) + "\n";
  // The upper-case extension on TOML text shows that the format is chosen without regard to case.
  const fs::path apply = scratch.write("decision.TOML", input);
  const Outcome outcome = run({.apply = apply});
  ASSERT_TRUE(outcome.result) << outcome.result.error().message();

  const auto decision = core::load_threshold_decision_file(platform::Location::outside(root / "qc/threshold-decision.json"));
  ASSERT_TRUE(decision) << decision.error().message();
  EXPECT_EQ(decision->decision_file_hash, platform::sha256_hex(input));
  ASSERT_EQ(decision->criteria.size(), 1u);
  // Compared exactly, so the number must survive being written to the decision input, parsed, and
  // stored in the decision.
  EXPECT_EQ(decision->criteria[0].value, threshold);

  const auto plan = core::read_exclusion_plan_file(platform::Location::outside(root / "qc/exclusion-plan.json"));
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<core::PlateKey> excluded;
  for (const auto& exclusion : plan->plates) excluded.push_back(exclusion.plate);
  EXPECT_EQ(excluded, expected);
  EXPECT_TRUE(plan->conditions.empty());

  ASSERT_GE(outcome.messages.size(), 3u);
  // This share is taken of the plates that have a mean p, whereas the preview below divides by all
  // 36 physical plates, so the two percentages may differ.
  const std::string percent = fixed_decimal_text(100.0 * expected.size() / mean_p.size(), 2);
  EXPECT_EQ(outcome.messages[0].text, "selected mean_p_min=" + positional_number_text(threshold) +
                                          ": excludes " + std::to_string(expected.size()) + " of " +
                                          std::to_string(mean_p.size()) + " plates (" + percent +
                                          "%); equality passes");
  EXPECT_EQ(outcome.messages[1].text,
            "decision preview: " + std::to_string(expected.size()) + " plate decisions, 0 condition decisions; " +
                std::to_string(expected.size()) + " of 36 physical plates excluded (" +
                fixed_decimal_text(100.0 * expected.size() / 36, 2) + "%)");

  // The decision input is recorded among the stage's inputs by its canonical path.
  const auto manifest = read_stage_manifest_file(platform::Location::outside(root / "provenance/thresholds.json"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  bool recorded = false;
  // Path and hash must match in the same entry; finding each of them in a different entry would
  // not do.
  for (const auto& [path, hash] : manifest->inputs)
    recorded = recorded || (path == fs::canonical(apply).string() && hash == platform::sha256_hex(input));
  EXPECT_TRUE(recorded);
}

// The decision file is recorded as the approval resolved it when it took it: a link on its way that is
// repointed while the curation runs changes nothing the stage records.
TEST_F(ThresholdsStage, RecordsTheDecisionFileItReadThoughALinkToItIsRepointedBeforeTheCommit) {
  const std::string input = "{\"mean_p_min\": 0.05}";
  // Both files hold the same bytes, so a hash could not tell them apart and only the recorded path
  // shows which one was used. They are made canonical because the stage records paths in that
  // form.
  const fs::path read = fs::canonical(scratch.write("read/decision.json", input));
  const fs::path other = fs::canonical(scratch.write("other/decision.json", input));
  const fs::path link = scratch.path() / "decision.json";
  fs::create_symlink(read, link);
  // The first message of an approval follows the reading of its decision file.
  bool repointed = false;
  OperationOptions options;
  // The sink acts from within the running stage: at the first message event it points the link at
  // the other file, and the flag keeps later messages from doing it again.
  options.event_sink = std::make_shared<testing::RecordingOperationSink>([&](const OperationEvent& event) {
    if (repointed || event.phase != "message") return;
    fs::remove(link);
    fs::create_symlink(other, link);
    repointed = true;
  });
  // Started directly because RunningOperation passes empty options and could not carry the sink.
  const auto context =
      start_operation(tarvix::testing::opened_root(root), "p", "r", ProjectCommand::approve_thresholds, options);
  ASSERT_TRUE(context) << context.error().message();
  const Result<void> approved =
      run_thresholds_stage(tarvix::testing::opened_root(root), {.apply = link}, false, *context);
  ASSERT_TRUE(approved) << approved.error().message();
  // Without this check the test could pass with the link never moved, which would prove nothing.
  ASSERT_TRUE(repointed);

  const auto manifest = read_stage_manifest_file(platform::Location::outside(root / "provenance/thresholds.json"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  std::vector<std::string> outside;
  // Entries starting with "/" are the ones outside the project, as the project's own are recorded
  // by relative path. Exactly one is expected, the file the link led to at first.
  for (const auto& input_file : manifest->inputs)
    if (input_file.first.starts_with("/")) outside.push_back(input_file.first);
  EXPECT_EQ(outside, std::vector<std::string>{read.string()});
}

}  // namespace
}  // namespace threshold_stage_test
}  // namespace tarvix::project
