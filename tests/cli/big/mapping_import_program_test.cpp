// Runs `big import-gene-maps` and `big import-clusters` of the built program on real projects: what
// an import prints and writes, refusals that leave the records as they were, and usage errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"
#include "tests/support/terminal_program.hpp"

namespace mapping_import_program_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::expect_command_failure;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;
using tarvix::testing::TerminalProgram;

class MappingImportProgram : public ::testing::Test {
 protected:
  // A project created by the program, with a plate list naming the source plates SP01 and SP02.
  void SetUp() override {
    const Finished init = run_tarvix({"big", "init", (dir.path() / "p").string(), "--phenotype", "size"});
    ASSERT_EQ(init.code, 0) << init.err;
    root = fs::canonical(dir.path() / "p");
    std::string plates = "[";
    for (const char* plate : {"SP01", "SP02"}) {
      const fs::path file = dir.write(std::string("plates/control__") + plate + "__B1__R1.tsv", "row\tcolumn\tsize\n1\t1\t5\n");
      if (plates.size() > 1) plates += ",";
      plates += R"({"path":")" + file.string() +
                R"(","condition":"control","detail":null,"source_plate":")" + plate + R"(","batch":"B1","replicate":"R1"})";
    }
    dir.write("p/inputs/plates.json", plates + "]");
  }

  Finished big(std::vector<std::string> words) {
    words.insert(words.begin(), "big");
    return run_tarvix(std::move(words));
  }

  std::string gene_map() const { return dir.read("p/inputs/gene-map.json"); }
  std::string clusters() const { return dir.read("p/inputs/clusters.json"); }

  ScratchDir dir;
  fs::path root;
};

