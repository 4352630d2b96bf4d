/*
 * Runs the score stage on copies of small prepared projects and checks what it leaves on disk: the
 * tables, metadata and profile caches of both branches, its stage record, its messages and the
 * optional JSON export. A test first calls use(), which builds a template project on first need
 * and copies it to `root`, and then score(), which runs the stage in an operation of its own and
 * publishes the exports if it succeeded. Free helpers read the written files back. The last two
 * tests call the output writers directly, without a project.
 */
#include "project/stages/score_stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/native/native_table.hpp"
#include "core/native/profile_cache.hpp"
#include "core/tables/coordinate_score_rows.hpp"
#include "platform/io_stream.hpp"
#include "platform/json_reader.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/stages/stage_warnings.hpp"
#include "tests/project/stages/score_ready_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/pause_point.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::project {
namespace score_stage_test {
namespace {

namespace fs = std::filesystem;
using core::AnalysisProfile;
using core::Branch;
using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;
using tarvix::testing::ScratchDir;
using testing_support::RunningOperation;

// The order counts, since tests compare it with a table's header as a whole list.
const std::vector<std::string> kElevenColumns = {"condition", "detail", "source_plate", "row",    "column", "score",
                                                 "unscaled_score", "u_exp", "u_cont",       "n_exp", "n_cont"};

// The two extra columns follow the eleven when the effective minimum of experimental replicates is
// two, as in scientific_v2 or when a configuration asks for 2.
std::vector<std::string> thirteen_columns() {
  std::vector<std::string> columns = kElevenColumns;
  columns.insert(columns.end(), {"observed_experimental_replicates", "missing_reason"});
  return columns;
}

// Reads in binary so that hashes and lengths match the disk. A file that cannot be opened gives an
// empty string, not a failure, so tests check existence separately where it matters.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A parse failure is recorded and a default value returned, so the test goes on.
JsonValue json_of(const fs::path& path) {
  auto value = platform::parse_json_value(bytes_of(path));
  EXPECT_TRUE(value) << path;
  return value ? *value : JsonValue{};
}

// Searches the members in order and returns a reference into `object`, which must therefore
// outlive the result. A missing key records a failure and gives a shared default value, while a
// value that is not an object makes std::get throw.
const JsonValue& member(const JsonValue& object, std::string_view key) {
  static const JsonValue missing;
  for (const auto& [name, value] : std::get<JsonObject>(object.data))
    if (name == key) return value;
  ADD_FAILURE() << "no member " << key;
  return missing;
}

// The header of a native table, and whether its first row map is of definite length and its second
// of indefinite length.
struct TableShape {
  std::vector<std::string> columns;
  // The count written in the header, which rows_of can be checked against.
  std::uint64_t declared_rows = 0;
  // True only if the map also declares as many entries as the table has columns.
  bool first_definite = false;
  bool second_indefinite = false;
};

// Reads the header, then takes just the heads of the first two rows from the same reader. Both
// flags stay false when the table cannot be opened or declares fewer than two rows.
TableShape shape_of(const fs::path& path) {
  auto table = core::open_native_table(platform::Location::outside(path.string()));
  EXPECT_TRUE(table) << path;
  if (!table) return {};
  TableShape shape{table->columns, table->declared_rows};
  if (table->declared_rows < 2) return shape;
  // The decoder goes on from where opening the table left the reader, which is at the first row.
  platform::CborDecoder decoder(table->reader);
  const auto first = decoder.pull();
  EXPECT_TRUE(first && first->kind == platform::CborHead::Kind::map);
  // A definite map states its entry count in its head, so for an eleven-column table the argument
  // must be 11.
  shape.first_definite = first && !first->indefinite && first->argument == table->columns.size();
  // Only the head has been pulled so far. The row's contents must be consumed too, or the next
  // pull would return its first key and not the second row.
  EXPECT_TRUE(decoder.skip(*first));
  const auto second = decoder.pull();
  shape.second_indefinite = second && second->kind == platform::CborHead::Kind::map && second->indefinite;
  return shape;
}

// Decodes the table with the reader from core, so the tests see typed rows. A failure is recorded
// and whatever `rows` holds is returned.
std::vector<core::coordinate_scores::Row> rows_of(const fs::path& path) {
  std::vector<core::coordinate_scores::Row> rows;
  const auto read = core::read_coordinate_score_rows(platform::Location::outside(path.string()), rows);
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  return rows;
}

// In the order the stage records its outputs: all of the original branch, then all of the curated
// one. The commit test compares the list in this order.
const std::vector<std::string> kRecords = {
    "scores/original-coordinate-scores.tarvixt", "scores/original-metadata.json", "scores/original-profiles.tarvixp",
    "scores/curated-coordinate-scores.tarvixt",  "scores/curated-metadata.json",  "scores/curated-profiles.tarvixp"};

// Templates built once per suite: the default profile with a faithful curated branch, and
// scientific_v2 whose curated dataset claims the default profile.
enum class Template { faithful, curated_profile_mismatch };

// The two templates are built on demand and shared by the suite, while `scratch` and `root` belong
// to one test. `root` is empty until use() is called.
class ScoreStage : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { templates_.reset(); }

