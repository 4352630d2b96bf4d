/*
 * Runs the prepare stage as a whole mutating operation on a small project and checks what it
 * leaves on disk: the sorted plate list, the stage manifest, the recorded request and the stage
 * states. A test creates plate files with plate, builds a request, and runs it through prepare or
 * failure. Refused runs are checked by comparing project_files from before and after, which must
 * agree byte for byte, save for the one report that a preset failure leaves behind.
 */
#include "project/stages/prepare_stage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "project/persistence/stage_states.hpp"
#include "project/persistence/operation_stage_run.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/stages/mutating_operation.hpp"
#include "project/stages/project_dispatcher.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/project/stages/prepare_request_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/shell_output.hpp"

namespace tarvix::project {
namespace prepare_stage_test {
namespace {

namespace fs = std::filesystem;
using testing_support::with;
using testing::system_sha256;

// The project and the plate files lie side by side in one scratch folder, so adding a plate never
// changes what project_files returns.
class PrepareStage : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "project";
    fs::create_directories(root);
    ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root),
                                          testing_support::project_of(core::AnalysisProfile::quorvane_compatible_v1)));
    // These lists exist before the first run, yet that run succeeds without force. Blank
    // placeholders therefore don't count as existing output.
    for (const char* placeholder : {"inputs/plates.json", "inputs/gene-map.json", "inputs/clusters.json"}) {
      dir.write(fs::path("project") / placeholder, "[]\n");
    }
  }

  // The relative name is part of the content, so files with different names get different digests.
  // The path is made canonical because that is the form the plate list and the manifest record;
  // the file has to exist first for this.
  fs::path plate(const std::string& relative) {
    return fs::canonical(dir.write(fs::path("plates") / relative, "row\tcolumn\tsize\n1\t1\t" + relative + "\n"));
  }
  // Leaves recursive at its default, so a test that wants subfolders sets it itself.
  PrepareRequest from_folder(std::string folder = "plates") {
    PrepareRequest request;
    request.input = {dir.path() / folder};
    return request;
  }

  // Runs the stage as the dispatcher's request: one operation and its transaction, committed on
  // success, rolled back on failure.
  Result<void> prepare(const PrepareRequest& request, bool force = false) {
    OperationOptions options;
    options.force = force;
    auto outcome = run_mutating_operation(testing::opened_project(root), request::Prepare{request}, options);
    if (!outcome) return std::unexpected(outcome.error());
    // Reached on success only: after a failed run, messages still holds those of the last good
    // one.
    messages.clear();
    for (const auto& message : outcome->messages) messages.push_back(message.text);
    return {};
  }
  // Gives ok or the error text, so that a test can compare the outcome of a run in one line.
  std::string failure(const PrepareRequest& request, bool force = false) {
    const auto result = prepare(request, force);
    return result ? "ok" : result.error().message();
  }

  // Every project file but the runtime folder, with its bytes.
  std::map<std::string, std::string> project_files() const {
    std::map<std::string, std::string> files;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
      if (entry->path().filename() == ".tarvix") {
        // Has to come before the loop advances the iterator, which would otherwise step into the
        // folder.
        entry.disable_recursion_pending();
        continue;
      }
      if (entry->is_regular_file()) {
        const std::string relative = fs::relative(entry->path(), root).string();
        files[relative] = dir.read(fs::path("project") / relative);
      }
    }
    return files;
  }

  StageManifest prepare_manifest() const {
    const auto loaded = load_stage_manifest(tarvix::testing::opened_root(root), ProjectStage::prepare);
    // Records a test failure but goes on; the empty manifest returned below then keeps the caller
    // from dereferencing nothing.
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? (*loaded)->manifest : StageManifest{};
  }

  testing::ScratchDir dir;
  fs::path root;
  std::vector<std::string> messages;
};

// Builds the exact bytes of one record, without spaces. A null detail is written as a bare null,
// any other in quotes. Values are not escaped, so the names passed in must hold no quotes or
// backslashes.
std::string plate_row(const fs::path& path, const std::string& condition, const char* detail, const std::string& source,
                      const std::string& batch, const std::string& replicate) {
  return R"({"path":")" + path.string() + R"(","condition":")" + condition + R"(","detail":)" +
         (detail ? "\"" + std::string(detail) + "\"" : "null") + R"(,"source_plate":")" + source +
         R"(","batch":")" + batch + R"(","replicate":")" + replicate + "\"}";
}

