/*
 * Runs import_plate_dataset over real files in a scratch folder and compares its outcome text,
 * dataset, diagnostics, input digests and progress lines with fixed expectations. A test puts
 * plate texts on disk with add, which appends a matching manifest record, and then imports them
 * through run or by a direct call. The import sees records_ and context_ as they stand at that
 * moment, so tests edit the manifest or raise the cancel flag between calls to set up the next
 * case. Errors are compared as text, which pins both their wording and which of several failures
 * wins.
 */
#include "core/ingest/plate_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/analysis/hashing.hpp"
#include "platform/debug_text.hpp"
#include "tests/core/ingest/plate_text.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace plate_import_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::all_but;
using tarvix::testing::plate_text;
using tarvix::testing::RecordingSink;
using tarvix::testing::ScratchDir;
using Lines = std::vector<std::string>;

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the error text. The conditional asks for error() only when the result holds no value.
std::string outcome(const Result<PlateImportResult>& result) { return result ? "ok" : result.error().message(); }

RoroConfig with_policy(CoordinatePolicy policy, bool strict = true) {
  RoroConfig config;
  config.coordinate_policy = policy;
  config.strict = strict;
  return config;
}

// 2001 data rows make the default max_rows fail with "row limit exceeded". Each row has its own
// row number in column 1, so neither a repeated position nor a coordinate too large for 16 bits
// can fail first.
const std::string kRowLimitBreaker = [] {
  std::string text = "row\tcolumn\tsize\n";
  for (int row = 1; row <= 2001; ++row) text += std::to_string(row) + "\t1\t1\n";
  return text;
}();

// Plate files written into a scratch folder, one record per file, replicate "R<i>" for file i.
class PlateImport : public ::testing::Test {
 protected:
  // The file name and the default replicate both come from the record count before the push. After
  // pop_back or clear the next add therefore rewrites an earlier file, and after an erase from the
  // middle it could overwrite a file that is still listed: with p1 and p2 left, the next name is
  // p2 again.
  ManifestRecord add(const std::string& text, std::string replicate = "") {
    const std::size_t index = records_.size();
    if (replicate.empty()) replicate = "R" + std::to_string(index);
    const fs::path path = dir_.write("p" + std::to_string(index) + ".tsv", text);
    // Condition, source plate and batch are the same for every added record, so the replicate
    // alone tells the plate keys apart and sets their order.
    records_.push_back(ManifestRecord{path, "MMS", std::nullopt, "S1", "B1", replicate});
    return records_.back();
  }
  Result<PlateImportResult> run(const RoroConfig& config, std::optional<std::uint64_t> threads = std::nullopt,
                                AnalysisEventSink* sink = nullptr, PlateFileHashing hashing = PlateFileHashing::off) {
    // Set on every run, also to null, because tests pass sinks that are local variables; a pointer
    // kept from an earlier run could outlive its sink.
    context_.sink = sink;
    return import_plate_dataset(records_, config, threads, context_, hashing);
  }

  ScratchDir dir_;
  std::vector<ManifestRecord> records_;
  // Lives through all runs of one test, so a raised cancel flag stays raised until the test
  // assigns a new context.
  AnalysisContext context_;
};

