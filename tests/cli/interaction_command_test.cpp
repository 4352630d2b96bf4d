// Drives the built program's `interaction` command: the result it writes from replicate records in
// both record forms under each test design, and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace interaction_command_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::expect_command_failure;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

// Three usable replicates of one set and condition with exact fitnesses (r1 and r3 without deviation,
// r2 below the expectation), in object form with an unknown member, in array form, and one replicate
// with its texts only.
constexpr const char* kReplicates = R"( [
  {"double_mutant": 0.5, "secondary": 1, "primary": 1, "wild_type": 2, "replicate": "r1", "condition": "c", "set": "S",
   "note": {"skipped": [1, 2]}},
  {"set": "S", "condition": "c", "replicate": "r2", "wild_type": 4, "primary": 2, "secondary": 4, "double_mutant": 1},
  ["S", "c", "r3", 8.0, 4, 2, 1],
  {"set": "S", "condition": "c", "replicate": "r4", "wild_type": null}
]
)";

// The exact opening of the result, up to the comma before the next member, so tests match it with
// starts_with. Each fitness is a genotype divided by the wild type, expected is the product of the
// two single fitnesses, and delta is observed minus expected. For r2: 2/4 = 0.5, 4/4 = 1.0,
// expected 0.5, observed 1/4 = 0.25, delta -0.25. The inputs divide to exact binary fractions, so
// the printed digits can be compared as text. r4 keeps its row with nulls instead of being
// dropped.
constexpr const char* kRatios =
    R"({"ratios":[{"set":"S","condition":"c","replicate":"r1","fitness_primary":0.5,"fitness_secondary":0.5,)"
    R"("expected":0.25,"observed":0.25,"delta":0.0},{"set":"S","condition":"c","replicate":"r2",)"
    R"("fitness_primary":0.5,"fitness_secondary":1.0,"expected":0.5,"observed":0.25,"delta":-0.25},)"
    R"({"set":"S","condition":"c","replicate":"r3","fitness_primary":0.5,"fitness_secondary":0.25,)"
    R"("expected":0.125,"observed":0.125,"delta":0.0},{"set":"S","condition":"c","replicate":"r4",)"
    R"("fitness_primary":null,"fitness_secondary":null,"expected":null,"observed":null,"delta":null}],)";

constexpr const char* kHistoricalWarning =
    R"({"code":"COMPATIBILITY_ORACLE_REQUIRED","severity":"warning",)"
    R"("message":"historical interaction inference requires oracle validation"})";
// r4 triggers this one: its wild type is null and its genotypes are absent, which the reader
// accepts as missing values, not as an error.
constexpr const char* kUnusableWarning =
    R"({"code":"INVALID_DENOMINATOR","severity":"warning",)"
    R"("message":"interaction replicate has a missing/zero wild type or missing genotype"})";

TEST(InteractionCommand, WritesRatiosAndTheLegacyComparisonByDefault) {
  ScratchDir dir;
  // The input is JSON whatever its name says; the output is JSON without an extension.
  const std::string input = dir.write("replicates.csv", kReplicates).string();
  // Nothing in the test creates the out folder, so a successful run also shows that the command
  // makes the parent folder itself.
  const std::string output = (dir.path() / "out" / "result").string();
  // Both formats write to the same path, so the second run needs --force. The checks after the
  // loop therefore see the file left by the jsonl run.
  for (const char* format : {"human", "jsonl"}) {
    const Finished run = run_tarvix({"--output-format", format, "--force", "interaction", input, output});
    EXPECT_EQ(run.code, 0) << run.err;
    // Joining the two streams checks in one comparison that both are empty: a successful run is
    // silent even though its result carries warnings.
    EXPECT_EQ(run.out + run.err, "");
  }
  const std::string written = dir.read("out/result");
  // This has to be an ASSERT: the substr below cuts at the length of kRatios and would throw on a
  // shorter text.
  ASSERT_TRUE(written.starts_with(kRatios)) << written;
  // Expected {0.25, 0.5, 0.125} against observed {0.25, 0.25, 0.125}; the unusable replicate is left out.
  const std::string legacy = written.substr(std::string(kRatios).size());
  // The match stops at the key anova_f, leaving the statistic itself unpinned; the adjusted
  // p-value below is treated the same way.
  EXPECT_TRUE(legacy.starts_with(R"("legacy_inference":[{"key":"S/c","labels":["expected","observed"],"anova_f":)"))
      << legacy;
  EXPECT_NE(legacy.find(R"("comparisons":[{"first":"expected","second":"observed","p_adjusted":)"), std::string::npos);
  // Both groups count 3 of the 4 replicates because r4 has no usable ratios. The empty
  // paired_inference that follows shows that without settings only the legacy comparison runs.
  EXPECT_NE(legacy.find(R"("first_n":3,"second_n":3,"involves_reference":true}]}],"paired_inference":[],)"),
            std::string::npos)
      << legacy;
  // Matching the end of the file fixes the order of the diagnostics as well as their text, and
  // rules out a third one.
  EXPECT_TRUE(written.ends_with(std::string(R"("diagnostics":[)") + kHistoricalWarning + "," + kUnusableWarning + "]}"))
      << written;
}

