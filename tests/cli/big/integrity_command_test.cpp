// `big check [--deep]` and `big repair` through the built program: the canonical path on success,
// nothing on standard output on failure, tampered records caught at the depth that can see them, and a
// normalize killed mid-run repaired back to its last committed state.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/hashing.hpp"
#include "project/persistence/file_stamps.hpp"
#include "project/persistence/record_files.hpp"
#include "project/persistence/stage_manifest.hpp"
#include "project/runtime/operation_event.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/project/stages/normalized_sample_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/stamped_edit.hpp"
#include "tests/support/stepped_program.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace integrity_command_test {
namespace {

namespace fs = std::filesystem;
using project::testing_support::copy_project_records;
using tarvix::testing::Finished;
using tarvix::testing::picture_project;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;
using tarvix::testing::overwrite_keeping_stamp;

// Set during static initialization, before the first test runs. The spelling of this path matters:
// `fully_run_sample` passes it to `prepare`, and `outdated` expects the same text back in the
// suggested command.
const fs::path kExamples = tarvix::testing::sample_screen_folder();

// The closing line of a stale project's standard error. Its newline counts, because `check`
// results are compared as whole strings.
constexpr const char* kStale = "invalid configuration: one or more project stages need updating\n";

// A failed check's standard error when it finds `stage` of a project prepared from the sample screen's
// manifest out of date over `file` (relative to the project, or a whole path): the line that names
// them with the command to run, then the check's message.
std::string outdated(const fs::path& root, const std::string& stage, const std::string& file) {
  // For stage `score` and root `/t/x` this gives `tarvix --force big score '/t/x'`. The quotes are
  // added without any escaping, so a copy whose error is built here needs a folder name without an
  // apostrophe; spaces are fine.
  std::string command = "tarvix --force big " + stage + " '" + root.string() + "'";
  // Of the stages expected in these tests, `prepare` alone carries a further argument in its
  // suggested command, the manifest it was given.
  if (stage == "prepare") command += " --manifest '" + (kExamples / "manifest.csv").string() + "'";
  // `root / file` covers both forms of `file`: joining an absolute path replaces the left side, so
  // `/dev/zero` stays `/dev/zero`, while `inputs/plates.json` lands under the project.
  return "the " + stage + " stage needs updating: " + (root / file).string() + " changed since the stage ran; run: " +
         command + "\n" + kStale;
}

// Puts `big` first, so options that stand before the subcommand, such as `--force` and
// `--output-format`, cannot go through here; those tests call `run_tarvix` themselves.
Finished big(std::vector<std::string> words) {
  words.insert(words.begin(), "big");
  return run_tarvix(std::move(words));
}

// Records a failure without stopping the caller, so a broken setup step shows up first in the log
// and the later failures follow from it.
void expect_ran(const std::vector<std::string>& words) {
  const Finished run = big(words);
  EXPECT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
}

// The sample screen taken by the program through every stage, built once per test program.
const fs::path& fully_run_sample() {
  // Declared before `root`, whose initializer writes into it, and kept for the life of the test
  // program because each later call returns the same path. Tests must treat that project as
  // read-only and change only what `sample_copy` gives them.
  static ScratchDir scratch;
  static const fs::path root = [] {
    const fs::path at = scratch.path() / "screen";
    const std::string project = at.string();
    expect_ran({"init", project, "--phenotype", "size"});
    expect_ran({"prepare", project, "--manifest", (kExamples / "manifest.csv").string()});
    expect_ran({"normalize", project});
    // Direct variances of the sample's condition batches lie between 2350 and 2600: this excludes the
    // control batch B1 alone, so the plan has something to check.
    expect_ran({"thresholds", project, "--direct-variance-max", "2580"});
    // The two imports come before `score`, since the tamper table below expects a changed
    // `inputs/gene-map.json` to make `score` the stale stage.
    expect_ran({"import-gene-maps", project, "--input-directory", (kExamples / "gene-maps").string(), "--yes"});
    expect_ran({"import-clusters", project, (kExamples / "clusters.csv").string()});
    expect_ran({"score", project});
    expect_ran({"compare", project});
    // Throws if the folder was never made. A static whose initializer throws stays uninitialized,
    // so the next call would run all the stages again.
    return fs::canonical(at);
  }();
  return root;
}

// "passed" when the check printed the canonical path and nothing else; otherwise its standard error,
// after making sure that a failure printed nothing on standard output.
std::string check(const fs::path& project, bool deep) {
  // Takes the path as the caller spells it, which may be a symbolic link; the expected output
  // further down uses the canonical path instead.
  std::vector<std::string> words{"check", project.string()};
  if (deep) words.push_back("--deep");
  const Finished run = big(words);
  // All three conditions must hold. An exit code of 0 with a stray line on standard error falls
  // through to the expectations below and fails there on the code, so a noisy success is not
  // mistaken for a pass.
  if (run.code == 0 && run.out == "project check passed: " + fs::canonical(project).string() + "\n" && run.err.empty())
    return "passed";
  // These report a wrong code or stray output but still let the error text go back, so the
  // caller's comparison shows what the program said.
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_EQ(run.out, "");
  return run.err;
}

// Googletest builds a new fixture object for each test, so every test starts with its own scratch
// folder while the costly fully run sample is shared.
class IntegrityCommands : public ::testing::Test {
 protected:
  // `name` becomes the folder name, so it must be unique within one test. It also decides the
  // sibling folder that `outside_of` makes: a copy called `device` goes with `device-outside`.
  fs::path sample_copy(const char* name) {
    const fs::path root = scratch.path() / name;
    copy_project_records(fully_run_sample(), root);
    return root;
  }