  // Has to come first in a test, as it fills `root`. Only the template asked for is built, so
  // running a single test does not pay for both.
  void use(Template which) {
    if (!templates_) templates_ = std::make_unique<ScratchDir>();
    const std::string name = which == Template::faithful ? "faithful" : "mismatch";
    const fs::path source = templates_->path() / name;
    // The thresholds record is committed late in the build, so a folder without it is unbuilt or
    // cut short, and is cleared before building.
    if (!fs::exists(source / "provenance/thresholds.json")) {
      fs::remove_all(source);
      if (which == Template::faithful) {
        testing_support::build_score_ready_project(*templates_, source, AnalysisProfile::quorvane_compatible_v1);
      } else {
        // The last argument makes the curated dataset claim another profile than the project's,
        // which the stage must refuse.
        testing_support::build_score_ready_project(*templates_, source, AnalysisProfile::scientific_v2,
                                                   {AnalysisProfile::quorvane_compatible_v1});
      }
      ASSERT_FALSE(HasFatalFailure());
    }
    root = scratch.path() / "project";
    // Keeping the file times keeps the recorded stamps valid; otherwise score would find the
    // thresholds stage stale.
    testing_support::copy_project_keeping_times(source, root);
  }

  // Holds copies of what the operation reported, because the operation ends when score() returns.
  struct Outcome {
    Result<void> result;
    std::vector<std::string> phases;
    std::vector<std::string> messages;
  };
  // Follows the order of a real command: the stage commits first, and only then are its exports
  // published. An error from either step ends up in `result`, with the phases and messages
  // gathered in both cases.
  Outcome score(bool export_json, bool force) {
    RunningOperation operation(scratch, root);
    std::vector<CommittedExport> exports;
    Result<void> result = run_score_stage(tarvix::testing::opened_root(root), export_json, force, operation.context,
                                          EarlierStages::check, &exports);
    // A stage that failed publishes nothing. A publication that fails replaces the stage's
    // success, although the stage is already committed by then.
    if (result) result = operation.publish(exports);
    Outcome outcome{std::move(result), operation.phases(), {}};
    for (const auto& message : operation.context->state_snapshot().messages) outcome.messages.push_back(message.text);
    return outcome;
  }
  static bool has_phase(const Outcome& outcome, const std::string& phase) {
    return std::find(outcome.phases.begin(), outcome.phases.end(), phase) != outcome.phases.end();
  }
  // Always has six entries; a record that does not exist appears with empty bytes, so comparing
  // two maps also catches a file that vanished.
  std::map<std::string, std::string> record_bytes() const {
    std::map<std::string, std::string> out;
    for (const auto& record : kRecords) out[record] = bytes_of(root / record);
    return out;
  }