TEST_F(MappingImportProgram, ImportingOneTablePrintsItsSummaryAndRefusesARepeatWithoutForce) {
  const fs::path table = dir.write("maps/SP01.csv", "row,column,strain\n2,1,PA0004\n1,2,control\n1,1,Empty\n");
  const Finished run = big({"import-gene-maps", root.string(), "--source-plate", "SP01", "--input", table.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string shown = (root / "inputs/gene-map.json").string();
  EXPECT_EQ(run.out, "source plate: SP01\nimported coordinates: 3\ngenes: 1\nempty/control positions: 2\ngene map: " +
                         shown + "\n");
  EXPECT_EQ(gene_map(), R"([{"source_plate":"SP01","row":1,"column":1,"gene":null,"kind":"empty"},)"
                        R"({"source_plate":"SP01","row":1,"column":2,"gene":null,"kind":"control"},)"
                        R"({"source_plate":"SP01","row":2,"column":1,"gene":"PA0004","kind":"gene"}])");

  const std::string before = gene_map();
  const fs::path other = dir.write("maps/other.tsv", "row\tcolumn\tstrain\n3\t3\tPA0100\n");
  const Finished repeat = big({"import-gene-maps", root.string(), "--source-plate", "SP01", "--input", other.string()});
  EXPECT_EQ(repeat.code, 1);
  EXPECT_NE(repeat.err.find("invalid configuration: source plate `SP01` is already populated in " + shown +
                            "; use global --force to replace it\n"),
            std::string::npos)
      << repeat.err;
  EXPECT_EQ(gene_map(), before);

  const Finished forced =
      run_tarvix({"--force", "big", "import-gene-maps", root.string(), "--source-plate", "SP01", "--input", other.string()});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(gene_map(), R"([{"source_plate":"SP01","row":3,"column":3,"gene":"PA0100","kind":"gene"}])");
}

TEST_F(MappingImportProgram, TwoPairsImportTogetherAndAFaultyTableChangesNothing) {
  const fs::path first = dir.write("maps/a.csv", "row,column,strain\n1,1,PA0001\n");
  const fs::path second = dir.write("maps/b.csv", "row,column,strain\n1,1,PA0002\n");
  // Both plates first, then both tables: paired by occurrence.
  const Finished run = big({"import-gene-maps", root.string(), "--source-plate", "SP02", "--source-plate", "SP01",
                            "--input", first.string(), "--input", second.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(gene_map(), R"([{"source_plate":"SP01","row":1,"column":1,"gene":"PA0002","kind":"gene"},)"
                        R"({"source_plate":"SP02","row":1,"column":1,"gene":"PA0001","kind":"gene"}])");

  const std::string before = gene_map();
  const fs::path zero = dir.write("maps/zero.csv", "row,column,strain\n0,1,PA0001\n");
  const Finished faulty =
      run_tarvix({"--force", "big", "import-gene-maps", root.string(), "--source-plate", "SP01", "--input", zero.string()});
  EXPECT_EQ(faulty.code, 1);
  EXPECT_NE(faulty.err.find("coordinate"), std::string::npos) << faulty.err;
  EXPECT_EQ(gene_map(), before);
}

TEST_F(MappingImportProgram, ClusterImportReplacesOnlyWithForce) {
  const fs::path table = dir.write("clusters.csv", " gene , cluster \nPA0002,c2\nPA0001,c1\n");
  const Finished run = big({"import-clusters", root.string(), table.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string imported = clusters();
  EXPECT_NE(imported.find("PA0002"), std::string::npos) << imported;
  EXPECT_LT(imported.find("PA0002"), imported.find("PA0001"));

  const fs::path other = dir.write("other.tsv", "gene\tcluster\nPA0003\tc3\n");
  const Finished repeat = big({"import-clusters", root.string(), other.string()});
  EXPECT_EQ(repeat.code, 1);
  EXPECT_EQ(clusters(), imported);
  ASSERT_EQ(run_tarvix({"--force", "big", "import-clusters", root.string(), other.string()}).code, 0);
  EXPECT_NE(clusters().find("PA0003"), std::string::npos);
  EXPECT_EQ(clusters().find("PA0001"), std::string::npos);
}

// The cluster table itself is imported again without --force, however its path is spelled; a copy of
// it is another table, which replaces nothing unasked.
TEST_F(MappingImportProgram, TheClusterTableItselfIsImportedAgainUnderEverySpellingOfItsPath) {
  const fs::path table = dir.write("clusters.csv", "gene,cluster\nPA0002,c2\nPA0001,c1\n");
  ASSERT_EQ(big({"import-clusters", root.string(), table.string()}).code, 0);
  const std::string imported = clusters();
  fs::create_directory_symlink(root, dir.path() / "link-to-p");
  const fs::path copy = dir.path() / "copy.json";
  fs::copy_file(root / "inputs/clusters.json", copy);
  const struct {
    std::string input;  // from the scratch folder, where the program runs
    bool allowed;
  } cases[] = {
      {(root / "inputs/clusters.json").string(), true},
      {"p/inputs/clusters.json", true},
      {"./p/inputs/clusters.json", true},
      {"link-to-p/inputs/clusters.json", true},
      {(dir.path() / "link-to-p/inputs/clusters.json").string(), true},
      {copy.string(), false},
  };
  tarvix::testing::RunOptions in_scratch;
  in_scratch.working_folder = dir.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Finished run = run_tarvix({"big", "import-clusters", root.string(), c.input}, in_scratch);
    if (c.allowed) {
      EXPECT_EQ(run.code, 0) << run.err;
    } else {
      EXPECT_EQ(run.code, 1);
      EXPECT_NE(run.err.find("; use replacement explicitly"), std::string::npos) << run.err;
    }
    EXPECT_EQ(clusters(), imported);
  }
}

TEST_F(MappingImportProgram, UnequalPairCountsFailBeforeTheProjectIsRead) {
  const fs::path missing = dir.path() / "missing";
  expect_command_failure(big({"import-gene-maps", missing.string(), "--source-plate", "SP01", "--source-plate", "SP02",
                              "--input", "a.csv"}),
                         "invalid configuration: provide exactly one --source-plate for each --input");
}

TEST_F(MappingImportProgram, AFolderIsReviewedAndImportedOnlyWhenConfirmed) {
  const fs::path folder = dir.path() / "maps";
  const fs::path table = dir.write("maps/SP01.csv", "row,column,strain\n1,1,PA0001\n");
  dir.write("maps/notes.txt", "row\tcolumn\tstrain\n1\t1\tPA0009\n");
  const std::string review = "Detected mappings:\n  " + table.string() + " -> plate SP01\nUnmatched files (not imported):\n  " +
                             (folder / "notes.txt").string() + "\n";
  const std::string before = gene_map();

  const Finished preview = big({"import-gene-maps", root.string(), "--input-directory", folder.string(), "--preview"});
  ASSERT_EQ(preview.code, 0) << preview.err;
  EXPECT_EQ(preview.out, review);
  EXPECT_EQ(gene_map(), before);

  const Finished unconfirmed =
      run_tarvix({"--output-format", "jsonl", "big", "import-gene-maps", root.string(), "--input-directory", folder.string()});
  EXPECT_EQ(unconfirmed.code, 1);
  EXPECT_EQ(unconfirmed.out, R"({"mappings":[{"source_plate":"SP01","input":")" + table.string() +
                                 R"(","replace_existing":false}],"unmatched":[")" + (folder / "notes.txt").string() + "\"]}\n");
  EXPECT_EQ(unconfirmed.err,
            "invalid configuration: folder import requires confirmation; inspect --preview then pass --yes for "
            "non-interactive use\n");
  EXPECT_EQ(gene_map(), before);

  const Finished confirmed = big({"import-gene-maps", root.string(), "--input-directory", folder.string(), "-y"});
  ASSERT_EQ(confirmed.code, 0) << confirmed.err;
  EXPECT_EQ(confirmed.out, review + "imported mappings for 1 source plates\n");
  EXPECT_EQ(gene_map(), R"([{"source_plate":"SP01","row":1,"column":1,"gene":"PA0001","kind":"gene"}])");

  // The review comes first, then the refusal.
  const Finished empty = big({"import-gene-maps", root.string(), "--input-directory", (dir.path() / "plates").string(), "--yes"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_TRUE(empty.out.starts_with("Detected mappings:\nUnmatched files (not imported):\n")) << empty.out;
  EXPECT_EQ(empty.err, "invalid configuration: no mapping files match this project's source plates\n");
}

// A project whose plates are not prepared yet knows no source plate: both ways of naming gene maps say
// to prepare the plates first, after the words of their refusal.
TEST_F(MappingImportProgram, BeforeThePlatesArePreparedTheRefusalsSayToPrepareThemFirst) {
  dir.write("p/inputs/plates.json", "[]");
  const fs::path a = dir.write("maps/SP01.csv", "row,column,strain\n1,1,PA0001\n");
  const fs::path b = dir.write("maps/SP02.csv", "row,column,strain\n1,1,PA0002\n");
  const std::string note = "; no plates of this project are prepared yet, so it knows no source plate: prepare them "
                           "first with tarvix big prepare '" + root.string() + "' --manifest FILE (or --input FOLDER)\n";
  const Finished folder = big({"import-gene-maps", root.string(), "--input-directory", (dir.path() / "maps").string(), "--yes"});
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, "invalid configuration: no mapping files match this project's source plates" + note);
  const Finished pairs = big({"import-gene-maps", root.string(), "--source-plate", "SP01", "--input", a.string(),
                              "--source-plate", "SP02", "--input", b.string()});
  EXPECT_EQ(pairs.code, 1);
  EXPECT_TRUE(pairs.err.ends_with(
      "\ninvalid configuration: unknown or duplicate source plate `SP01` in gene-map selection" + note))
      << pairs.err;
  EXPECT_EQ(gene_map(), "[]\n");
}

// On a terminal the answer decides, and the import applies only to the project the review showed.
TEST_F(MappingImportProgram, AFolderImportOnATerminalFollowsTheAnswerAndTheReviewedRevision) {
  const fs::path folder = dir.path() / "maps";
  dir.write("maps/SP01.csv", "row,column,strain\n1,1,PA0001\n");
  const std::vector<std::string> words = {"big", "import-gene-maps", root.string(), "--input-directory", folder.string()};
  const std::string prompt = "Import these 1 mappings? [y/N] ";
  const std::string before = gene_map();
  // Starts the import, does `meanwhile` once the prompt shows, then types `answer`.
  const auto answered = [&](const std::string& answer, const std::function<void()>& meanwhile = [] {}) {
    TerminalProgram program(words, dir.path());
    if (!program.wait_for_output(prompt)) return Finished{-1, "", ""};
    meanwhile();
    program.type_line(answer);
    return program.finish();
  };

  const Finished declined = answered("yeah");
  EXPECT_EQ(declined.code, 0) << declined.err;
  EXPECT_TRUE(declined.out.ends_with(prompt + "Cancelled; mappings were not changed.\n")) << declined.out;
  EXPECT_EQ(gene_map(), before);

  const Finished overtaken = answered("y", [&] {
    // Another process commits while the user reads the review.
    const fs::path table = dir.write("clusters.csv", "gene,cluster\nPA0001,c1\n");
    EXPECT_EQ(big({"import-clusters", root.string(), table.string()}).code, 0);
  });
  EXPECT_EQ(overtaken.code, 1);
  EXPECT_NE(overtaken.err.find("invalid configuration: draft is based on project revision "), std::string::npos)
      << overtaken.err;
  EXPECT_TRUE(overtaken.err.ends_with("; review it before applying\n")) << overtaken.err;
  EXPECT_EQ(gene_map(), before);

  const Finished accepted = answered(" YES\xc2\xa0");
  ASSERT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_TRUE(accepted.out.ends_with(prompt + "imported mappings for 1 source plates\n")) << accepted.out;
  EXPECT_EQ(gene_map(), R"([{"source_plate":"SP01","row":1,"column":1,"gene":"PA0001","kind":"gene"}])");
}

TEST(MappingImportUsage, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"big", "import-gene-maps", "P"},
      {"big", "import-gene-maps", "P", "--source-plate", "SP01"},
      {"big", "import-gene-maps", "P", "--input-directory", "d", "--input", "a.csv"},
      {"big", "import-gene-maps", "P", "--source-plate", "SP01", "--input", "a.csv", "--preview"},
      {"big", "import-gene-maps", "P", "--input-directory", "d", "--input-directory", "e"},
      {"big", "import-clusters", "P"},
      {"big", "import-clusters", "P", "--input", "c.csv"},
  };
  for (const auto& words : cases) {
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(words) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  }
}

}  // namespace
}  // namespace mapping_import_program_test
