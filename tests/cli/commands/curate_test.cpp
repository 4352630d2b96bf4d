// Drives `tarvix curate` through the whole lineage on a small screen: import and normalize with the
// program, QC and the threshold decision with the analysis core, then the curation and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands/flat_inputs.hpp"
#include "core/curation/curation_files.hpp"
#include "core/curation/curation_rules.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/qc/components.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "core/reproducibility/reproducibility_result_file.hpp"
#include "core/stored_dataset/stored_dataset_json.hpp"
#include "platform/sha256.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli {
namespace curate_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

// Hashes the bytes as they lie on disk, so two files that mean the same but differ in spacing get
// different digests. The lineage links in these tests are such digests.
std::string sha256_of(const fs::path& path) { return platform::sha256_hex(tarvix::testing::read_whole_file(path)); }

// Success means exit code 0 and silence on both streams, so a run that only warns fails here too.
void expect_ok(const Finished& run) {
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
}

// Two conditions on one source plate, three replicates each: six 8 x 12 plates, the third drug
// replicate scrambled so that its replicate QC stands apart.
std::string plate_text(int plate) {
  std::string text = "row\tcolumn\tsize\n";
  for (int row = 1; row <= 8; ++row) {
    for (int column = 1; column <= 12; ++column) {
      // Plates are numbered from 0 in manifest order, so 5 is drug R3. The others share one
      // pattern, with positions from 13 to 108; plate 5 mixes row and column differently and stays
      // within 0 to 95.
      const int position = plate == 5 ? (row * 29 + column * 53) % 96 : row * 12 + column;
      // Row 1, column 1 of plate 0 has position 13 and size 300 + 91 + 0 + 40 = 431. In plate 5
      // the same cell has position 82, so 574 % 113 = 9 and the size is 300 + 9 + 15 + 40 = 364.
      const int size = 300 + (position * 7) % 113 + plate * 3 + ((row == 1 || column == 1) ? 40 : 0);
      text += std::to_string(row) + "\t" + std::to_string(column) + "\t" + std::to_string(size) + "\n";
    }
  }
  return text;
}

// The five inputs of one curation, consistent with each other once `decide` has run.
struct Lineage {
  // Must stay the first member: members are initialized in declaration order, and the path
  // initializers below call dir.path().
  ScratchDir dir;
  fs::path imported = dir.path() / "imported.tarvix";
  fs::path normalized = dir.path() / "normalized.tarvix";
  // A test may point this at another QC file, but only before decide, which hashes whatever the
  // path names at that moment.
  fs::path qc = dir.path() / "qc.tarvixb";
  fs::path decision = dir.path() / "decision.json";
  fs::path plan = dir.path() / "plan.json";
  // The QC run kept in memory. Plans are derived from it and not from the file at qc, so a test
  // can replace that file and still get a plan.
  core::QcComponentsResult qc_result;
  // Set by decide, which also writes it to the plan file; tests compare the curated output with
  // its excluded plates.
  core::ExclusionPlan derived;

  // Builds the chain in dependency order: plates, manifest, imported file, normalized file, QC
  // result. The checks are EXPECT because the ASSERT macros return from the function and cannot be
  // used in a constructor.
  Lineage() {
    std::string manifest = "path,condition,source_plate,batch,replicate\n";
    int plate = 0;
    for (const char* condition : {"control", "drug"}) {
      for (const char* replicate : {"R1", "R2", "R3"}) {
        const std::string name = "plates/" + std::string(condition) + "_" + replicate + ".tsv";
        dir.write(name, plate_text(plate++));
        // All plates share SP1 and B1, so only condition and replicate tell them apart.
        manifest += name + "," + condition + ",SP1,B1," + replicate + "\n";
      }
    }
    const fs::path manifest_path = dir.write("manifest.csv", manifest);
    EXPECT_EQ(run_tarvix({"import", manifest_path.string(), "size", imported.string()}).code, 0);
    EXPECT_EQ(run_tarvix({"normalize", imported.string(), normalized.string()}).code, 0);
    const auto input = load_normalized_dataset_input(normalized);
    EXPECT_TRUE(input);
    // The digest of the normalized file becomes the source recorded in the QC result, which
    // curation later compares with the --normalized file. It can only be taken once normalize has
    // written that file.
    auto result = core::run_qc_components(input->dataset, core::ZQcConfig{}, core::PlateQcConfig{},
                                          core::QcComponentConfig{}, sha256_of(normalized), core::AnalysisContext{});
    EXPECT_TRUE(result) << result.error().message();
    qc_result = std::move(*result);
    EXPECT_TRUE(core::write_qc_result_file(platform::Location::outside(qc), qc_result, false));
  }