  ScratchDir scratch;
};

TEST_F(IntegrityCommands, PassOnAFreshAndOnAFullyRunProjectNamingItsCanonicalPath) {
  const fs::path fresh = scratch.path() / "fresh";
  expect_ran({"init", fresh.string(), "--phenotype", "size"});
  const fs::path link = scratch.path() / "link";
  // Checking through a link shows that the printed path is the resolved one: the project is given
  // as `link`, and the success line must name `fresh`.
  fs::create_directory_symlink(fresh, link);
  const fs::path screen = sample_copy("screen");
  // The two projects are the extremes: one where only `init` has run, and one with every stage
  // done.
  for (const fs::path& project : {link, screen}) {
    SCOPED_TRACE(project.string());
    EXPECT_EQ(check(project, false), "passed");
    EXPECT_EQ(check(project, true), "passed");
    // The same line in the JSON-lines format.
    const Finished jsonl = run_tarvix({"--output-format", "jsonl", "big", "check", "--deep", project.string()});
    EXPECT_EQ(jsonl.code, 0) << jsonl.err;
    EXPECT_EQ(jsonl.out, "project check passed: " + fs::canonical(project).string() + "\n");
  }
}

// Rewrites every stage manifest's hash and stamp of the file, as someone covering an edit would:
// the stages stay current, and only the content checks can tell.
void forge_manifests(const fs::path& root, const std::string& relative) {
  // Hashes the file as it is now, so call this after the edit; a change made later would leave the
  // forged records stale again.
  const auto hash = core::hash_file_sha256(platform::Location::outside(root / relative));
  const auto stamp = project::stamp_project_file(tarvix::testing::opened_root(root) / relative);
  // A fatal assertion leaves only this function. The calling test goes on, and its checks then run
  // against manifests that were not all rewritten.
  ASSERT_TRUE(hash && stamp);
  for (const auto& entry : fs::directory_iterator(root / "provenance")) {
    auto manifest = project::read_stage_manifest_file(platform::Location::outside(entry.path()));
    ASSERT_TRUE(manifest) << manifest.error().message();
    // Both lists need the new hash because one stage's output is another's input:
    // `inputs/plates.json` belongs to `prepare` and is also read by `normalize`. Forging one side
    // alone would leave the other stage out of date.
    for (auto* files : {&manifest->inputs, &manifest->outputs}) {
      for (auto& [path, recorded] : *files) {
        if (path == relative) recorded = *hash;
      }
    }
    // The stamps need the same treatment as the hashes, since the ordinary check notices a changed
    // stamp even where the bytes are the same. Paths are matched as plain text, so `relative` must
    // be spelt as the manifest has it.
    for (auto* stamps : {&manifest->input_metadata, &manifest->output_metadata}) {
      for (auto& recorded : *stamps) {
        if (recorded.path == relative) recorded = *stamp;
      }
    }
    ASSERT_TRUE(project::write_stage_manifest(platform::Location::outside(entry.path()), true, *manifest));
  }
}

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// a following `forge_manifests` hashes the file.
void append(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::app) << text; }

