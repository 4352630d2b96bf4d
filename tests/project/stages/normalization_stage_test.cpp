/*
 * Runs the normalize stage on a prepared sample project and checks the files, messages and errors
 * it leaves behind. The fixture's `normalize` takes the force flag, then optionally an audit path
 * and a thread count, and returns the stage's result with what it reported. Tests share the
 * fixture's `config`: a change to it has no effect until it is written to the project, and a
 * change to the import settings is followed by a new prepare commit. Later tests cover reuse of
 * saved data, where the Z audit may be written, and equal output for different thread counts.
 */
#include "project/stages/normalization_stage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/native/dataset_cache.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/operation_stage_run.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/stages/stage_warnings.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/normalized_project.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/pause_point.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace normalization_stage_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;
using testing_support::RunningOperation;

using testing_support::read_bytes;

// A project whose prepare stage is committed over the sample screen's 36 plates.
class NormalizeStage : public testing_support::PreparedProject {};

// Checks the first run from three sides: its messages, the manifest of its outputs, and the hashes
// that tie each record to its source.
TEST_F(NormalizeStage, AFreshRunWritesItsRecordsAndCommits) {
  // The sample screen holds zeros that the zero policy turns into missing values, each with a warning.
  const Outcome first = normalize(false);
  ASSERT_TRUE(first.result) << first.result.error().message();
  // Each of the first warnings is shown on its own, then how many more there are and where all are.
  const std::string canonical = fs::canonical(root).string();
  // One message for each warning shown, one that counts the rest and one summary. Of 32 warnings
  // 22 are not shown, so 10 are, which makes 12 messages.
  ASSERT_EQ(first.messages.size(), kShownStageWarnings + 2);
  for (std::size_t i = 0; i < kShownStageWarnings; ++i)
    EXPECT_TRUE(first.messages[i].starts_with(
        "MIXED_ZERO_MISSING: zero was reclassified as missing because another replicate is non-zero on PlateKey { "))
        << first.messages[i];
  EXPECT_EQ(first.messages[kShownStageWarnings],
            "22 more warnings are not shown; all of them are listed under \"diagnostics\" in " + canonical +
                "/artifacts/import-metadata.json and " + canonical +
                "/artifacts/normalization-metadata.json, except those of quality control, kept in " + canonical +
                "/qc/original-summary.tarvixb");
  EXPECT_EQ(first.messages.back(),
            "normalization and compact QC complete: 32 diagnostics (32 warnings), 32 observations dropped, "
            "normalized_data_reused=false\nQC summary: " +
                (fs::canonical(root) / "qc/original-summary.tarvixb").string() +
                "\ncomponents: z_normality=true, plate_mann_whitney=true, condition_mw_variance=true, "
                "direct_variance=true");
  EXPECT_TRUE(has_phase(first, "normalize import"));
  const auto manifest = load_stage_manifest(tarvix::testing::opened_root(root), ProjectStage::normalize);
  // Loading can succeed and still find no manifest, so both the result and the optional inside it
  // are checked.
  ASSERT_TRUE(manifest && *manifest);
  std::vector<std::string> outputs;
  for (const auto& [path, hash] : (*manifest)->manifest.outputs) outputs.push_back(path);
  // The comparison depends on order, and the expected order is not alphabetical: the manifest
  // keeps its outputs in a fixed sequence.
  EXPECT_EQ(outputs,
            (std::vector<std::string>{"artifacts/imported.tarvix", "artifacts/original-normalized.tarvix",
                                      "artifacts/import-metadata.json", "artifacts/normalization-metadata.json",
                                      "artifacts/original-normalization.tarvixt", "qc/original-summary.tarvixb",
                                      "qc/original-plates.tarvixt", "qc/original-replicates.tarvixt",
                                      "qc/original-condition-mw-variance.tarvixt",
                                      "qc/original-direct-variance.tarvixt", "qc/threshold-suggestions.tarvixt"}));
  const auto normalized = core::read_dataset_cache(platform::Location::outside((root / "artifacts/original-normalized.tarvix").string()));
  ASSERT_TRUE(normalized);
  // The normalized cache points back to the imported cache it was made from and to the plate list,
  // both by content hash.
  EXPECT_EQ(normalized->provenance().parent_artifact_hash,
            platform::sha256_hex(read_bytes(root / "artifacts/imported.tarvix")));
  EXPECT_EQ(normalized->provenance().manifest_hash, platform::sha256_hex(read_bytes(root / "inputs/plates.json")));
  // The caches' digests, taken as they were written, serve the commit and the QC's source hash: each is
  // the hash of the file as it lies.
  for (const auto& [path, hash] : (*manifest)->manifest.outputs)
    EXPECT_EQ(hash, platform::sha256_hex(read_bytes(root / path))) << path;
  const auto qc = core::read_qc_result_file(platform::Location::outside(root / "qc/original-summary.tarvixb"));
  ASSERT_TRUE(qc) << qc.error().message();
  // The last link of the chain: the QC summary names the normalized cache it was computed from.
  EXPECT_EQ(qc->source_hash, platform::sha256_hex(read_bytes(root / "artifacts/original-normalized.tarvix")));

  // Without --force the rerun imports again and stops at the first write.
  const Outcome again = normalize(false);
  ASSERT_FALSE(again.result);
  // The imported cache is the first output written, so it is the one reported as existing.
  EXPECT_EQ(again.result.error().message(),
            "I/O error at " + (root / "artifacts/imported.tarvix").string() + ": output exists");
}