  // Writes a decision of these criteria over the current files and the plan it yields on the QC run.
  void decide(std::vector<core::ThresholdCriterion> criteria) {
    core::ThresholdDecision made;
    // The mode has to be chosen before the next line moves the criteria away. An empty list stands
    // for approving everything.
    made.mode = criteria.empty() ? core::ThresholdDecisionMode::approve_all : core::ThresholdDecisionMode::thresholds;
    made.criteria = std::move(criteria);
    // The three digests are taken now, so the files must already have their final bytes; rewriting
    // one afterwards breaks its link.
    made.source_imported_hash = sha256_of(imported);
    made.source_normalized_hash = sha256_of(normalized);
    made.source_qc_hash = sha256_of(qc);
    made.created_unix_seconds = 1700000000;
    dir.write(decision.filename(), *core::write_threshold_decision_json(made));
    // The decision must be on disk first, because the plan records the digest of that file. A
    // failed ASSERT leaves only decide, not the calling test.
    auto plan_made = core::derive_exclusion_plan(made, qc_result, sha256_of(decision));
    ASSERT_TRUE(plan_made) << plan_made.error().message();
    derived = *plan_made;
    dir.write(plan.filename(), *core::write_exclusion_plan_json(derived));
  }

  // A mean-p threshold that excludes the replicates with the lowest (or highest) value and no other.
  core::ThresholdCriterion mean_p_criterion() const {
    // Replicates without a mean p are skipped, but at least one must have a value, since the
    // extreme element is dereferenced below.
    std::vector<double> values;
    for (const auto& replicate : qc_result.plate_mann_whitney.value()->replicates) {
      if (replicate.mean_p) values.push_back(*replicate.mean_p);
    }
    const auto op = core::qc_metric_operator(core::QcMetric::mean_p);
    const bool below = op == core::ThresholdOperator::less_than;
    const double edge = below ? *std::ranges::min_element(values) : *std::ranges::max_element(values);
    // Moves the threshold one representable double past the extreme value, so that a strict
    // comparison catches it. With less_than and a lowest value of 0.02, the threshold is the next
    // double above 0.02: 0.02 lies below it and no larger value does. Replicates tied at the
    // extreme are excluded together.
    return {core::QcMetric::mean_p, op, std::nextafter(edge, below ? 1.0 : 0.0)};
  }

  std::vector<std::string> curate(const fs::path& output, std::vector<std::string> extra = {}) const {
    // The command, imported file, plan and output hold places 0 to 3, and each option is directly
    // followed by its value. The refusal test replaces words by these positions, so keep the
    // order.
    std::vector<std::string> words = {"curate",     imported.string(),   plan.string(),     output.string(),
                                      "--decision", decision.string(),   "--normalized",    normalized.string(),
                                      "--qc",       qc.string()};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }
};

// The extension picks the reader. A file that holds anything but normalized data makes std::get
// throw, which fails the test.
core::StoredDataset::Normalized read_normalized_output(const fs::path& path) {
  auto stored = path.extension() == ".json" ? load_stored_dataset_json_file(path) : core::read_dataset_cache(platform::Location::outside(path));
  EXPECT_TRUE(stored) << stored.error().message();
  return std::get<core::StoredDataset::Normalized>(stored->value);
}