  static inline std::unique_ptr<ScratchDir> templates_;
  ScratchDir scratch;
  fs::path root;
};

// Checks one run from end to end: the record against the files, the files against each other, and
// the messages against counts taken from the files.
TEST_F(ScoreStage, ScoresBothBranchesRecordsThemAndCommits) {
  use(Template::faithful);
  const Outcome outcome = score(false, false);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message();
  EXPECT_TRUE(has_phase(outcome, "score score_original"));
  EXPECT_TRUE(has_phase(outcome, "score score_curated"));

  const auto manifest = load_stage_manifest(tarvix::testing::opened_root(root), ProjectStage::score);
  // Two checks in one: the load succeeded, and it found a record.
  ASSERT_TRUE(manifest && *manifest);
  std::vector<std::string> outputs;
  for (const auto& [path, hash] : (*manifest)->manifest.outputs) {
    outputs.push_back(path);
    // Digests taken while writing are those of the files as they lie on disk.
    EXPECT_EQ(hash, platform::sha256_hex(bytes_of(root / path))) << path;
  }
  EXPECT_EQ(outputs, kRecords);
  // Each input is recorded with the hash of the bytes that were decoded.
  std::map<std::string, std::string> inputs((*manifest)->manifest.inputs.begin(), (*manifest)->manifest.inputs.end());
  // An input missing from the record makes operator[] insert an empty string, which matches no
  // hash, so absence fails here too.
  for (const char* input :
       {"inputs/gene-map.json", "artifacts/original-normalized.tarvix", "artifacts/curated-normalized.tarvix"})
    EXPECT_EQ(inputs[input], platform::sha256_hex(bytes_of(root / input))) << input;
  // Asks the same question a later stage would: do score and the stages before it still hold for
  // this configuration?
  const auto current = stages_current_through(tarvix::testing::opened_root(root), ProjectStage::score,
                                              testing_support::project_of(AnalysisProfile::quorvane_compatible_v1));
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);

  // Summed over both branches, because the closing message reports one total for the stage.
  std::uint64_t diagnostics = 0, warnings = 0, missing = 0;
  std::vector<std::string> shown;
  const std::string gene_map_hash = platform::sha256_hex(bytes_of(root / "inputs/gene-map.json"));
  for (const char* branch : {"original", "curated"}) {
    const TableShape table = shape_of(root / "scores" / (std::string(branch) + "-coordinate-scores.tarvixt"));
    EXPECT_EQ(table.columns, kElevenColumns);
    EXPECT_TRUE(table.first_definite);
    EXPECT_TRUE(table.second_indefinite);
    const auto rows = rows_of(root / "scores" / (std::string(branch) + "-coordinate-scores.tarvixt"));
    EXPECT_EQ(rows.size(), table.declared_rows);
    missing += std::count_if(rows.begin(), rows.end(), [](const auto& row) { return !row.score; });

    const std::string metadata = bytes_of(root / "scores" / (std::string(branch) + "-metadata.json"));
    // The text around the diagnostics is compared byte for byte, which pins the key order and the
    // lack of spaces. The diagnostics themselves are parsed below.
    EXPECT_TRUE(metadata.starts_with("{\"diagnostics\":[")) << metadata;
    EXPECT_TRUE(metadata.ends_with("],\"effective_configuration\":{\"iqr_scale\":true,\"profile\":"
                                   "\"quorvane_compatible_v1\"},\"gene_map_hash\":\"" +
                                   gene_map_hash + "\"}"))
        << metadata;
    const JsonValue parsed = json_of(root / "scores" / (std::string(branch) + "-metadata.json"));
    for (const JsonValue& diagnostic : std::get<JsonArray>(member(parsed, "diagnostics").data)) {
      ++diagnostics;
      // Other severities count as diagnostics but not as warnings.
      if (member(diagnostic, "severity") != JsonValue(std::string("warning"))) continue;
      ++warnings;
      // The limit holds for both branches together, and the original's warnings use it up first.
      if (shown.size() < kShownStageWarnings)
        shown.push_back(std::get<std::string>(member(diagnostic, "code").data) + ": " +
                        std::get<std::string>(member(diagnostic, "message").data));
    }
  }
  // The warnings the metadata lists come first, each on its own up to the limit, then the summary.
  ASSERT_EQ(outcome.messages.size(), shown.size() + (warnings > shown.size() ? 1 : 0) + 1);
  // Only the start is compared, so a message may go on after the code and text from the metadata.
  for (std::size_t i = 0; i < shown.size(); ++i)
    EXPECT_TRUE(outcome.messages[i].starts_with(shown[i])) << outcome.messages[i] << " / " << shown[i];
  // The path is resolved with canonical because the stage reports the real path, and the scratch
  // folder may be reached through a link.
  EXPECT_EQ(outcome.messages.back(), "scores and profiles complete: " + std::to_string(diagnostics) + " diagnostics (" +
                                     std::to_string(warnings) + " warnings), " + std::to_string(missing) +
                                     " missing scores\ncluster assignments: " +
                                     (fs::canonical(root) / "inputs/clusters.json").string());