// Both reruns are forced, so only the changed import settings can explain why the second one
// imports again.
TEST_F(NormalizeStage, ForceReusesSavedDataUnlessTheImportSettingsChanged) {
  ASSERT_TRUE(normalize(false).result);
  // Kept to show that the reusing run leaves the imported cache with the same bytes.
  const std::string imported = read_bytes(root / "artifacts/imported.tarvix");
  const Outcome reused = normalize(true);
  ASSERT_TRUE(reused.result) << reused.result.error().message();
  EXPECT_TRUE(has_phase(reused, "normalize reuse"));
  EXPECT_FALSE(has_phase(reused, "normalize import"));
  // Only QC diagnostics count on reuse; the dropped observations still compare the two datasets.
  EXPECT_EQ(reused.messages.at(0).substr(0, reused.messages.at(0).find('\n')),
            "normalization and compact QC complete: 0 diagnostics (0 warnings), 32 observations dropped, "
            "normalized_data_reused=true");
  EXPECT_EQ(read_bytes(root / "artifacts/imported.tarvix"), imported);

  // Other import settings, prepared again over the same plate list: the saved import is not reused.
  config.import.missing_tokens.push_back("missing");
  // Written before the new prepare commit, so that prepare is committed over the changed settings.
  ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), config));
  commit_prepare();
  const Outcome fresh = normalize(true);
  ASSERT_TRUE(fresh.result) << fresh.result.error().message();
  EXPECT_FALSE(has_phase(fresh, "normalize reuse"));
  EXPECT_TRUE(has_phase(fresh, "normalize import"));
}

// A table left by an earlier run must not outlive the component that made it, or it would pass for
// a current result.
TEST_F(NormalizeStage, ADisabledComponentsOldTableGoesWithTheCommit) {
  ASSERT_TRUE(normalize(false).result);
  config.qc_components.direct_variance = false;
  ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), config));
  // Forced because the first run's outputs exist. Prepare is not committed again, and the stage
  // accepts that when only a QC component changed.
  const Outcome rerun = normalize(true);
  ASSERT_TRUE(rerun.result) << rerun.result.error().message();
  EXPECT_FALSE(fs::exists(root / "qc/original-direct-variance.tarvixt"));
  EXPECT_TRUE(fs::exists(root / "qc/original-condition-mw-variance.tarvixt"));
  EXPECT_NE(rerun.messages.at(0).find("direct_variance=false"), std::string::npos);
}

// Tries a destination inside the project, then a missing component, then a valid path through a
// link. The two refusals must come before any QC summary is written.
TEST_F(NormalizeStage, TheZAuditGoesOnlyOutsideTheProjectToThePathChecked) {
  // The qc folder is inside the project but not below exports/, the one place in it where an
  // export may go.
  const Outcome inside = normalize(false, root / "qc/audit.json");
  ASSERT_FALSE(inside.result);
  EXPECT_EQ(inside.result.error().message(),
            "invalid configuration: export outside the project or inside its exports/ directory");
  EXPECT_FALSE(fs::exists(root / "qc/original-summary.tarvixb"));

  config.qc_components.z_normality = false;
  ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), config));
  commit_prepare();
  const Outcome disabled = normalize(true, scratch.path() / "audit.json");
  ASSERT_FALSE(disabled.result);
  EXPECT_EQ(disabled.result.error().message(),
            "invalid configuration: --export-z-audit requires the z_normality QC component to be enabled");
  EXPECT_FALSE(fs::exists(root / "qc/original-summary.tarvixb"));
  EXPECT_FALSE(fs::exists(scratch.path() / "audit.json"));

  config.qc_components.z_normality = true;
  ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), config));
  commit_prepare();
  fs::create_directory_symlink(scratch.path(), scratch.path() / "outside-link");
  const Outcome written = normalize(true, scratch.path() / "outside-link/new/audit.json");
  ASSERT_TRUE(written.result) << written.result.error().message();
  // Searching backwards from position 0 can match only at the very start, so this tests the prefix
  // without scanning the whole file.
  EXPECT_EQ(read_bytes(scratch.path() / "new/audit.json").rfind("{\"observations\":[", 0), 0u);
}

