/*
 * Drives the gene-map imports, for one plate or a selection, and the cluster import against a
 * small project on disk. The fixture runs each import in its own operation, then compares the
 * stored JSON as exact text, so entry order and spacing are part of what is checked. Refused
 * imports must leave that text as it was. The last test feeds discovery's result straight into the
 * selection import, then imports clusters within the same operation.
 */
#include "project/stages/mapping_imports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/gene_map/gene_map.hpp"
#include "platform/paths.hpp"
#include "project/persistence/operation_stage_run.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/stages/gene_map_discovery.hpp"
#include "tests/project/stages/gene_map_project.hpp"
#include "tests/project/stages/sample_screen_project.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace mapping_imports_test {
namespace {

namespace fs = std::filesystem;
using platform::display_path_canonical;

// Each import opens the project root anew, so one import affects the next only through the files
// under `root`. `messages` holds what the latest operation reported.
class MappingImportTest : public ::testing::Test {
 protected:
  // Runs `body` inside a fresh operation on the project and keeps the operation's messages.
  Result<void> run(ProjectCommand command, const std::function<Result<void>(StageOperation&)>& body,
                   bool cancel_first = false) {
    auto context = start_operation(tarvix::testing::opened_root(root), "project-id", "revision", command, {});
    EXPECT_TRUE(context) << context.error().message();
    // The explicit return is needed because googletest's ASSERT macros work only in functions
    // returning void, and the lines below dereference the context.
    if (!context) return std::unexpected(context.error());
    // Raised before the body starts, so the import finds the cancellation already pending and no
    // timing is involved.
    if (cancel_first) (*context)->cancel_flag().raise();
    OperationStageRun operation(*context);
    const Result<void> result = body(operation);
    // Cleared on failure as well as success, so a test can check that a refused import reported
    // nothing instead of seeing the previous import's messages.
    messages.clear();
    for (const OperationMessage& message : (*context)->state_snapshot().messages) messages.push_back(message.text);
    return result;
  }

  // `replace` travels inside the selection while `force` is a separate argument, which lets tests
  // show that either one alone permits replacement.
  Result<void> import_one(std::string plate, const fs::path& input, bool replace = false, bool force = false) {
    return run(ProjectCommand::import_gene_maps, [&](StageOperation& operation) {
      return import_gene_map_input(tarvix::testing::opened_root(root), GeneMapSelection{plate, input, replace}, force,
                                   operation);
    });
  }

  Result<void> import_many(const std::vector<GeneMapSelection>& selections, bool force = false) {
    return run(ProjectCommand::import_gene_maps, [&](StageOperation& operation) {
      return import_gene_map_selection(tarvix::testing::opened_root(root), selections, force, operation);
    });
  }

  Result<void> import_clusters(const fs::path& input, bool replace = false, bool force = false) {
    return run(ProjectCommand::import_clusters, [&](StageOperation& operation) {
      return import_cluster_assignments(tarvix::testing::opened_root(root), input, replace, force, operation);
    });
  }

  std::string gene_map() const { return dir.read("project/inputs/gene-map.json"); }
  std::string clusters() const { return dir.read("project/inputs/clusters.json"); }
  std::string gene_map_shown() const { return display_path_canonical(root / "inputs/gene-map.json"); }

  // Turns a result into text so that a mismatch prints the actual error message, and success
  // compares equal to `ok`.
  static std::string failure(const Result<void>& result) { return result ? "ok" : result.error().message(); }