TEST(CurateCommand, DerivedThresholdPlanWritesTheCuratedDatasetInBothForms) {
  Lineage lineage;
  lineage.decide({lineage.mean_p_criterion()});
  // With no plate excluded, the checks below would also pass on an uncurated dataset, so the
  // threshold must have removed something.
  ASSERT_FALSE(lineage.derived.plates.empty());

  const fs::path native = lineage.dir.path() / "curated.tarvix";
  expect_ok(run_tarvix(lineage.curate(native)));
  const auto curated = read_normalized_output(native);
  EXPECT_EQ(curated.dataset.origin, core::NormalizedOrigin::curated);
  // The recorded parent is the imported file, not the normalized one.
  EXPECT_EQ(curated.provenance.parent_artifact_hash, sha256_of(lineage.imported));
  EXPECT_EQ(curated.provenance.exclusion_plan_hash, sha256_of(lineage.plan));
  EXPECT_EQ(curated.provenance.manifest_hash, std::nullopt);
  EXPECT_EQ(curated.profile, core::AnalysisProfile::quorvane_compatible_v1);
  // The count shows that no further plate was lost, the loop that the planned ones are gone. With
  // one excluded plate, five remain.
  EXPECT_EQ(curated.dataset.data.plates.size(), 6 - lineage.derived.plates.size());
  for (const auto& excluded : lineage.derived.plates) {
    EXPECT_FALSE(std::ranges::any_of(curated.dataset.data.plates,
                                     [&](const core::Plate& plate) { return plate.key == excluded.plate; }));
  }

  const fs::path json = lineage.dir.path() / "curated.json";
  // The global flags stand before the command word. Even with jsonl selected the run must print
  // nothing, and --force is accepted although this output does not exist yet.
  expect_ok(run_tarvix({"--output-format", "jsonl", "--force", "curate", lineage.imported.string(),
                        lineage.plan.string(), json.string(), "--export-json", "--decision", lineage.decision.string(),
                        "--normalized", lineage.normalized.string(), "--qc", lineage.qc.string()}));
  // Compares the whole value, so the JSON form must read back with the same data, profile and
  // provenance as the native one.
  EXPECT_EQ(read_normalized_output(json), curated);
  EXPECT_TRUE(lineage.dir.temporaries().empty());
}

// An approve-all decision keeps every plate; a QC JSON file needs nothing but its source hash; an
// explicit settings file of the plan's profile brings no warning.
TEST(CurateCommand, ApproveAllWithQcJsonAndMatchingSettings) {
  Lineage lineage;
  // Replaced before decide, so that the decision records the digest of this JSON file.
  lineage.qc = lineage.dir.write("qc.json", "{\"z\":[1,2],\"source_hash\":\"" + sha256_of(lineage.normalized) + "\"}");
  lineage.decide({});
  lineage.dir.write("settings.toml", "profile = \"quorvane_compatible_v1\"\n");

  const fs::path output = lineage.dir.path() / "curated.tarvix";
  expect_ok(run_tarvix(lineage.curate(output, {"--config", (lineage.dir.path() / "settings.toml").string()})));
  const auto curated = read_normalized_output(output);
  EXPECT_EQ(curated.dataset.data.plates.size(), 6u);
  EXPECT_EQ(curated.dataset.origin, core::NormalizedOrigin::curated);

  // The output exists now: refused after all the checks, left as it was; replaced with --force.
  const std::string before = lineage.dir.read("curated.tarvix");
  const Finished refused = run_tarvix(lineage.curate(output));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "I/O error at " + output.string() + ": output exists\n");
  EXPECT_EQ(lineage.dir.read("curated.tarvix"), before);
  auto forced = lineage.curate(output);
  // A global flag, so it goes ahead of the command word and not among the extra words.
  forced.insert(forced.begin(), "--force");
  expect_ok(run_tarvix(forced));
}