TEST_F(PrepareStage, WritesTheSortedPlateListAndCommitsEveryPlateFileWithItsDigest) {
  // Created out of key order on purpose of the check below, with one file in a subfolder. Four
  // name parts mean no detail; the fifth part in `Amp__0.5__P1__B1__R1` is the detail 0.5.
  const fs::path b = plate("Bmp__P1__B1__R1.roro");
  const fs::path a2 = plate("sub/Amp__P2__B1__R1.tsv");
  const fs::path a1 = plate("Amp__0.5__P1__B1__R1.txt");
  const fs::path a0 = plate("Amp__P1__B1__R2.roro");
  PrepareRequest request = from_folder();
  request.recursive = true;
  ASSERT_EQ(failure(request), "ok");

  // Key order: absent detail first, whatever the file names or the folders.
  EXPECT_EQ(dir.read("project/inputs/plates.json"),
            "[" + plate_row(a0, "Amp", nullptr, "P1", "B1", "R2") + "," + plate_row(a2, "Amp", nullptr, "P2", "B1", "R1") +
                "," + plate_row(a1, "Amp", "0.5", "P1", "B1", "R1") + "," +
                plate_row(b, "Bmp", nullptr, "P1", "B1", "R1") + "]");
  const StageManifest manifest = prepare_manifest();
  std::vector<RecordedFile> plate_inputs;
  for (const auto& input : manifest.inputs) {
    // Plate files lie outside the project and are recorded by absolute path. The filter leaves out
    // the stage's other inputs, and the comparison then also fixes the order, which is that of the
    // plate list.
    if (input.first.starts_with("/")) plate_inputs.push_back(input);
  }
  EXPECT_EQ(plate_inputs, (std::vector<RecordedFile>{{a0.string(), system_sha256(a0)},
                                                      {a2.string(), system_sha256(a2)},
                                                      {a1.string(), system_sha256(a1)},
                                                      {b.string(), system_sha256(b)}}));
  EXPECT_EQ(manifest.outputs,
            (std::vector<RecordedFile>{{"inputs/plates.json", system_sha256(root / "inputs/plates.json")}}));
  const auto config = load_project_config(tarvix::testing::opened_root(root));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->prepare_request, request);
  EXPECT_EQ(messages, std::vector<std::string>{"prepared 4 plates"});

  const auto states = list_stage_states(tarvix::testing::opened_root(root), *config, false);
  ASSERT_TRUE(states);
  EXPECT_EQ(*find_stage_state(*states, ProjectStage::prepare), StageState::complete);
  // Committing prepare is what lets the next stage run.
  EXPECT_EQ(*find_stage_state(*states, ProjectStage::normalize), StageState::ready);
}

TEST_F(PrepareStage, ReadsAManifestAndRecordsItsPreset) {
  const fs::path p2 = plate("two.tsv");
  const fs::path p1 = plate("one.tsv");
  // The plate paths are relative and resolve against the folder of the manifest. The rows name S2
  // before S1 but are written in key order, and the blank detail cell becomes null.
  const fs::path manifest =
      dir.write("manifest.csv", "path,condition,detail,source_plate,batch,replicate\nplates/two.tsv,C,,S2,B,R\nplates/one.tsv,C,,S1,B,R\n");
  PrepareRequest request;
  request.manifest = manifest;
  ASSERT_EQ(failure(request), "ok");
  EXPECT_EQ(dir.read("project/inputs/plates.json"),
            "[" + plate_row(p1, "C", nullptr, "S1", "B", "R") + "," + plate_row(p2, "C", nullptr, "S2", "B", "R") + "]");

  PrepareRequest preset = from_folder();
  // The preset run scans the same folder, where these two names would not match and would fail it.
  fs::remove(p1);
  fs::remove(p2);
  // The preset reads `Amp-10_2.JPG` as condition Amp, source plate 10 and replicate 2, and
  // supplies batch4 itself, since the name holds no batch.
  const fs::path jpg = plate("Amp-10_2.JPG.roro");
  preset.filename_preset = FilenamePreset::pao1_batch4;
  // Forced, because the manifest run above has already written a plate list.
  ASSERT_EQ(failure(preset, true), "ok");
  const auto config = load_project_config(tarvix::testing::opened_root(root));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->filename_preset, FilenamePreset::pao1_batch4);
  EXPECT_EQ(config->filename_regex, std::nullopt);
  EXPECT_EQ(config->prepare_request, preset);
  EXPECT_EQ(dir.read("project/inputs/plates.json"), "[" + plate_row(jpg, "Amp", nullptr, "10", "batch4", "2") + "]");
}