  testing::ScratchDir dir;
  fs::path root = testing_support::make_gene_map_project(dir, {"SP01", "SP02"});
  std::vector<std::string> messages;
};

constexpr const char* kSp02Map =
    R"([{"source_plate":"SP02","row":1,"column":1,"gene":"PA0001","kind":"gene"}])";

TEST_F(MappingImportTest, ImportingOneTableWritesTheSortedMapAndSummarisesTheTable) {
  // An entry for another plate, which the import of SP01 has to keep.
  dir.write("project/inputs/gene-map.json", kSp02Map);
  // The rows are out of order on purpose. Sorting is numeric, so row 10 comes after row 2, where a
  // text sort would put it first. `Empty` and `control` become kinds with a null gene, and the
  // capital in `Empty` does not matter.
  const fs::path table = dir.write("maps/SP01.csv",
                                   "row,column,strain\n"
                                   "2,1,PA0004\n"
                                   "1,2,control\n"
                                   "1,1,Empty\n"
                                   "10,1,PA0003\n");
  // The padded plate name is trimmed before it is stored and reported.
  ASSERT_EQ(failure(import_one(" SP01 ", table)), "ok");
  EXPECT_EQ(gene_map(),
            R"([{"source_plate":"SP01","row":1,"column":1,"gene":null,"kind":"empty"},)"
            R"({"source_plate":"SP01","row":1,"column":2,"gene":null,"kind":"control"},)"
            R"({"source_plate":"SP01","row":2,"column":1,"gene":"PA0004","kind":"gene"},)"
            R"({"source_plate":"SP01","row":10,"column":1,"gene":"PA0003","kind":"gene"},)"
            R"({"source_plate":"SP02","row":1,"column":1,"gene":"PA0001","kind":"gene"}])");
  // The figures cover the imported table alone: 4 coordinates, of which 2 are genes and 2 are
  // empty or control. The SP02 entry already in the map is not counted.
  EXPECT_EQ(messages, (std::vector<std::string>{"source plate: SP01\nimported coordinates: 4\ngenes: 2\n"
                                                "empty/control positions: 2\ngene map: " +
                                                gene_map_shown()}));
}

TEST_F(MappingImportTest, ReplacesAPopulatedSourcePlateOnlyWhenAsked) {
  const fs::path first = dir.write("maps/first.csv", "row,column,strain\n1,1,PA0001\n1,2,PA0002\n");
  const fs::path second = dir.write("maps/second.tsv", "row\tcolumn\tstrain\n3\t3\tPA0100\n");
  ASSERT_EQ(failure(import_one("SP01", first)), "ok");
  ASSERT_EQ(failure(import_one("SP02", second)), "ok");
  const std::string before = gene_map();

  // The refusal is per plate, not per position: SP01 holds (1,1) and (1,2), the new table only
  // (3,3), and it is still turned down.
  EXPECT_EQ(failure(import_one("SP01", second)),
            "invalid configuration: source plate `SP01` is already populated in " + gene_map_shown() +
                "; use global --force to replace it");
  EXPECT_EQ(gene_map(), before);

  // Replacement drops all earlier entries of the plate instead of merging: both old SP01 positions
  // are gone and only (3,3) remains, while SP02 is untouched.
  const std::string replaced =
      R"([{"source_plate":"SP01","row":3,"column":3,"gene":"PA0100","kind":"gene"},)"
      R"({"source_plate":"SP02","row":3,"column":3,"gene":"PA0100","kind":"gene"}])";
  // First `replace` without `force`, then `force` without `replace`; both give the same map.
  ASSERT_EQ(failure(import_one("SP01", second, true, false)), "ok");
  EXPECT_EQ(gene_map(), replaced);
  ASSERT_EQ(failure(import_one("SP01", second, false, true)), "ok");
  EXPECT_EQ(gene_map(), replaced);
  // The single import does not ask whether the plate was prepared.
  ASSERT_EQ(failure(import_one("SP99", second)), "ok");
}

TEST_F(MappingImportTest, AFaultyTableOrGeneMapChangesNothing) {
  dir.write("project/inputs/gene-map.json", kSp02Map);
  // The valid row ahead of the faulty one must not be stored. The message counts the header as row
  // 1, so the zero is in row 3.
  const fs::path zero = dir.write("maps/zero.csv", "row,column,strain\n1,1,PA0001\n0,2,PA0002\n");
  EXPECT_EQ(failure(import_one("SP01", zero)),
            "coordinate error: " + zero.string() + " row 3 has zero row; coordinates are one-based");
  const fs::path uneven = dir.write("maps/uneven.csv", "row,column,strain\n1,1,PA0001\n1,2\n");
  EXPECT_THAT(failure(import_one("SP01", uneven)),
              ::testing::AllOf(::testing::StartsWith("parse error at " + uneven.string() + ": "),
                               ::testing::HasSubstr("record 2 (line: 3")));
  EXPECT_EQ(gene_map(), kSp02Map);
  EXPECT_TRUE(messages.empty());

  const fs::path good = dir.write("maps/good.csv", "row,column,strain\n1,1,PA0001\n");
  // The stored map is itself incomplete. A good table does not overwrite it: the import reads the
  // existing map first and fails on the missing field.
  dir.write("project/inputs/gene-map.json", "[{\"source_plate\":\"SP02\"}]");
  EXPECT_THAT(failure(import_one("SP01", good)), ::testing::StartsWith("serialization error: missing field `row`"));
  EXPECT_EQ(gene_map(), "[{\"source_plate\":\"SP02\"}]");

  // Restores a readable map so that the raised flag is the only reason left for the import to
  // fail.
  dir.write("project/inputs/gene-map.json", kSp02Map);
  // Calls `run` directly because `import_one` has no way to ask for cancellation.
  const auto cancelled = run(
      ProjectCommand::import_gene_maps,
      [&](StageOperation& operation) {
        return import_gene_map_input(tarvix::testing::opened_root(root), GeneMapSelection{"SP01", good, false}, false,
                                     operation);
      },
      true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(gene_map(), kSp02Map);
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST_F(MappingImportTest, ASelectionImportsPreparedPlatesOnceAndWritesOnlyWhenAllAreRead) {
  const fs::path one = dir.write("maps/one.csv", "row,column,strain\n2,2,PA0002\n1,1,PA0001\n");
  const fs::path two = dir.write("maps/two.csv", "row,column,strain\n1,1,control\n");
  const fs::path missing = dir.path() / "maps/missing.csv";

  EXPECT_EQ(failure(import_many({})), "invalid configuration: select at least one gene-map file");
  // SP09 is not in the project's plate list. A selection checks this, whereas the single import
  // above accepts the unprepared SP99.
  EXPECT_EQ(failure(import_many({{"SP09", one, false}})),
            "invalid configuration: unknown or duplicate source plate `SP09` in gene-map selection");
  // The second naming fails before its table would be read.
  EXPECT_EQ(failure(import_many({{"SP01", one, false}, {" SP01\t", missing, false}})),
            "invalid configuration: unknown or duplicate source plate `SP01` in gene-map selection");
  // SP01's table is good, but SP02's cannot be read, so neither plate is written.
  EXPECT_THAT(failure(import_many({{"SP01", one, false}, {"SP02", missing, false}})),
              ::testing::StartsWith("parse error at " + missing.string()));
  // The trailing newline shows the record was never rewritten, since the imports store their JSON
  // without one.
  EXPECT_EQ(gene_map(), "[]\n");

  // SP02 is named first, yet the stored map is ordered by plate and then by position.
  ASSERT_EQ(failure(import_many({{"SP02", two, false}, {"SP01", one, false}})), "ok");
  const std::string both = R"([{"source_plate":"SP01","row":1,"column":1,"gene":"PA0001","kind":"gene"},)"
                           R"({"source_plate":"SP01","row":2,"column":2,"gene":"PA0002","kind":"gene"},)"
                           R"({"source_plate":"SP02","row":1,"column":1,"gene":null,"kind":"control"}])";
  EXPECT_EQ(gene_map(), both);
  // A selection reports one line for the whole batch, not a summary per plate.
  EXPECT_EQ(messages, (std::vector<std::string>{"imported mappings for 2 source plates"}));

  // The `replace` flag counts only for its own plate: SP02 may be replaced, SP01 may not, and that
  // one refusal holds back both.
  EXPECT_EQ(failure(import_many({{"SP02", one, true}, {"SP01", two, false}})),
            "invalid configuration: source plate `SP01` already has a gene map; confirm replacement");
  EXPECT_EQ(gene_map(), both);
  // The same selection passes with `force`, which overrides SP01's unset flag. The tables are now
  // swapped between the plates, so leftovers from the earlier import would show.
  ASSERT_EQ(failure(import_many({{"SP02", one, true}, {"SP01", two, false}}, true)), "ok");
  EXPECT_EQ(gene_map(), R"([{"source_plate":"SP01","row":1,"column":1,"gene":null,"kind":"control"},)"
                        R"({"source_plate":"SP02","row":1,"column":1,"gene":"PA0001","kind":"gene"},)"
                        R"({"source_plate":"SP02","row":2,"column":2,"gene":"PA0002","kind":"gene"}])");
}

TEST_F(MappingImportTest, ClusterImportTrimsHeadersAndKeepsRowOrder) {
  // Headers match regardless of case and surrounding spaces, and the extra `note` column is
  // ignored. Cell values are trimmed at the ends only, so the space inside `iron uptake` survives.
  const fs::path table = dir.write("clusters.csv", " Gene ,CLUSTER,note\n PA0002 ,efflux,x\nPA0001,iron uptake ,y\n");
  ASSERT_EQ(failure(import_clusters(table)), "ok");
  // PA0002 stays first as in the table; unlike the gene map, cluster assignments are not sorted.
  const std::string stored = R"([{"gene":"PA0002","cluster":"efflux"},{"gene":"PA0001","cluster":"iron uptake"}])";
  EXPECT_EQ(clusters(), stored);
  const std::string shown = display_path_canonical(root / "inputs/clusters.json");
  EXPECT_EQ(messages, (std::vector<std::string>{"imported 2 cluster assignments into " + shown}));

  const fs::path other = dir.write("other.tsv", "gene\tcluster\nPA0003\tpyocin\n");
  EXPECT_EQ(failure(import_clusters(other)),
            "invalid configuration: cluster assignments already exist at " + shown + "; use replacement explicitly");
  EXPECT_EQ(clusters(), stored);
  // The record itself may be imported again.
  ASSERT_EQ(failure(import_clusters(root / "inputs/clusters.json")), "ok");
  // Importing the record onto itself needs neither flag and leaves its text as it was.
  EXPECT_EQ(clusters(), stored);
  ASSERT_EQ(failure(import_clusters(other, true)), "ok");
  // `force` alone is enough here too, and bringing back the first table restores the original
  // text.
  ASSERT_EQ(failure(import_clusters(table, false, true)), "ok");
  EXPECT_EQ(clusters(), stored);
}

TEST_F(MappingImportTest, ClusterImportRefusesFaultyTablesAndChangesNothing) {
  // Values are judged after trimming: a cluster of one space counts as empty, and ` PA0001 `
  // duplicates `PA0001`. Case is kept, so `pa0001` and `PA0001` are two genes and the last table
  // imports.
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"gene,cluster\n", "insufficient data: cluster assignment file is empty"},
      {"genes,cluster\nPA0001,a\n", "schema error: cluster assignments require a gene column"},
      {"gene,group\nPA0001,a\n", "schema error: cluster assignments require a cluster column"},
      {"gene,cluster\nPA0001, \n", "schema error: cluster gene and cluster values must be nonempty"},
      {"gene,cluster\nPA0001,a\n PA0001 ,b\n", "schema error: duplicate cluster assignment for gene PA0001"},
      {"gene,cluster\npa0001,a\nPA0001,b\n", "ok"},
  };
  for (const auto& c : cases) {
    // Every case starts from an empty list, which does not count as existing assignments, so no
    // case needs a replacement flag.
    dir.write("project/inputs/clusters.json", "[]\n");
    const fs::path table = dir.write("clusters.csv", c.text);
    EXPECT_EQ(failure(import_clusters(table)), c.message) << c.text;
    if (c.message != "ok") {
      EXPECT_EQ(clusters(), "[]\n") << c.text;
    }
  }

  // Once the project has scores the table is also read against their profiles.
  dir.write("project/inputs/clusters.json", "[]\n");
  // Content that cannot be read as profiles makes an otherwise valid cluster table fail, which
  // shows that the file is consulted.
  dir.write("project/scores/original-profiles.tarvixp", "not a profile cache");
  const fs::path table = dir.write("clusters.csv", "gene,cluster\nPA0001,a\n");
  // Only the failure is checked, not its wording.
  EXPECT_NE(failure(import_clusters(table)), "ok");
  EXPECT_EQ(clusters(), "[]\n");
}

// The mapping inputs of the sample screen pass discovery and both imports.
TEST(SampleScreenMappings, AllTablesImport) {
  testing::ScratchDir dir;
  const fs::path root = testing_support::make_gene_map_project(dir, {"SP01", "SP02"});
  const fs::path examples = testing_support::sample_screen_folder();

  const auto discovered = discover_gene_map_files(testing::opened_project(root), examples / "gene-maps", false);
  ASSERT_TRUE(discovered) << discovered.error().message();
  // One table for each of the two prepared plates, with no file left over.
  ASSERT_EQ(discovered->mappings.size(), 2u);
  EXPECT_TRUE(discovered->unmatched.empty());

  // This test has no fixture, so it starts the operation itself. The cluster import below runs in
  // it too, although it was started for gene maps.
  auto context = start_operation(tarvix::testing::opened_root(root), "project-id", "revision",
                                 ProjectCommand::import_gene_maps, {});
  ASSERT_TRUE(context) << context.error().message();
  OperationStageRun operation(*context);
  const auto maps =
      import_gene_map_selection(tarvix::testing::opened_root(root), discovered->mappings, false, operation);
  ASSERT_TRUE(maps) << maps.error().message();
  // Reads the stored map back through the core reader, so this also shows that what the import
  // writes can be parsed again.
  const auto entries = core::read_gene_map_uncancellable(platform::Location::outside(root / "inputs/gene-map.json"));
  ASSERT_TRUE(entries) << entries.error().message();
  // Each of the two tables contributes 384 positions, 768 in total, with empty and control
  // positions included.
  EXPECT_EQ(entries->size(), 2u * 384u);
  const auto controls = std::ranges::count(*entries, core::GenePositionKind::control, &core::GeneMapEntry::kind);
  const auto empties = std::ranges::count(*entries, core::GenePositionKind::empty, &core::GeneMapEntry::kind);
  // Lower bounds make sure the sample has both special kinds, so the subtraction at the end is a
  // real check.
  EXPECT_GE(controls, 4);
  EXPECT_GE(empties, 2);

  const auto clusters = import_cluster_assignments(tarvix::testing::opened_root(root), examples / "clusters.csv", false,
                                                   false, operation);
  ASSERT_TRUE(clusters) << clusters.error().message();
  // Each stored assignment is one JSON object, so counting opening braces counts assignments,
  // provided no name contains a brace. There must be as many as gene positions: with 4 controls
  // and 2 empties, for example, 768 - 4 - 2 = 762.
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(dir.read("project/inputs/clusters.json"), '{')),
            static_cast<std::size_t>(2 * 384 - controls - empties));
}

}  // namespace
}  // namespace mapping_imports_test
}  // namespace tarvix::project