// Each row repairs the setting that failed in the row before and leaves the later ones bad, so the
// message shows which check comes first. A phenotype of one space passes the emptiness check, and
// max_files 0 is too small for the single record.
TEST_F(PlateImport, SettingsAreCheckedInOrderBeforeAnyFile) {
  // The file is never written, so its I/O error can appear only once the import has gone past the
  // settings and tried to open it.
  records_.push_back(ManifestRecord{dir_.path() / "missing.tsv", "C", std::nullopt, "S", "B", "R"});
  const struct {
    std::string phenotype;
    std::uint64_t max_rows;
    std::uint64_t max_columns;
    std::uint64_t max_files;
    std::optional<std::uint64_t> threads;
    std::string message;
  } cases[] = {
      {"", 0, 2, 0, 0, "invalid configuration: phenotype cannot be empty"},
      {" ", 0, 3, 0, 0, "invalid configuration: import limits are too small"},
      {"size", 1, 2, 0, 0, "invalid configuration: import limits are too small"},
      {"size", 1, 3, 0, 0, "invalid configuration: manifest exceeds file limit"},
      {"size", 1, 3, 1, 0, "invalid configuration: threads must be positive"},
      // Past the checks, the one record is read: exactly max_files records pass.
      {"size", 1, 3, 1, 1, "I/O error at " + (dir_.path() / "missing.tsv").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    RoroConfig config;
    config.phenotype = c.phenotype;
    config.limits.max_rows = c.max_rows;
    config.limits.max_columns = c.max_columns;
    config.limits.max_files = c.max_files;
    EXPECT_EQ(outcome(run(config, c.threads)), c.message);
  }
}

TEST_F(PlateImport, ImportsPlatesInKeyOrderWithProgress) {
  // Added as R2 before R1, so manifest order and key order differ. The R1 file lacks (1,1), and
  // that hole identifies it as plates[0] after sorting.
  add(plate_text(8, 12), "R2");
  add(plate_text(8, 12, all_but({{1, 1}})), "R1");
  RecordingSink sink;
  const auto result = run(with_policy(CoordinatePolicy::union_missing), std::nullopt, &sink);
  ASSERT_TRUE(result) << outcome(result);
  const std::vector<Plate>& plates = result->dataset.data.plates;
  ASSERT_EQ(plates.size(), 2u);
  EXPECT_EQ(result->dataset.data.phenotype, "size");
  EXPECT_EQ(plates[0].key.replicate.text, "R1");
  EXPECT_FALSE(plates[0].values[0].has_value());
  EXPECT_EQ(plates[1].key.replicate.text, "R2");
  EXPECT_TRUE(plates[1].coordinate_present.empty());  // union_missing leaves each plate's positions alone
  // Under union_missing the hole at (1,1) is an ordinary missing value and earns no warning.
  EXPECT_TRUE(result->diagnostics.empty());
  EXPECT_TRUE(result->input_digests.empty());
  // The lines carry counts and no file names, so they read the same whichever file is finished
  // first. The validation step has no total and shows a bare 0.
  EXPECT_EQ(sink.lines(), (Lines{"Started parse_plate_files 0/2", "Advanced parse_plate_files 1/2",
                                 "Advanced parse_plate_files 2/2", "Finished parse_plate_files 2/2",
                                 "Started validate_imported_data 0", "Finished validate_imported_data 0"}));
}

TEST_F(PlateImport, AnEmptyManifestReportsItsStepAndFails) {
  RecordingSink sink;
  EXPECT_EQ(outcome(run(RoroConfig{}, std::nullopt, &sink)), "insufficient data: no plates imported");
  // Reading zero files still starts and finishes as a step. The failure comes from validation,
  // which is why that step has a Started line and no Finished line.
  EXPECT_EQ(sink.lines(), (Lines{"Started parse_plate_files 0/0", "Finished parse_plate_files 0/0",
                                 "Started validate_imported_data 0"}));
}

TEST_F(PlateImport, StrictModeReportsTheEarliestFailureInManifestOrderAfterReadingEveryFile) {
  // Files 3 and 7 fail for different reasons, so the message tells which one was chosen: a missing
  // phenotype column for 3, the row limit for 7.
  for (int i = 0; i < 10; ++i) {
    if (i == 3) add("row\tcolumn\n");
    else if (i == 7) add(kRowLimitBreaker);
    else add(plate_text(8, 12));
  }
  // One thread and eight must agree; with eight, file 7 may well fail before file 3 does.
  for (const std::uint64_t threads : {1u, 8u}) {
    RecordingSink sink;
    EXPECT_EQ(outcome(run(RoroConfig{}, threads, &sink)),
              "schema error: " + records_[3].path.string() + " lacks phenotype 'size'");
    const Lines lines = sink.lines();
    // One Started line and ten Advanced lines: the failures do not stop the remaining files from
    // being read, but the step gets no Finished line.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines.back(), "Advanced parse_plate_files 10/10");
  }
}

TEST_F(PlateImport, LenientModeKeepsFailedFilesAsDiagnosticsInManifestOrder) {
  // The broken files are R9 and then R0, so diagnostics sorted by key would come out the other way
  // round, while the good plates R3 and R1 must be sorted by key.
  add(plate_text(8, 12), "R3");
  add(kRowLimitBreaker, "R9");
  add(plate_text(8, 12), "R1");
  add("not a plate", "R0");
  const auto result = run(with_policy(CoordinatePolicy::strict, false));
  ASSERT_TRUE(result) << outcome(result);
  ASSERT_EQ(result->dataset.data.plates.size(), 2u);
  EXPECT_EQ(result->dataset.data.plates[0].key.replicate.text, "R1");
  ASSERT_EQ(result->diagnostics.size(), 2u);
  // The diagnostic carries the same text a strict import would return as its error, together with
  // the path and the plate key of the failed record.
  const Diagnostic expected{DiagnosticCode::MALFORMED_FILE,
                            DiagnosticSeverity::error,
                            "parse error at " + records_[1].path.string() + ": row limit exceeded",
                            records_[1].path.string(),
                            plate_key(records_[1]),
                            std::nullopt};
  EXPECT_EQ(result->diagnostics[0], expected);
  EXPECT_EQ(result->diagnostics[1].plate, plate_key(records_[3]));

  // Of records 0 to 3, the first erase drops the good file 0. The good file 2 then sits at index 1
  // and goes next, which leaves the two broken files: lenient mode still fails when no plate is
  // left.
  records_.erase(records_.begin());
  records_.erase(records_.begin() + 1);
  EXPECT_EQ(outcome(run(with_policy(CoordinatePolicy::strict, false))), "insufficient data: no plates imported");
}

// Both files read well on their own; the clash shows only when their keys are compared after
// reading. The key is printed in full, with an absent detail as None.
TEST_F(PlateImport, RepeatedPlateKeysFailValidation) {
  add(plate_text(8, 12), "R1");
  add(plate_text(8, 12), "R1");
  EXPECT_EQ(outcome(run(RoroConfig{})),
            "metadata error: duplicate plate key: PlateKey { condition: ConditionId(\"MMS\"), detail: None, "
            "source_plate: SourcePlateId(\"S1\"), batch: BatchId(\"B1\"), replicate: ReplicateId(\"R1\") }");
}

TEST_F(PlateImport, OnlyPerPlateAcceptsPlatesOfSeveralSizes) {
  // The larger plate comes first in the manifest, yet the message lists (8, 12) before (16, 24):
  // the sizes are printed in sorted order.
  add(plate_text(16, 24));
  add(plate_text(8, 12));
  const struct {
    CoordinatePolicy policy;
    std::string result;
  } cases[] = {
      {CoordinatePolicy::strict, "coordinate error: inconsistent plate dimensions: {(8, 12), (16, 24)}"},
      {CoordinatePolicy::union_missing, "coordinate error: inconsistent plate dimensions: {(8, 12), (16, 24)}"},
      {CoordinatePolicy::intersection, "coordinate error: inconsistent plate dimensions: {(8, 12), (16, 24)}"},
      {CoordinatePolicy::per_plate, "ok"},
  };
  for (const auto& c : cases) {
    const auto result = run(with_policy(c.policy));
    EXPECT_EQ(outcome(result), c.result) << coordinate_policy_file_text(c.policy);
    if (result) {
      EXPECT_TRUE(result->diagnostics.empty());
    }
  }
  EXPECT_EQ(plate_dimension_set_text({}), "{}");
}

// Whatever ends a strict import in one plate file, the error names that file and the file is handed
// back as data, with the cell found when a cell is what failed; a size comes with its share.
TEST_F(PlateImport, AFileThatEndsTheImportIsNamedAndHandedBack) {
  // A good plate stays at the front of the manifest, so the file handed back must be the failing
  // one and not simply the first.
  add(plate_text(8, 12));
  const std::string bad_value = "row\tcolumn\tsize\n1\t1\t5 kg\n";
  // The texts with a bad or repeated position also hold (8,12), so the inferred size is a
  // supported 8x12 and the intended error is reached.
  const struct {
    const char* name;
    std::string text;
    std::string message;  // "{file}" where it names the failing file
    std::string found;
  } cases[] = {
      {"coordinate 0", "row\tcolumn\tsize\n0\t1\t1\n8\t12\t1\n", "coordinate error: coordinate outside 8x12 plate in {file}", ""},
      {"duplicate position", "row\tcolumn\tsize\n1\t1\t1\n1\t1\t2\n8\t12\t1\n",
       "coordinate error: duplicate coordinate (1,1) in {file}", ""},
      {"header typo", "rw\tcolumn\tsize\n1\t1\t1\n", "schema error: {file} lacks a row coordinate column", ""},
      {"an invalid value", bad_value, "parse error at {file}: invalid phenotype at (1,1)", "\"5 kg\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the file of the previous case; the first case has only the good plate and nothing to
    // drop. The next add then gets index 1 again and rewrites the same file.
    if (records_.size() > 1) records_.pop_back();
    const fs::path file = add(c.text).path;
    std::vector<FailedPlateFile> failed;
    // Called directly because run has no parameter for the list of failed files.
    const auto result = import_plate_dataset(records_, with_policy(CoordinatePolicy::union_missing), 1, context_,
                                             PlateFileHashing::off, &failed);
    std::string message = c.message;
    // 6 is the length of "{file}". Every message in the table must hold that placeholder, since
    // replace throws when find returns npos.
    message.replace(message.find("{file}"), 6, file.string());
    EXPECT_EQ(outcome(result), message);
    // A fault inside one file comes without a share, which belongs to size disagreements between
    // plates.
    EXPECT_EQ(failed, (std::vector<FailedPlateFile>{FailedPlateFile{file, c.found, std::nullopt}}));
  }

  records_.pop_back();
  const fs::path small = records_.front().path;
  const fs::path large = add(plate_text(16, 24)).path;
  std::vector<FailedPlateFile> failed;
  EXPECT_FALSE(import_plate_dataset(records_, with_policy(CoordinatePolicy::union_missing), 1, context_,
                                    PlateFileHashing::off, &failed));
  using Share = FailedPlateFile::Share;
  // Neither size has a majority, so both files are handed back, each with the size found in it and
  // a share of 1 of 2 plates.
  EXPECT_EQ(failed, (std::vector<FailedPlateFile>{{small, "(8, 12)", Share{1, 2}}, {large, "(16, 24)", Share{1, 2}}}));
  EXPECT_EQ(failed_plate_file_line(failed[0]), "in plate file " + small.string() + ": found (8, 12), the size of 1 of 2 plates");
}

TEST_F(PlateImport, IntersectionKeepsOnlyPositionsEveryPlateNames) {
  add(plate_text(8, 12));
  add(plate_text(8, 12));
  auto result = run(with_policy(CoordinatePolicy::intersection));
  ASSERT_TRUE(result) << outcome(result);
  // The warning is given even when nothing was removed, and complete plates keep an empty
  // coordinate_present instead of a mask full of true.
  EXPECT_EQ(result->diagnostics,
            std::vector<Diagnostic>{new_warning_diagnostic(DiagnosticCode::COORDINATE_MISMATCH,
                                                           "intersection policy removed 0 observations")});
  EXPECT_TRUE(result->dataset.data.plates[0].coordinate_present.empty());

  records_.clear();
  add(plate_text(8, 12, all_but({{1, 1}})));  // plate A lacks (1,1)
  add(plate_text(8, 12, all_but({{1, 2}})));  // plate B lacks (1,2)
  add(plate_text(8, 12, [](std::uint16_t row, std::uint16_t column) -> std::optional<std::string> {
    if (row == 1 && column == 3) return "NA";  // present, but a missing value: stays in the intersection
    return tarvix::testing::position_value(row, column);
  }));
  result = run(with_policy(CoordinatePolicy::intersection));
  ASSERT_TRUE(result) << outcome(result);
  ASSERT_EQ(result->diagnostics.size(), 1u);
  // Positions (1,1) and (1,2) leave the intersection. Plate A loses its (1,2), plate B its (1,1)
  // and the third plate both, so 1 + 1 + 2 = 4.
  EXPECT_EQ(result->diagnostics[0].message, "intersection policy removed 4 observations");
  std::vector<bool> mask(96, true);
  mask[0] = mask[1] = false;
  for (const Plate& plate : result->dataset.data.plates) {
    EXPECT_EQ(plate.coordinate_present, mask);
    EXPECT_FALSE(plate.values[0] || plate.values[1]);
    EXPECT_EQ(plate.values[3], 1.04);
  }
  // The "NA" at (1,3) is an empty value at a position the mask still calls present, and it does
  // not cost the other plates their 1.03 there.
  EXPECT_FALSE(result->dataset.data.plates[2].values[2].has_value());
  EXPECT_EQ(result->dataset.data.plates[0].values[2], 1.03);
}

TEST_F(PlateImport, ResultsDoNotDependOnTheThreadCount) {
  for (int i = 0; i < 24; ++i) {
    // Files 3, 10 and 17 fail. The good ones get replicates counting down from R23, so key order
    // runs against manifest order and an import that kept arrival order would show.
    if (i % 7 == 3) add("row\tcolumn\tsize\n1\t1\tx\n");
    else add(plate_text(8, 12, all_but({{static_cast<std::uint16_t>(1 + i % 8), static_cast<std::uint16_t>(1 + i % 12)}})),
             "R" + std::to_string(23 - i));
  }
  const RoroConfig config = with_policy(CoordinatePolicy::intersection, false);
  const auto one = run(config, 1, nullptr, PlateFileHashing::on);
  ASSERT_TRUE(one) << outcome(one);
  for (const std::optional<std::uint64_t> threads : {std::optional<std::uint64_t>(8), std::optional<std::uint64_t>()}) {
    const auto many = run(config, threads, nullptr, PlateFileHashing::on);
    ASSERT_TRUE(many) << outcome(many);
    EXPECT_EQ(many->dataset, one->dataset);
    EXPECT_EQ(many->diagnostics, one->diagnostics);
    EXPECT_EQ(hash_manifest_input_digests(many->input_digests), hash_manifest_input_digests(one->input_digests));
  }
  // Three failed files plus the one warning of the intersection policy.
  EXPECT_EQ(one->diagnostics.size(), 3u + 1u);
}

TEST_F(PlateImport, HashesAreThoseOfTheFilesInManifestOrder) {
  add(plate_text(8, 12));
  add("row\tcolumn\tsize\n");  // fails, but its bytes are still hashed
  add(plate_text(8, 12));
  const auto result = run(with_policy(CoordinatePolicy::strict, false), 2, nullptr, PlateFileHashing::on);
  ASSERT_TRUE(result) << outcome(result);
  ASSERT_EQ(result->input_digests.size(), 3u);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    EXPECT_EQ(result->input_digests[i].path, records_[i].path);
    // The expected hash comes from a separate read of the file, so a digest stored at the wrong
    // index or taken over part of the bytes would not match.
    EXPECT_EQ(result->input_digests[i].file_hash, *hash_file_sha256(platform::Location::outside(records_[i].path)));
    paths.push_back(records_[i].path);
  }
  EXPECT_EQ(hash_manifest_input_digests(result->input_digests), *hash_manifest_inputs(paths));

  // Lenient or not, a file that cannot be read through has no digest to give.
  records_.push_back(ManifestRecord{dir_.path() / "gone.tsv", "MMS", std::nullopt, "S1", "B1", "R9"});
  EXPECT_EQ(outcome(run(with_policy(CoordinatePolicy::strict, false), 2, nullptr, PlateFileHashing::on)),
            "I/O error at " + records_.back().path.string() + ": No such file or directory");
  // With hashing off the same missing file is one more lenient diagnostic and the import succeeds.
  EXPECT_EQ(outcome(run(with_policy(CoordinatePolicy::strict, false))), "ok");
}

// The digests stand for an input hash taken before the import: a file that cannot be read through
// ends the import before a file listed earlier fails to import, and of two such files the one first in
// path order decides, as when the files are hashed in path order.
TEST_F(PlateImport, AFileWithoutDigestEndsTheImportFirst) {
  add("row\tcolumn\tsize\n");
  add(plate_text(8, 12));
  // Listed in the manifest before a-gone.tsv but after it in path order, so the error text tells
  // which order decided.
  const fs::path later = dir_.path() / "b-gone.tsv";
  const fs::path earlier = dir_.path() / "a-gone.tsv";
  records_.push_back(ManifestRecord{later, "MMS", std::nullopt, "S1", "B1", "R8"});
  records_.push_back(ManifestRecord{earlier, "MMS", std::nullopt, "S1", "B1", "R9"});
  const std::string gone = "I/O error at " + earlier.string() + ": No such file or directory";
  for (const bool strict : {true, false}) {
    EXPECT_EQ(outcome(run(with_policy(CoordinatePolicy::strict, strict), 2, nullptr, PlateFileHashing::on)), gone);
  }
  // Without digests the import itself decides: the first failed file, or the diagnostics.
  EXPECT_TRUE(outcome(run(with_policy(CoordinatePolicy::strict))).starts_with("coordinate error: unsupported inferred"));
  const auto lenient = run(with_policy(CoordinatePolicy::strict, false));
  ASSERT_TRUE(lenient) << outcome(lenient);
  // The header-only file and the two missing ones; the single good plate is enough for success.
  EXPECT_EQ(lenient->diagnostics.size(), 3u);
}

TEST_F(PlateImport, CancellationEndsTheImport) {
  for (int i = 0; i < 6; ++i) add(plate_text(8, 12));
  context_.cancel.raise();
  // With the flag raised beforehand, not even the Started event may reach the sink.
  RecordingSink quiet;
  EXPECT_EQ(outcome(run(RoroConfig{}, 1, &quiet)), "operation cancelled");
  EXPECT_TRUE(quiet.events().empty());

  // Clears the raised flag; without a fresh context the second import would be cancelled before
  // its first event.
  context_ = AnalysisContext{};
  // Raises the flag from inside the import, at the first progress event, so the cancellation lands
  // after reading has begun.
  RecordingSink raising([this](const AnalysisEvent& event) {
    if (std::holds_alternative<AnalysisEvent::Advanced>(event.value)) context_.cancel.raise();
  });
  EXPECT_EQ(outcome(run(RoroConfig{}, 1, &raising)), "operation cancelled");
  const Lines lines = raising.lines();
  EXPECT_EQ(lines.front(), "Started parse_plate_files 0/6");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Finished parse_plate_files 6/6"), 0);
}

// Record 0 has already failed when its progress event raises the flag. Its error comes earlier in
// manifest order than the cancelled entries, so it wins over "operation cancelled".
TEST_F(PlateImport, AStrictFailureBeforeACancelledEntryIsReported) {
  add("row\tcolumn\n");
  for (int i = 0; i < 4; ++i) add(plate_text(8, 12));
  RecordingSink raising([this](const AnalysisEvent& event) {
    if (std::holds_alternative<AnalysisEvent::Advanced>(event.value)) context_.cancel.raise();
  });
  EXPECT_EQ(outcome(run(RoroConfig{}, 1, &raising)),
            "schema error: " + records_[0].path.string() + " lacks phenotype 'size'");
}

}  // namespace
}  // namespace plate_import_test
}  // namespace tarvix::core