TEST_F(PrepareStage, ARerunNeedsForce) {
  plate("Amp__P1__B1__R1.roro");
  ASSERT_EQ(failure(from_folder()), "ok");
  const auto before = project_files();
  // Even the same request is refused once a real plate list exists, and the refusal changes no
  // project file.
  EXPECT_EQ(failure(from_folder()), "I/O error at " + (root / "inputs/plates.json").string() + ": output exists");
  EXPECT_EQ(project_files(), before);

  plate("Amp__P1__B1__R2.roro");
  ASSERT_EQ(failure(from_folder(), true), "ok");
  EXPECT_EQ(messages, std::vector<std::string>{"prepared 2 plates"});
}

TEST_F(PrepareStage, AFailureLeavesTheProjectAsItWas) {
  // These two differ only in extension, so they give the same plate identity and cause the
  // duplicate error.
  plate("Amp__P1__B1__R1.roro");
  plate("Amp__P1__B1__R1.tsv");
  // The next two lie in subfolders. A request on the plates folder itself doesn't see them,
  // otherwise their names would fail before the duplicate is found.
  plate("odd/Amp__P1.roro");
  plate("part/xAmp_P1_B1_R1.roro");
  fs::create_directories(dir.path() / "empty");
  const fs::path header_only = dir.write("header.csv", "path,condition,source_plate,batch,replicate\n");
  const struct {
    PrepareRequest request;
    std::string message;
  } cases[] = {
      {with(from_folder(), [](auto& r) { r.filename_regex = "(?P<condition>a"; }),
       "metadata error: missing ): (?P<condition>a"},
      {with(from_folder("plates/odd"), [](auto&) {}),
       "metadata error: expected condition__[detail__]source_plate__batch__replicate, got Amp__P1"},
      {with(from_folder("plates/part"),
            [](auto& r) {
              // The pattern does match the inner text `Amp_P1_B1_R1`, but the name begins with an
              // x. A match has to cover the whole name.
              r.filename_regex = "(?P<condition>[A-Z][a-z]+)_(?P<source_plate>P1)_(?P<batch>B1)_(?P<replicate>R1)";
            }),
       "metadata error: filename did not completely match regex: xAmp_P1_B1_R1"},
      {from_folder("empty"), "insufficient data: no candidate plate files discovered"},
      {from_folder(),
       "metadata error: duplicate plate identity: PlateKey { condition: ConditionId(\"Amp\"), detail: None, "
       "source_plate: SourcePlateId(\"P1\"), batch: BatchId(\"B1\"), replicate: ReplicateId(\"R1\") }"},
      {with(PrepareRequest{}, [&](auto& r) { r.manifest = dir.path() / "missing.csv"; }),
       "parse error at " + (dir.path() / "missing.csv").string() + ": No such file or directory"},
      // A manifest of no plate: the blank list of a new project, a table of its header alone.
      {with(PrepareRequest{}, [&](auto& r) { r.manifest = root / "inputs/plates.json"; }),
       "insufficient data: no plate records in the manifest " + fs::canonical(root / "inputs/plates.json").string()},
      {with(PrepareRequest{}, [&](auto& r) { r.manifest = header_only; }),
       "insufficient data: no plate records in the manifest " + fs::canonical(header_only).string()},
  };
  // Taken once, before the first case: whatever one failed run left behind would also show up in
  // the cases after it.
  const auto before = project_files();
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.request), c.message);
    EXPECT_EQ(project_files(), before) << c.message;
  }
}

TEST_F(PrepareStage, APresetFailureKeepsTheUnmatchedNamesForTheUser) {
  // This name fits the preset, so the count of 1 in the message covers only the other file, and
  // one misfit is enough to fail the run.
  const fs::path good = plate("Amp-10_2.JPG.roro");
  const fs::path bad = plate("Amp-12_2.JPG.roro");
  (void)good;
  PrepareRequest request = from_folder();
  request.filename_preset = FilenamePreset::pao1_batch4;
  // Taken before the run. The report of unmatched names is then added as the only expected
  // difference, so it must outlast the rollback while the plate list stays the placeholder.
  auto expected = project_files();
  EXPECT_EQ(failure(request), "metadata error: 1 candidate filenames did not match the selected preset; inspect " +
                                  fs::canonical(root).string() +
                                  "/inputs/unmatched-files.json and use a manifest or custom regex");
  const std::string unmatched =
      R"([{"path":")" + bad.string() + R"(","reason":"metadata error: ambiguous PAO1 Batch 4 filename: Amp-12_2.JPG"}])";
  expected["inputs/unmatched-files.json"] = unmatched;
  EXPECT_EQ(project_files(), expected);
}

}  // namespace
}  // namespace prepare_stage_test
}  // namespace tarvix::project