TEST(InteractionCommand, SettingsChooseTheDesign) {
  ScratchDir dir;
  const std::string input = dir.write("replicates.json", kReplicates).string();
  // The mean delta is (0 - 0.25 + 0) / 3 = -0.0833..., taken over the three usable replicates. The
  // text stops before the value of the t statistic.
  const std::string paired =
      R"("paired_inference":[{"set":"S","condition":"c","count":3,"mean_delta":-0.08333333333333333,"t_statistic":)";
  // The flags say which inference lists must be filled and whether the historical warning appears.
  // The warning is expected where the settings name no profile and absent where they name one,
  // even when the legacy design runs, as in legacy.toml. The file names matter too: .TOML in
  // capitals is still read as TOML, while a name without an extension is read as JSON, here in
  // array form with the profile first and the design second.
  const struct {
    std::string file;
    std::string text;
    bool legacy;
    bool paired;
    bool historical;
  } cases[] = {
      {"both.TOML", "inference = \"both\"\nother = 1\n", true, true, true},
      {"both.json", R"({"inference": "both"})", true, true, true},
      {"paired", R"(["scientific_v1", "paired_difference"])", false, true, false},
      {"legacy.toml", "profile = \"scientific_v2\"\nalpha = 0.01\n", true, false, false},
  };
  for (const auto& c : cases) {
    const std::string config = dir.write(c.file, c.text).string();
    // Each case gets its own output name, so no run meets an existing file and --force is not
    // needed.
    const std::string output = (dir.path() / (c.file + ".out")).string();
    const Finished run = run_tarvix({"interaction", input, output, "--config", config});
    ASSERT_EQ(run.code, 0) << c.file << ": " << run.err;
    const std::string written = dir.read(c.file + ".out");
    EXPECT_TRUE(written.starts_with(kRatios)) << c.file;
    // An empty list is written as [], so not finding that text stands for a filled list. The
    // paired design is checked both ways, by its expected content and by the empty form.
    EXPECT_EQ(written.find(R"("legacy_inference":[],)") == std::string::npos, c.legacy) << c.file;
    EXPECT_EQ(written.find(paired) != std::string::npos, c.paired) << c.file << "\n" << written;
    EXPECT_EQ(written.find(R"("paired_inference":[],)") == std::string::npos, c.paired) << c.file;
    EXPECT_EQ(written.find(kHistoricalWarning) != std::string::npos, c.historical) << c.file;
  }
}