// Each broken link of the lineage is refused with its own message, and no output appears.
TEST(CurateCommand, LineageMismatchesAreRefusedAndNothingIsWritten) {
  // Starts from a consistent lineage. A case swaps or adds a single argument, so its refusal has
  // one possible cause; only the output case changes two.
  Lineage lineage;
  lineage.decide({});
  ScratchDir& dir = lineage.dir;
  const std::string imported_hash = sha256_of(lineage.imported);
  const std::string normalized_hash = sha256_of(lineage.normalized);

  // A normalized artifact of another profile, one made from other imported bytes, one without parent.
  dir.write("v1.json", "{\"profile\":\"scientific_v1\"}");
  // This artifact has the right parent, so only its profile can be the reason for refusal.
  ASSERT_EQ(run_tarvix({"normalize", lineage.imported.string(), (dir.path() / "v1.tarvix").string(), "--config",
                        (dir.path() / "v1.json").string()})
                .code,
            0);
  const auto stored = core::read_dataset_cache(platform::Location::outside(lineage.normalized));
  ASSERT_TRUE(stored);
  // Default provenance leaves the parent unset, which the message shows as None.
  ASSERT_TRUE(core::write_stored_dataset_json(platform::Location::outside((dir.path() / "orphan.json").native()),
                                              core::build_normalized_stored_dataset(
                                                  std::get<core::StoredDataset::Normalized>(stored->value).dataset,
                                                  core::ArtifactProvenance{}),
                                              false));
  core::ArtifactProvenance other_parent;
  // A real digest of the wrong file, so the refusal comes from the comparison and not from a
  // malformed value.
  other_parent.parent_artifact_hash = normalized_hash;
  ASSERT_TRUE(core::write_stored_dataset_json(platform::Location::outside((dir.path() / "other-parent.json").native()),
                                              core::build_normalized_stored_dataset(
                                                  std::get<core::StoredDataset::Normalized>(stored->value).dataset,
                                                  other_parent),
                                              false));

  std::string upper = normalized_hash;
  // The digests are compared exactly, so capitals alone cause a mismatch. The unsigned char
  // parameter matters because toupper is undefined for negative values other than EOF.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  dir.write("qc-array.json", "[{\"source_hash\":\"" + normalized_hash + "\"}]");
  dir.write("qc-null.json", "{\"source_hash\":null}");
  dir.write("qc-number.json", "{\"source_hash\":5}");
  dir.write("qc-upper.json", "{\"source_hash\":\"" + upper + "\"}");
  // Built with a count, because a plain literal holding one null character would be taken as an
  // empty string and add nothing.
  dir.write("qc-trailing.tarvixb", dir.read("qc.tarvixb") + std::string(1, '\0'));
  dir.write("qc-short.tarvixb", "ZUZIR");
  ASSERT_TRUE(core::write_reproducibility_result_file(platform::Location::outside(dir.path() / "qc-other-kind.tarvixb"), {}, false));
  // The extra newline leaves the JSON meaning alone but changes the digest: the plan is tied to
  // the decision's bytes.
  dir.write("decision-other.json", dir.read("decision.json") + "\n");
  // Valid JSON under a TOML name. The extension decides, in capitals too, so the TOML parser
  // receives it and fails.
  dir.write("plan.TOML", dir.read("plan.json"));
  dir.write("other-profile.json", "{\"profile\":\"scientific_v2\"}");

  const auto at = [&](const char* name) { return (dir.path() / name).string(); };
  const std::string invalid = "invalid configuration: ";
  const struct {
    const char* name;
    const char* option;  // replaced in the command line
    std::string value;
    // The full expected text, or empty when only the start of a TOML parse error is checked.
    std::string message;
    // Expected on the error stream ahead of the refusal.
    std::string warning = "";
  } cases[] = {
      {"imported artifact as normalized", "--normalized", lineage.imported.string(),
       invalid + "--normalized expects a normalized artifact, found imported data"},
      {"normalized under another profile", "--normalized", at("v1.tarvix"),
       invalid + "normalized artifact profile ScientificV1 does not match exclusion plan profile QuorvaneCompatibleV1"},
      {"normalized without parent", "--normalized", at("orphan.json"),
       invalid + "normalized artifact parent mismatch: expected imported hash \"" + imported_hash + "\", actual None"},
      {"normalized of another parent", "--normalized", at("other-parent.json"),
       invalid + "normalized artifact parent mismatch: expected imported hash \"" + imported_hash + "\", actual Some(\"" +
           normalized_hash + "\")"},
      {"QC array", "--qc", at("qc-array.json"),
       invalid + "QC artifact lacks the normalized source_hash required for lineage validation"},
      {"QC source null", "--qc", at("qc-null.json"),
       invalid + "QC artifact lacks the normalized source_hash required for lineage validation"},
      {"QC source number", "--qc", at("qc-number.json"),
       invalid + "QC artifact lacks the normalized source_hash required for lineage validation"},
      {"QC source in upper case", "--qc", at("qc-upper.json"),
       invalid + "QC artifact source mismatch: expected normalized hash \"" + normalized_hash + "\", actual \"" + upper +
           "\""},
      {"QC result of another kind", "--qc", at("qc-other-kind.tarvixb"),
       "serialization error: expected qc result, found reproducibility"},
      {"QC result with a trailing byte", "--qc", at("qc-trailing.tarvixb"),
       "serialization error: trailing data in Tarvix result"},
      {"QC result of five bytes", "--qc", at("qc-short.tarvixb"), "serialization error: failed to fill whole buffer"},
      {"missing QC file", "--qc", at("missing.json"), "I/O error at " + at("missing.json") + ": No such file or directory"},
      {"decision other than the plan's", "--decision", at("decision-other.json"),
       invalid + "exclusion plan threshold-decision lineage mismatch: expected " + sha256_of(lineage.decision) +
           ", actual " + sha256_of(at("decision-other.json"))},
      {"JSON plan under a TOML name", "plan", at("plan.TOML"), ""},
      {"settings of another profile", "--config", at("other-profile.json"),
       invalid + "exclusion plan profile mismatch: expected QuorvaneCompatibleV1, actual ScientificV2",
       "warning: explicit normalization profile differs from the exclusion plan profile\n"},
      {"JSON output without --export-json", "output", at("out.json"),
       invalid + "output must use .tarvix; slow JSON export requires --export-json and a .json path"},
  };
  const fs::path output = dir.path() / "curated.tarvix";
  for (const auto& c : cases) {
    std::vector<std::string> words = lineage.curate(output);
    // The names plan and output stand for positional words. The std::string makes this a
    // comparison of text; two char pointers would be compared by address.
    if (c.option == std::string("plan")) {
      words[2] = c.value;
    } else if (c.option == std::string("output")) {
      words[3] = c.value;
      words[1] = at("missing.tarvix");  // refused before any input is opened
    } else {
      // An option already in the line gets the word after it replaced. The --config option is not
      // there by default, so it is appended with its value.
      const auto option = std::ranges::find(words, c.option);
      if (option == words.end()) {
        words.insert(words.end(), {c.option, c.value});
      } else {
        *(option + 1) = c.value;
      }
    }
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 1) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(run.err.starts_with("serialization error: TOML parse error")) << c.name << ": " << run.err;
    } else {
      EXPECT_EQ(run.err, c.warning + c.message + "\n") << c.name;
    }
    // The cases share this path, so a file written by one of them would fail the check for the
    // later ones as well.
    EXPECT_FALSE(fs::exists(output)) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "out.json")) << c.name;
  }
  EXPECT_TRUE(dir.temporaries().empty());
}

}  // namespace
}  // namespace curate_test
}  // namespace tarvix::cli