  // The curated branch is scored from the curated dataset, which lacks one condition batch.
  const auto original = core::read_profile_cache(platform::Location::outside((root / "scores/original-profiles.tarvixp").string()));
  const auto curated = core::read_profile_cache(platform::Location::outside((root / "scores/curated-profiles.tarvixp").string()));
  ASSERT_TRUE(original && curated);
  EXPECT_FALSE(original->positions.empty());
  EXPECT_FALSE(original->genes.empty());
  // Equal profiles would mean that the exclusion in the curated dataset had no effect, or that one
  // dataset was scored twice.
  EXPECT_NE(*original, *curated);
  // This run did not ask for the JSON export, so even its folder must be absent.
  EXPECT_FALSE(fs::exists(root / "exports"));
}

// Without force the first output that exists stops the run, with every file as it was. With force
// the stage writes all its records again, and equal bytes show that its result is reproducible.
TEST_F(ScoreStage, ARerunNeedsForceAndThenReplacesWithTheSameBytes) {
  use(Template::faithful);
  ASSERT_TRUE(score(false, false).result);
  const auto first = record_bytes();
  const std::string manifest = bytes_of(root / "provenance/score.json");

  // Asks for the export as well, to show that a refused run publishes none.
  const Outcome refused = score(true, false);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().message(),
            "I/O error at " + (root / "scores/original-coordinate-scores.tarvixt").string() + ": output exists");
  EXPECT_EQ(record_bytes(), first);
  EXPECT_EQ(bytes_of(root / "provenance/score.json"), manifest);
  EXPECT_FALSE(fs::exists(root / "exports"));
  // The refused run must not leave half-written files behind either.
  EXPECT_TRUE(scratch.temporaries().empty());

  const Outcome forced = score(true, true);
  ASSERT_TRUE(forced.result) << forced.result.error().message();
  EXPECT_EQ(record_bytes(), first);

  // The export mirrors the profile cache, value for value, with null for an absent score.
  const platform::OpenFolder folder = tarvix::testing::opened_root(root);
  // Reads the binary cache and its export side by side, so the cache serves as the expected value.
  for (const Branch branch : {Branch::original, Branch::curated}) {
    const auto cache = core::read_profile_cache(profile_cache_path(folder, branch));
    ASSERT_TRUE(cache);
    const JsonValue exported = json_of(profile_export_path(folder, branch).shown());
    const auto& object = std::get<JsonObject>(exported.data);
    // Members are compared by index, which fixes their order in the file as well as their names.
    ASSERT_EQ(object.size(), 3u);
    EXPECT_EQ(object[0].first, "columns");
    EXPECT_EQ(object[1].first, "positions");
    EXPECT_EQ(object[2].first, "genes");
    const auto& columns = std::get<JsonArray>(object[0].second.data);
    ASSERT_EQ(columns.size(), cache->columns.size());
    EXPECT_EQ(member(columns[0], "index"), JsonValue(std::uint64_t{0}));
    EXPECT_EQ(member(columns[0], "condition"), JsonValue(cache->columns[0].condition));
    EXPECT_TRUE(member(columns[0], "detail").is_null());

    const auto& positions = std::get<JsonArray>(object[1].second.data);
    ASSERT_EQ(positions.size(), cache->positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const auto& expected = cache->positions[i];
      EXPECT_EQ(member(positions[i], "gene"), JsonValue(expected.gene));
      EXPECT_EQ(member(positions[i], "source_plate"), JsonValue(expected.source_plate));
      EXPECT_EQ(member(positions[i], "coordinate"),
                JsonValue(JsonObject{{"row", JsonValue(std::uint64_t{expected.row})},
                                     {"column", JsonValue(std::uint64_t{expected.column})}}));
      const auto& values = std::get<JsonArray>(member(positions[i], "values").data);
      // Values carry no column name: the value at index c belongs to column c, so the counts must
      // agree.
      ASSERT_EQ(values.size(), expected.values.size());
      for (std::size_t c = 0; c < values.size(); ++c) {
        // An absent value must become null and not 0, which would read as a real score.
        if (!expected.values[c]) {
          EXPECT_TRUE(values[c].is_null());
        } else {
          EXPECT_EQ(values[c], JsonValue(*expected.values[c])) << expected.gene << " column " << c;
        }
      }
    }
    const auto& genes = std::get<JsonArray>(object[2].second.data);
    ASSERT_EQ(genes.size(), cache->genes.size());
    EXPECT_EQ(member(genes[0], "gene"), JsonValue(cache->genes[0].gene));
  }
}