TEST(InteractionCommand, RefusalsWriteNothing) {
  ScratchDir dir;
  const std::string good = dir.write("good.json", kReplicates).string();
  const std::string output = (dir.path() / "result.json").string();
  const std::string absent = (dir.path() / "absent.json").string();
  // Writes the file and returns its path, so every input in the table below exists before the
  // first run starts.
  const auto input = [&](const std::string& name, const std::string& text) { return dir.write(name, text).string(); };
  // Builds a whole command line around the good input, so a refusal can only come from the
  // settings text.
  const auto settings = [&](const std::string& name, const std::string& text) {
    return std::vector<std::string>{"interaction", good, output, "--config", dir.write(name, text).string()};
  };
  const std::string fifo = (dir.path() / "pipe.json").string();
  // Nothing opens the writing end of this FIFO, so a plain blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Columns count from 1 and point to where reading stopped. In six.json the closing bracket of
  // the short record is character 20; in four.json the surplus fourth setting is character 29.
  // Only the three texts of a record are required: no-set.json and texts.json also lack the
  // numbers, yet the message names a missing text.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"interaction", input("object.json", R"({"set":"S"})"), output},
       "serialization error: invalid type: map, expected a sequence at line 1 column 1"},
      {{"interaction", input("table.json", "set,condition,replicate\nS,c,r1\n"), output},
       "serialization error: expected value at line 1 column 1"},
      {{"interaction", input("no-set.json", R"([{"condition":"c","replicate":"r"}])"), output},
       "serialization error: missing field `set` at line 1 column 34"},
      {{"interaction", input("texts.json", R"([{"set":"S"}])"), output},
       "serialization error: missing field `condition` at line 1 column 12"},
      {{"interaction", input("six.json", R"([["S","c","r",1,1,1]])"), output},
       "serialization error: invalid length 6, expected struct InteractionReplicate with 7 elements at line 1 column "
       "20"},
      {{"interaction", input("eight.json", R"([["S","c","r",1,1,1,1,1]])"), output},
       "serialization error: trailing characters at line 1 column 23"},
      {{"interaction", input("twice.json", R"([{"set":"S","wild_type":1,"wild_type":2}])"), output},
       "serialization error: duplicate field `wild_type` at line 1 column 38"},
      {{"interaction", input("number.json", R"([{"set":1}])"), output},
       "serialization error: invalid type: integer `1`, expected a string at line 1 column 10"},
      {{"interaction", input("text.json", R"([["S","c","r","1",1,1,1]])"), output},
       "serialization error: invalid type: string \"1\", expected f64 at line 1 column 17"},
      {{"interaction", input("after.json", "[] []"), output},
       "serialization error: trailing characters at line 1 column 4"},
      // A failed read after the open carries no position.
      {{"interaction", dir.path().string(), output}, "serialization error: Is a directory"},
      // Only regular files are read: a FIFO fails at once, an endless device without reading it.
      {{"interaction", fifo, output}, "I/O error at " + fifo + ": not a regular file"},
      {{"interaction", good, output, "--config", "/dev/zero"}, "I/O error at /dev/zero: not a regular file"},
      {{"interaction", good, output, "--config", fifo}, "I/O error at " + fifo + ": not a regular file"},
      // Without its input the command never looks at the settings.
      {{"interaction", absent, output, "--config", (dir.path() / "absent.toml").string()},
       "I/O error at " + absent + ": No such file or directory"},
      {{"interaction", good, output, "--config", absent}, "I/O error at " + absent + ": No such file or directory"},
      {settings("alpha.json", R"({"alpha": 1.5})"),
       "invalid configuration: alpha must lie strictly between zero and one"},
      {settings("four.json", R"(["scientific_v1","both",0.1,1])"),
       "serialization error: trailing characters at line 1 column 29"},
      {settings("design.json", R"({"inference": "paired"})"),
       "serialization error: unknown variant `paired`, expected one of `legacy_group_anova_tukey`, "
       "`paired_difference`, `both` at line 1 column 22"},
  };
  for (const auto& c : cases) expect_command_failure(run_tarvix(c.words), c.message);

  // One text is broken TOML and the other gives alpha the wrong type. Only the prefix of the
  // message is checked, so the parser's own wording may change freely.
  for (const char* text : {"inference = \n", "alpha = \"low\"\n"}) {
    const Finished run = run_tarvix(settings("bad.toml", text));
    EXPECT_EQ(run.code, 1) << text;
    EXPECT_TRUE(run.err.starts_with("serialization error: ")) << run.err;
  }
  // Every refused run above was given this same path, so one check covers them all. It must come
  // before the file is created on purpose below.
  EXPECT_FALSE(fs::exists(output));

  // An existing output is refused after the inference ran and keeps its content; --force replaces it.
  dir.write("result.json", "keep me");
  expect_command_failure(run_tarvix({"interaction", good, output}),
                         "I/O error at " + output + ": output exists");
  EXPECT_EQ(dir.read("result.json"), "keep me");
  ASSERT_EQ(run_tarvix({"interaction", good, output, "--force"}).code, 0);
  EXPECT_TRUE(dir.read("result.json").starts_with(kRatios));

  // An output naming a folder is refused, with or without --force, and nothing is created.
  const std::string folder = (dir.path() / "out.json/").string();
  expect_command_failure(run_tarvix({"interaction", good, folder}), "I/O error at " + folder + ": Is a directory");
  expect_command_failure(run_tarvix({"interaction", good, folder, "--force"}),
                         "I/O error at " + folder + ": Is a directory");
  // Looks up the name without its slash, which would find either a file or a folder made by the
  // two runs above.
  EXPECT_FALSE(fs::exists(dir.path() / "out.json"));
  // Checked last so that it covers the refused runs as well as the successful replacement with
  // --force.
  EXPECT_TRUE(dir.temporaries().empty());
}

}  // namespace
}  // namespace interaction_command_test