TEST_F(IntegrityCommands, TamperedRecordsFailAtTheDepthThatSeesThem) {
  const std::string lineage =
      "invalid configuration: threshold decision, exclusion plan, configuration, and source lineage are inconsistent\n";
  const std::string curated =
      "invalid configuration: curated artifact profile, imported parent, or exclusion-plan lineage is inconsistent\n";
  // "passed" or the standard error, for the project at hand.
  using Verdict = std::function<std::string(const fs::path&)>;
  // Builds an expectation that is the same for every project and ignores the root it is handed.
  const auto says = [](std::string text) -> Verdict { return [text](const fs::path&) { return text; }; };
  const auto stale = [](std::string stage, std::string file) -> Verdict {
    // Captures by value because the returned function outlives the parameters it was made from.
    return [stage, file](const fs::path& root) { return outdated(root, stage, file); };
  };
  // The verdicts are functions rather than strings because an `outdated` text contains the
  // project's path, which is known only once the case has its copy.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;
    Verdict ordinary;
    Verdict deep;
  };
  // The ordinary depth goes by stamps, the deep one by contents. A touched file therefore fails
  // the first and passes the second, while bytes altered under an unchanged stamp do the reverse.
  // With forged manifests neither stamp nor hash gives the edit away, and the deep check must
  // object to what the records say. The broken gene map is not forged, so it is reported as stale
  // at both depths, not as malformed.
  const Case cases[] = {
      {"a plate list edited after preparing", [](const fs::path& root) { append(root / "inputs/plates.json", " "); },
       stale("prepare", "inputs/plates.json"), stale("prepare", "inputs/plates.json")},
      {"a plate list touched, its bytes unchanged",
       [](const fs::path& root) {
         const fs::path list = root / "inputs/plates.json";
         // Only the modification time moves. A whole hour is far more than any file system's time
         // resolution, so the stamp is sure to differ.
         fs::last_write_time(list, fs::last_write_time(list) + std::chrono::hours(1));
       },
       stale("prepare", "inputs/plates.json"), says("passed")},
      {"a decision file altered in place",
       [](const fs::path& root) { overwrite_keeping_stamp(root / "qc/threshold-decision.json", 0, " "); },
       says("passed"), stale("thresholds", "qc/threshold-decision.json")},
      {"a decision file re-saved, manifests forged",
       [](const fs::path& root) {
         // A trailing newline leaves the parsed JSON the same but changes the file's bytes. The
         // expected refusal therefore cannot come from a different decision, only from the file no
         // longer matching what other records hold about it.
         append(root / "qc/threshold-decision.json", "\n");
         forge_manifests(root, "qc/threshold-decision.json");
       },
       says("passed"), says(lineage)},
      {"an exclusion plan re-saved, manifests forged",
       [](const fs::path& root) {
         // The same newline edit as for the decision file, but here the mismatch is reported from
         // the curated artifact's side, hence the other message.
         append(root / "qc/exclusion-plan.json", "\n");
         forge_manifests(root, "qc/exclusion-plan.json");
       },
       says("passed"), says(curated)},
      {"the original branch as the curated dataset, manifests forged",
       [](const fs::path& root) {
         // The replacement is a complete artifact of the same project, so it is not refused as
         // damaged; it is merely the wrong branch. Without `overwrite_existing` the copy would
         // throw, as the curated file is already there.
         fs::copy_file(root / "artifacts/original-normalized.tarvix", root / "artifacts/curated-normalized.tarvix",
                       fs::copy_options::overwrite_existing);
         forge_manifests(root, "artifacts/curated-normalized.tarvix");
       },
       says("passed"), says(curated)},
      {"an emptied gene map, manifests forged",
       [](const fs::path& root) {
         // `[]` is well-formed JSON, so the case reaches the rule that a gene map must have
         // entries instead of stopping at a parse error.
         std::ofstream(root / "inputs/gene-map.json", std::ios::trunc) << "[]";
         forge_manifests(root, "inputs/gene-map.json");
       },
       says("passed"), says("invalid configuration: gene map is empty\n")},
      {"a broken gene map", [](const fs::path& root) { append(root / "inputs/gene-map.json", "{"); },
       stale("score", "inputs/gene-map.json"), stale("score", "inputs/gene-map.json")},
      {"a single cluster, manifests forged",
       [](const fs::path& root) {
         // Two genes make one pair, and both are in cluster `one`: that is one same-cluster pair
         // and no different-cluster pair, so half of the requirement is missing.
         std::ofstream(root / "inputs/clusters.json", std::ios::trunc)
             << R"([{"gene":"PA0001","cluster":"one"},{"gene":"PA0002","cluster":"one"}])";
         forge_manifests(root, "inputs/clusters.json");
       },
       says("passed"),
       says("insufficient data: cluster assignments need at least one same-cluster and one different-cluster gene "
            "pair\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy, so no tampering carries over into the next row.
    const fs::path root = sample_copy(c.name);
    c.tamper(root);
    // Both depths look at the same tampered copy, one after the other, so this relies on the
    // ordinary check leaving the project as it found it.
    EXPECT_EQ(check(root, false), c.ordinary(root));
    EXPECT_EQ(check(root, true), c.deep(root));
  }
}

// Rewrites one stage manifest through `edit`, as a hostile editor of the record would.
void edit_manifest(const fs::path& root, const char* stage,
                   const std::function<void(project::StageManifest&)>& edit) {
  // `stage` is the bare stage name: `score` opens `provenance/score.json`.
  const fs::path path = root / "provenance" / (std::string(stage) + ".json");
  auto manifest = project::read_stage_manifest_file(platform::Location::outside(path));
  ASSERT_TRUE(manifest) << manifest.error().message();
  // The edit works on the parsed manifest, so the result is still a well-formed record and the
  // check has to judge its contents. Lists that run in parallel, such as `outputs` and
  // `output_metadata`, are the editor's to keep in step.
  edit(*manifest);
  ASSERT_TRUE(project::write_stage_manifest(platform::Location::outside(path), true, *manifest));
}

// A folder beside the project, for what a record may point at outside it.
fs::path outside_of(const fs::path& root) {
  // For `/s/device` this is `/s/device-outside`. It is a sibling inside the same scratch folder,
  // so it is outside the project without touching the rest of the system, and calling it twice for
  // one root is harmless.
  const fs::path outside = root.parent_path() / (root.filename().string() + "-outside");
  fs::create_directories(outside);
  return outside;
}

// The refusal of `shown`, naming the record that holds it when there is one.
std::string leads_out(const std::string& shown, const std::string& record = "") {
  // With `record` given, the bad path was read from that manifest; without it, `shown` is a place
  // in the project that is itself a link.
  return "invalid configuration: project record is corrupt: recorded path " + shown +
         (record.empty() ? "" : " in " + record) + " leads outside the project root\n";
}

// Moves a project folder or record out of the project and leaves a link to it in its place.
fs::path move_out_and_link(const fs::path& root, const std::string& relative) {
  // Only the last part of the path is kept, so `scores/original-metadata.json` lands directly in
  // the outside folder, whose subfolders need not exist.
  const fs::path moved = outside_of(root) / fs::path(relative).filename();
  // The rename must come first, as the link takes over the freed name. The contents stay intact
  // and reachable through the link, so nothing but their location can be the reason for a refusal.
  fs::rename(root / relative, moved);
  fs::create_symlink(moved, root / relative);
  return moved;
}

// A record or a folder leading out is a corrupt record; the user's own decision file kept as a link to
// a copy elsewhere is named as the user's link, with what to do. Every command stops there.
TEST_F(IntegrityCommands, PathsLeadingOutOfTheProjectAreRefusedAtBothDepths) {
  // Here one text serves both depths, because a path leading out is refused before the difference
  // between stamps and contents matters.
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> tamper;  // gives the standard error both depths expect
  };
  const Case cases[] = {
      {"an output and its stamp moved to an absolute copy outside, the real file then spoilt",
       [](const fs::path& root) {
         const fs::path copy = outside_of(root) / "original-plates.tarvixt";
         fs::copy_file(root / "qc/original-plates.tarvixt", copy);
         // Hash and stamp are taken from the outside copy, so the forged entry agrees with the
         // file it points at and cannot be refused as stale.
         const auto hash = core::hash_file_sha256(platform::Location::outside(copy));
         const auto stamp = project::stamp_project_file(platform::Location::outside(copy));
         edit_manifest(root, "normalize", [&](project::StageManifest& manifest) {
           // `outputs[i]` and `output_metadata[i]` describe the same file, so both are replaced at
           // the same index.
           for (std::size_t i = 0; i < manifest.outputs.size(); ++i) {
             if (manifest.outputs[i].first != "qc/original-plates.tarvixt") continue;
             manifest.outputs[i] = {copy.string(), *hash};
             manifest.output_metadata[i] = *stamp;
           }
         });
         // Spoiling the real output makes a wrong pass visible: a check that followed the record
         // outside would find good bytes there and miss the garbage in the project.
         std::ofstream(root / "qc/original-plates.tarvixt", std::ios::trunc) << "garbage";
         return leads_out(copy.string(), "provenance/normalize.json");
       }},
      {"a stamp climbing out with ..",
       [](const fs::path& root) {
         // Only the stamp's path is changed while the matching entry in `outputs` keeps its proper
         // one, so the stamps' paths have to be examined in their own right.
         edit_manifest(root, "score", [](project::StageManifest& manifest) {
           manifest.output_metadata[0].path = "../../../../etc/hostname";
         });
         return leads_out("../../../../etc/hostname", "provenance/score.json");
       }},
      {"an output outside the project appended to the outputs",
       [](const fs::path& root) {
         // Adds an output without a stamp, which leaves `outputs` one longer than
         // `output_metadata`. The expected error is still the one about the path.
         edit_manifest(root, "compare", [](project::StageManifest& manifest) {
           manifest.outputs.push_back({"/etc/hostname", std::string(64, '0')});
         });
         return leads_out("/etc/hostname", "provenance/compare.json");
       }},
      {"an output that became a link out of the project",
       [](const fs::path& root) {
         move_out_and_link(root, "scores/original-metadata.json");
         return leads_out("scores/original-metadata.json");
       }},
      {"a stage's folder that became a link out of the project",
       [](const fs::path& root) {
         move_out_and_link(root, "scores");
         return leads_out("scores");
       }},
      {"a stage manifest that became a link out of the project",
       [](const fs::path& root) {
         move_out_and_link(root, "provenance/score.json");
         return leads_out("provenance/score.json");
       }},
      {"the project file as a link out of the project",
       [](const fs::path& root) {
         move_out_and_link(root, "tarvix.json");
         return leads_out("tarvix.json");
       }},
      {"the runtime folder as a link out of the project",
       [](const fs::path& root) {
         // The rename in `move_out_and_link` needs something to move, so the folder is created in
         // case the copy came without it.
         fs::create_directories(root / ".tarvix/runtime");
         move_out_and_link(root, ".tarvix/runtime");
         return leads_out(".tarvix/runtime");
       }},
      {"the user's decision file kept as a link to a copy outside",
       [](const fs::path& root) {
         const fs::path kept = outside_of(root) / "thresholds.json";
         std::ofstream(kept) << "{\"mean_p_min\": 0.25}\n";
         // Creating the link throws if the name is taken, so this relies on the sample having no
         // `qc/thresholds.json` of its own; its thresholds were set by an option instead.
         fs::create_symlink(kept, root / "qc/thresholds.json");
         return std::string("invalid configuration: qc/thresholds.json is a link leading outside the project root, "
                            "where the project does not read: copy the file it leads to into the project in place "
                            "of the link\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = sample_copy(c.name);
    // Must run before the checks: the call both does the damage and returns the error to expect
    // from it.
    const std::string expected = c.tamper(root);
    EXPECT_EQ(check(root, false), expected);
    EXPECT_EQ(check(root, true), expected);
    for (const char* command : {"status", "next"}) {
      const Finished run = big({command, root.string()});
      EXPECT_EQ(run.code, 1) << command;
      // Only the end of standard error is compared, which allows for other lines before the
      // refusal; `check` above must match in full.
      EXPECT_TRUE(run.err.ends_with(expected)) << command << ": " << run.err;
    }
  }
}

TEST_F(IntegrityCommands, ACorruptLaterRecordIsNamedAndStandsInTheWayOfNoEarlierRerun) {
  // A recorded path with control characters in it, as a hostile editor of the record leaves it.
  const std::string refused = leads_out(R"(../outside$'\x01\x1b'[2J.csv)", "provenance/compare.json");
  const auto corrupt_copy = [&](const char* name) {
    const fs::path root = sample_copy(name);
    // The path holds a raw 0x01 and a raw escape byte, while `refused` spells them as the visible
    // text `\x01\x1b`. The test thus also requires that control characters from a record never
    // reach the terminal unescaped in this message.
    edit_manifest(root, "compare", [](project::StageManifest& manifest) {
      manifest.output_metadata[0].path = "../outside\x01\x1b[2J.csv";
    });
    return root;
  };
  // The first copy shows that an earlier stage can be rerun, the second that a rerun just before
  // the corrupt record still reports it.
  const fs::path prepared = corrupt_copy("prepared again");
  const Finished status = big({"status", prepared.string()});
  EXPECT_EQ(status.code, 1);
  EXPECT_TRUE(status.err.ends_with(refused)) << status.err;
  EXPECT_EQ(check(prepared, true), refused);

  // Preparing again leaves every later stage stale without examining it.
  const Finished forced =
      run_tarvix({"--force", "big", "prepare", prepared.string(), "--manifest", (kExamples / "manifest.csv").string()});
  EXPECT_EQ(forced.code, 0) << forced.err;
  // The check now stops at `normalize`, whose input `inputs/plates.json` was just written again,
  // and so does not get as far as the corrupt `compare` record.
  EXPECT_EQ(check(prepared, false), outdated(prepared, "normalize", "inputs/plates.json"));

  // Scoring again commits, and then the record, judged with the rest, is named; comparing again
  // replaces it.
  const fs::path scored = corrupt_copy("scored again");
  const Finished score = run_tarvix({"--force", "big", "score", scored.string()});
  EXPECT_EQ(score.code, 1);
  EXPECT_TRUE(score.err.ends_with(refused)) << score.err;
  // Succeeds where `score` exited with 1, because this command writes `provenance/compare.json`
  // anew; the deep check that follows finds the bad path gone.
  const Finished compare = run_tarvix({"--force", "big", "compare", scored.string()});
  EXPECT_EQ(compare.code, 0) << compare.err;
  EXPECT_EQ(check(scored, true), "passed");
}

TEST_F(IntegrityCommands, AnExternalInputIsOnlyEverARegularFile) {
  // A plate file recorded as a device with a stamp that matches it: only a regular file counts.
  const fs::path root = sample_copy("device");
  // The stamp is taken from the device itself, so a mismatch between stamps cannot be what makes
  // the check fail.
  const auto stamp = project::stamp_project_file(platform::Location::outside("/dev/zero"));
  ASSERT_TRUE(stamp);
  // The recorded hash is left alone. Reading `/dev/zero` never reaches an end, so a deep check
  // that tried to hash it would hang instead of returning the expected error.
  edit_manifest(root, "prepare", [&](project::StageManifest& manifest) {
    manifest.inputs[0].first = "/dev/zero";
    manifest.input_metadata[0] = *stamp;
  });
  EXPECT_EQ(check(root, false), outdated(root, "prepare", "/dev/zero"));
  EXPECT_EQ(check(root, true), outdated(root, "prepare", "/dev/zero"));
}

TEST_F(IntegrityCommands, ScoringIntoAFolderLinkedOutOfTheProjectWritesNothingThere) {
  const fs::path root = sample_copy("linked-scores");
  // With its manifest gone, `score` counts as not yet run and has work to do, so the plain command
  // is a real attempt to write. `compare` goes too, since it comes after `score`.
  for (const char* stage : {"score", "compare"}) fs::remove(root / "provenance" / (std::string(stage) + ".json"));
  fs::remove_all(root / "scores");
  const fs::path elsewhere = outside_of(root);
  fs::create_directory_symlink(elsewhere, root / "scores");
  // `words` is a copy, so the project path can be appended to it. `--force` stands before `big`,
  // which is why the full command lines are listed here.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"big", "score"}, {"--force", "big", "score"}, {"big", "status"}, {"big", "check"},
        {"big", "repair"}, {"big", "next"}}) {
    words.push_back(root.string());
    SCOPED_TRACE(::testing::PrintToString(words));
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err.ends_with(leads_out("scores"))) << run.err;
  }
  // Checked after all six commands, so a single file written through the link by any of them fails
  // the test.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(root / "provenance/score.json"));

  // Once the link is replaced by a folder, the stage runs as ever.
  fs::remove(root / "scores");
  // The removal above deletes the link and not the folder it leads to, so `elsewhere` still exists
  // for the last expectation.
  fs::create_directory(root / "scores");
  expect_ran({"score", root.string()});
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(IntegrityCommands, AMutationWithItsRuntimeFolderLinkedOutWritesNothingThere) {
  for (const char* linked : {".tarvix", ".tarvix/runtime"}) {
    SCOPED_TRACE(linked);
    // Tells the two cases apart by length: `.tarvix` has 7 characters and `.tarvix/runtime` has
    // 15, so each gets a copy with its own name.
    const fs::path root = sample_copy(std::string_view(linked).size() > 7 ? "runtime-link" : "tarvix-link");
    // Creating the path first guarantees that `.tarvix` exists as the parent of a `runtime` link.
    // The removals then free the name to be linked; for the `runtime` case the second one finds
    // nothing left, which `remove_all` accepts.
    fs::create_directories(root / ".tarvix/runtime");
    fs::remove_all(root / ".tarvix/runtime");
    fs::remove_all(root / linked);
    const fs::path elsewhere = outside_of(root);
    fs::create_directory_symlink(elsewhere, root / linked);
    const Finished run = big({"normalize", root.string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err.ends_with(leads_out(linked))) << run.err;
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST_F(IntegrityCommands, AnUnreadableOrMissingProjectFailsEachSubcommandWithItsOwnError) {
  const fs::path root = scratch.path() / "broken";
  expect_ran({"init", root.string(), "--phenotype", "size"});
  std::ofstream(root / "tarvix.json", std::ios::trunc) << "{";
  const fs::path missing = scratch.path() / "missing";
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"check", "PROJECT"}, {"check", "--deep", "PROJECT"}, {"repair", "PROJECT"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    // Works on a copy of the words, so the `PROJECT` placeholder is still there for the next
    // project.
    const auto run_on = [&](const fs::path& project) {
      std::vector<std::string> line = words;
      for (std::string& word : line) {
        if (word == "PROJECT") word = project.string();
      }
      const Finished run = big(line);
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.out, "");
      return run.err;
    };
    // The second `run_on` after `<<` is evaluated only when the expectation fails, so a passing
    // test runs each command once per project.
    EXPECT_TRUE(run_on(root).starts_with("serialization error")) << run_on(root);
    EXPECT_TRUE(run_on(missing).starts_with("I/O error at " + missing.string() + ": ")) << run_on(missing);
  }
}

TEST_F(IntegrityCommands, RepairOfAStaleProjectFailsWithTheCheckAndChangesNothing) {
  const fs::path root = sample_copy("stale");
  std::ofstream(root / "inputs/plates.json", std::ios::app) << " ";
  // Taken after the edit, so the comparison at the end also requires that repair leaves the extra
  // space in place.
  const auto before = picture_project(root);
  const Finished repair = big({"repair", root.string()});
  EXPECT_EQ(repair.code, 1);
  EXPECT_EQ(repair.out, "");
  EXPECT_TRUE(repair.err.ends_with(outdated(root, "prepare", "inputs/plates.json"))) << repair.err;
  EXPECT_EQ(picture_project(root), before);
}

TEST_F(IntegrityCommands, RepairRestoresANormalizeKilledMidRunAndPassesTheDeepCheck) {
  const fs::path root = scratch.path() / "killed";
  expect_ran({"init", root.string(), "--phenotype", "size"});
  expect_ran({"prepare", root.string(), "--manifest", (kExamples / "manifest.csv").string()});
  // The state after `prepare` is the last one committed before the kill, and the one repair has to
  // bring back.
  const auto before = picture_project(root);

  tarvix::testing::SteppedProgram normalize({"--output-format", "jsonl", "big", "normalize", root.string()},
                                            scratch.path() / "normalize.err");
  // Waits for an event that shows `normalize` running in its `qc` phase. Lines that do not parse
  // as events are passed over, because `event &&` is tested before its fields are read.
  const auto saved = normalize.line_where([](std::string_view line) {
    const auto event = project::parse_operation_event(line);
    return event && event->state == project::OperationState::running && event->phase == "qc";
  });
  // If the program ended without such an event there is nothing to interrupt, so the test stops
  // here and shows its standard error.
  ASSERT_TRUE(saved) << normalize.finish().err;
  normalize.kill_now();
  // These two assertions prove that the kill came in mid-run: an artifact is already in place and
  // a transaction is still open. Without them the test could pass with nothing for repair to undo.
  ASSERT_TRUE(fs::exists(root / "artifacts/imported.tarvix"));
  ASSERT_FALSE(fs::is_empty(root / ".tarvix/runtime/transactions"));

  const Finished repair = run_tarvix({"--output-format", "jsonl", "big", "repair", root.string()});
  ASSERT_EQ(repair.code, 0) << repair.err;
  EXPECT_NE(repair.out.find(R"("command":"repair")"), std::string::npos) << repair.out;
  EXPECT_EQ(picture_project(root), before);
  EXPECT_TRUE(fs::is_empty(root / ".tarvix/runtime/transactions"));
  // Passes although `normalize` has not completed: as with a fresh project, stages still to be run
  // are no fault.
  EXPECT_EQ(check(root, true), "passed");
}

}  // namespace
}  // namespace integrity_command_test
}  // namespace tarvix::cli::big