// Scores two identical copies, one with a single thread and one with eight, and compares the files
// byte for byte. An order of work that leaked into a sum or into the row order would show here.
TEST_F(ScoreStage, TheRecordsDoNotDependOnTheNumberOfThreads) {
  use(Template::faithful);
  const fs::path copy = scratch.path() / "copy";
  // Copied before the first run, so both projects start unscored and neither run needs force.
  testing_support::copy_project_keeping_times(root, copy);
  const auto single = tarvix::testing::run_in_pool(1, [&] { return score(false, false).result; });
  ASSERT_TRUE(single) << single.error().message();
  const auto one_thread = record_bytes();
  // score() and record_bytes() both work on `root`, so this turns them to the second copy.
  root = copy;
  const auto several = tarvix::testing::run_in_pool(8, [&] { return score(false, false).result; });
  ASSERT_TRUE(several) << several.error().message();
  EXPECT_EQ(record_bytes(), one_thread);
}

// A scored source plate that the gene map leaves out gets no profile; a warning names it, and only it.
TEST_F(ScoreStage, WarnsOfEachScoredSourcePlateWithoutAGeneMap) {
  use(Template::faithful);
  // One valid entry keeps the map from being refused as empty, yet leaves SP02 with no entry at
  // all.
  std::ofstream(root / "inputs/gene-map.json", std::ios::trunc)
      << R"([{"source_plate":"SP01","row":1,"column":1,"gene":"PA0001","kind":"gene"}])";
  const Outcome outcome = score(false, false);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message();
  std::vector<std::string> unmapped;
  // Picks out the messages of this kind; other warnings and the closing summary may appear beside
  // them.
  for (const std::string& message : outcome.messages)
    if (message.starts_with("source plate `")) unmapped.push_back(message);
  // Comparing the whole list shows that SP02 is named once, not once a branch or once a position,
  // and that SP01 is not named.
  EXPECT_EQ(unmapped, std::vector<std::string>{
                          "source plate `SP02` has no gene map: its positions are scored but enter no gene profile; "
                          "import its plate-information table with tarvix big import-gene-maps"});
}

// Called directly, the stage treats an empty gene map as an error, whereas `big run` turns it into
// a notice and succeeds.
TEST_F(ScoreStage, AnEmptyGeneMapFailsBeforeAnyDatasetIsRead) {
  use(Template::faithful);
  std::ofstream(root / "inputs/gene-map.json", std::ios::trunc) << "[]\n";
  const Outcome outcome = score(false, false);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(), "invalid configuration: gene map is empty; fill " +
                                                  (fs::canonical(root) / "inputs/gene-map.json").string());
  // The missing phase shows that the stage stopped before it began on the original branch.
  EXPECT_FALSE(has_phase(outcome, "score score_original"));
  EXPECT_FALSE(fs::exists(root / "scores"));
  EXPECT_FALSE(fs::exists(root / "provenance/score.json"));
}

// The branches are scored one after the other, so the original's three files exist by the time the
// curated profile is refused. Without provenance/score.json they do not count as a finished stage.
TEST_F(ScoreStage, ACuratedProfileMismatchFailsAfterTheOriginalRecords) {
  use(Template::curated_profile_mismatch);
  const Outcome outcome = score(false, false);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(),
            "invalid configuration: score profile ScientificV2 does not match curated artifact profile "
            "QuorvaneCompatibleV1");
  for (const char* record : {"scores/original-coordinate-scores.tarvixt", "scores/original-metadata.json",
                             "scores/original-profiles.tarvixp"})
    EXPECT_TRUE(fs::exists(root / record)) << record;
  EXPECT_FALSE(fs::exists(root / "scores/curated-coordinate-scores.tarvixt"));
  EXPECT_FALSE(fs::exists(root / "provenance/score.json"));

  // scientific_v2 requires two experimental replicates: the rows carry the observed count and reason.
  const TableShape table = shape_of(root / "scores/original-coordinate-scores.tarvixt");
  // The files left by the failed run also serve to check the wider table, which the default
  // profile does not produce.
  EXPECT_EQ(table.columns, thirteen_columns());
  EXPECT_TRUE(table.first_definite);
  EXPECT_TRUE(table.second_indefinite);
  EXPECT_TRUE(bytes_of(root / "scores/original-metadata.json")
                  .find("\"effective_configuration\":{\"iqr_scale\":true,\"profile\":\"scientific_v2\"}") !=
              std::string::npos);
}