// The audit's folder swapped for a link into the project while the stage writes its QC records, after
// the destination was checked: the audit is never written through the link.
TEST_F(NormalizeStage, TheZAuditsFolderSwappedForALinkIntoTheProjectReceivesNothing) {
  // Made canonical because the expected error names the resolved folder; a link higher up in the
  // temporary path would otherwise break the comparison.
  const fs::path out = fs::canonical(scratch.path()) / "out";
  const fs::path aside = fs::canonical(scratch.path()) / "aside";
  fs::create_directories(out);
  bool swapped = false;
  tarvix::testing::at_pause_point("rename", [&](const fs::path& path) {
    // Waits for the first rename into the qc folder, a moment when the destination has been
    // checked but the audit is not yet written. The flag stops a second swap.
    if (swapped || path.parent_path().filename() != "qc") return;
    swapped = true;
    fs::rename(out, aside);
    fs::create_directory_symlink(root / "qc", out);
  });
  const Outcome run = normalize(false, out / "audit.json");
  // Cleared before the first ASSERT, which may return early while the hook still refers to this
  // test's locals.
  platform::set_door_call_pause_for_testing({});
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(run.result);
  // The text is the system's message for ELOOP. The ending tells the user that only the export
  // failed and the stage's own records stay.
  EXPECT_EQ(run.result.error().message(), "I/O error at " + out.string() +
                                             ": Too many levels of symbolic links; the normalize stage's changes were kept");
  EXPECT_FALSE(fs::exists(root / "qc/audit.json"));
  // The original folder, now under another name, must be empty too: the audit is dropped, not sent
  // to either place.
  EXPECT_TRUE(fs::is_empty(aside));
}

// Results must not depend on how the import is split among threads. Equal bytes also mean that no
// record may hold the project's path, a time or an operation id.
TEST_F(NormalizeStage, RecordsAreByteIdenticalForOneAndEightImportThreads) {
  ScratchDir other_scratch;
  const fs::path other = other_scratch.path() / "project";
  fs::create_directories(other);
  // Copied before either project is normalized; outputs carried over would stop the unforced run
  // with "output exists".
  fs::copy(root, other, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Drops the first project's internal state from the copy, which is why prepare is committed
  // again for it below.
  fs::remove_all(other / ".tarvix");
  ASSERT_TRUE(normalize(false, std::nullopt, 1).result);
  testing_support::commit_prepare_stage(other_scratch, other);
  {
    RunningOperation operation(other_scratch, other);
    // Called directly because the fixture's helper works on its own project. The arguments are no
    // audit, 8 threads and no force.
    const auto result =
        run_normalize_stage(tarvix::testing::opened_root(other), std::nullopt, 8, false, operation.context);
    ASSERT_TRUE(result) << result.error().message();
  }
  // The same eleven outputs that the manifest lists for a fresh run with the QC components
  // enabled.
  for (const char* record :
       {"artifacts/imported.tarvix", "artifacts/original-normalized.tarvix", "artifacts/import-metadata.json",
        "artifacts/normalization-metadata.json", "artifacts/original-normalization.tarvixt",
        "qc/original-summary.tarvixb", "qc/original-plates.tarvixt", "qc/original-replicates.tarvixt",
        "qc/original-condition-mw-variance.tarvixt", "qc/original-direct-variance.tarvixt",
        "qc/threshold-suggestions.tarvixt"})
    EXPECT_EQ(read_bytes(root / record), read_bytes(other / record)) << record;
}

}  // namespace
}  // namespace normalization_stage_test
}  // namespace tarvix::project