// Damages the curated cache in two ways that the stamp check cannot catch, so that the error has
// to come from the code that decodes the file.
TEST_F(ScoreStage, ABrokenDatasetCacheIsRefusedByItsReaderAndNothingIsCommitted) {
  use(Template::faithful);
  const fs::path cache = root / "artifacts/curated-normalized.tarvix";
  // Kept whole, since the truncated version further down is cut from it and not from the corrupted
  // bytes.
  const std::string whole = bytes_of(cache);
  const auto written = fs::last_write_time(cache);

  // Its header overwritten, with its length and time kept, so the stamps still match.
  std::string corrupt = whole;
  std::fill(corrupt.begin(), corrupt.begin() + 16, '\xff');
  std::ofstream(cache, std::ios::binary | std::ios::trunc) << corrupt;
  // Writing the file moved its time. Unless that is put back, the stage would stop at the stale
  // thresholds and not get as far as the reader.
  fs::last_write_time(cache, written);
  const Outcome corrupted = score(false, false);
  ASSERT_FALSE(corrupted.result);
  // Any other error will do. This one would mean that the cache was never decoded.
  EXPECT_NE(corrupted.result.error().message(), "invalid configuration: approved thresholds stage is missing or stale");
  EXPECT_FALSE(fs::exists(root / "provenance/score.json"));
  EXPECT_FALSE(fs::exists(root / "scores/curated-coordinate-scores.tarvixt"));

  // Cut short, and committed as such by the thresholds stage.
  std::ofstream(cache, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
  {
    // Half the file has another length, so the old stamp no longer fits. Committing the thresholds
    // stage again records the short file as its valid output.
    RunningOperation operation(scratch, root);
    const auto run =
        begin_stage_run(tarvix::testing::opened_root(root), ProjectStage::thresholds, true, *operation.stage);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(commit_stage_outputs(*run, run->config, {}, tarvix::testing::places_in(run->root, {cache}), {}));
  }
  // Forced, because the first attempt may have left records of the original branch, and "output
  // exists" would then hide the error under test.
  const Outcome truncated = score(false, true);
  ASSERT_FALSE(truncated.result);
  EXPECT_NE(truncated.result.error().message(), "invalid configuration: approved thresholds stage is missing or stale");
  EXPECT_FALSE(fs::exists(root / "provenance/score.json"));
}

// "exports" made a link into the project's scores while the export's folder is made, after the stage
// checked it: the JSON never lands where the link leads, and the stage's change is kept.
TEST_F(ScoreStage, TheJsonNeverFollowsAnExportsLinkPutInDuringTheRun) {
  use(Template::faithful);
  // The hook can only create its link if nothing has that name yet.
  ASSERT_FALSE(fs::exists(root / "exports"));
  bool swapped = false;
  int made = 0;
  // The checks before the commit (one a branch) hold "exports" and let it go; the publication makes it
  // again.
  tarvix::testing::at_pause_point("mkdir", [&](const fs::path& path) {
    // The count rises only for folders named "exports": the first two calls are the checks for the
    // original and the curated branch, and the third is the publication, where the swap happens.
    // `swapped` then stops the hook from acting again.
    if (swapped || path.filename() != "exports" || ++made < 3) return;
    swapped = true;
    // A relative target is resolved from the link's own folder, so this leads to the project's
    // scores.
    fs::create_directory_symlink("scores", root / "exports");
  });
  const Outcome run = score(true, false);
  platform::set_door_call_pause_for_testing({});
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(run.result);
  // The ending tells the user that only the export failed and that the stage stays committed.
  EXPECT_TRUE(run.result.error().message().ends_with("; the score stage's changes were kept"))
      << run.result.error().message();
  // Where the JSON would have landed had the link been followed.
  EXPECT_FALSE(fs::exists(root / "scores/original-profiles.json"));
  EXPECT_FALSE(fs::exists(root / "scores/curated-profiles.json"));
  EXPECT_TRUE(fs::exists(root / "provenance/score.json"));
}

// Calls the stage directly, because the request must reach the operation before the stage starts
// and score() creates its operation itself.
TEST_F(ScoreStage, ACancellationRequestStopsItBeforeAnythingIsWritten) {
  use(Template::faithful);
  RunningOperation operation(scratch, root);
  operation.request_cancellation();
  const auto result = run_score_stage(tarvix::testing::opened_root(root), false, false, operation.context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "operation cancelled");
  EXPECT_FALSE(fs::exists(root / "scores"));
}

TEST(ScoreOutputs, TheProfileExportWritesAbsentValuesAsNull) {
  ScratchDir scratch;
  core::ProfileSet profiles;
  // Two columns that differ only in their detail, so the first has to be written with null there.
  profiles.columns = {{"drug", std::nullopt, 0}, {"drug", "5uM", 1}};
  // Gene g1 at row 1, column 2 of plate P1, with 0.1 for the first column and nothing for the
  // second. The values must come out as [0.1,null], with the null keeping its place.
  profiles.positions = {{"g1", "P1", 1, 2, {0.1, std::nullopt}}};
  profiles.genes = {{"g1", {0.1, std::nullopt}}};
  platform::MemorySink file;
  ASSERT_TRUE(write_profile_export_json(profiles, file, "original-profiles.json"));
  EXPECT_EQ(file.bytes,
            "{\"columns\":[{\"index\":0,\"condition\":\"drug\",\"detail\":null},{\"index\":1,\"condition\":\"drug\","
            "\"detail\":\"5uM\"}],\"positions\":[{\"gene\":\"g1\",\"source_plate\":\"P1\",\"coordinate\":{\"row\":1,"
            "\"column\":2},\"values\":[0.1,null]}],\"genes\":[{\"gene\":\"g1\",\"values\":[0.1,null]}]}");
}

// The header of a run without positions still follows the effective minimum replication.
TEST(ScoreOutputs, AnEmptyRunNamesTheColumnsOfItsReplicationRule) {
  // A configured minimum overrides the profile's own: a minimum of 2 gives the default profile 13
  // columns, and a minimum of 1 brings scientific_v2 down to 11.
  const struct {
    AnalysisProfile profile;
    std::optional<std::uint64_t> minimum;
    std::size_t columns;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, std::nullopt, 11}, {AnalysisProfile::scientific_v1, std::nullopt, 11},
      {AnalysisProfile::scientific_v2, std::nullopt, 13},          {AnalysisProfile::quorvane_compatible_v1, 2, 13},
      {AnalysisProfile::scientific_v2, 1, 11},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    core::ScoreRun run;
    run.config.profile = c.profile;
    run.config.minimum_experimental_replicates = c.minimum;
    const platform::OpenFolder folder = tarvix::testing::opened_root(scratch.path());
    // The run and the profile set are both empty, so the header must come from the configuration
    // alone, as there is no row to take columns from.
    const auto written = write_score_outputs(folder, Branch::curated, run, core::ProfileSet{}, std::string(64, 'a'),
                                             false, core::AnalysisContext{});
    ASSERT_TRUE(written) << written.error().message();
    std::vector<fs::path> below;
    for (const platform::Location& place : written->paths) {
      // Each output must be named relative to the folder that was passed in and held by that same
      // open folder, not by a free-standing path.
      ASSERT_NE(place.folder(), nullptr) << place.shown();
      EXPECT_EQ(place.folder()->identity(), folder.identity()) << place.shown();
      below.push_back(place.path());
    }
    EXPECT_EQ(below, (std::vector<fs::path>{"scores/curated-coordinate-scores.tarvixt", "scores/curated-metadata.json",
                                            "scores/curated-profiles.tarvixp"}));
    const TableShape table = shape_of(scratch.path() / "scores/curated-coordinate-scores.tarvixt");
    // With no rows shape_of returns before it decodes any, so the columns compared next are those
    // of the header.
    EXPECT_EQ(table.declared_rows, 0u);
    EXPECT_EQ(table.columns, c.columns == 11 ? kElevenColumns : thirteen_columns())
        << core::debug_analysis_profile(c.profile) << " " << c.minimum.value_or(0);
  }
}

}  // namespace
}  // namespace score_stage_test
}  // namespace tarvix::project
