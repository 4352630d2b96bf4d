// Drives the built program's `profile` command: the result document it writes from a gene-profile
// input and a settings file, and the refusals of broken inputs and of an existing output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace cli_profile_command_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

// Two clusters of three genes. "Z" has a profile but no cluster and "Y" a cluster but no profile, so
// neither may appear in a pair; "note" and "extra" are members the reader skips.
constexpr const char* kProfiles =
    R"([{"gene":"A","values":[1.0,2.0,3.0,null]},{"gene":"B","values":[1.1,2.1,2.9,0.5],"extra":true},)"
    R"({"gene":"C","values":[0.9,2.2,3.1,0.1]},{"gene":"D","values":[3.0,-1.0,0.5,2.0]},)"
    R"({"gene":"E","values":[2.8,-1.2,0.4,2.2]},{"gene":"F","values":[3.1,-0.8,0.7,1.9]},)"
    R"({"gene":"Z","values":[1.0,1.0,1.0,1.0]}])";
constexpr const char* kAssignments = R"({"A":"c1","B":"c1","C":"c1","D":"c2","E":"c2","F":"c2","Y":"c2"})";

std::string object_input() {
  return std::string(R"({"note":[1,{"x":2}],"assignments":)") + kAssignments + R"(,"profiles":)" + kProfiles + "}\n";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void expect_failure(const Finished& run, const std::string& message) {
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, message + "\n");
  EXPECT_EQ(run.out, "");
}

TEST(ProfileCommand, WritesPairsRocAndAucSilentlyAndReproducibly) {
  ScratchDir dir;
  const std::string input = dir.write("input.json", object_input()).string();
  const std::string output = dir.path() / "out" / "roc.json";

  for (const char* format : {"human", "jsonl"}) {
    const Finished run = run_tarvix({"--output-format", format, "--force", "profile", input, output});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  const std::string first = dir.read("out/roc.json");

  // Top-level keys in their order, each once.
  std::size_t previous = 0;
  for (const char* key : {"{\"pairs\":[{\"first\":\"", "],\"roc\":[{\"threshold\":-1.0,\"true_positive\":", "],\"auc\":",
                          ",\"seed\":0,\"positive_count\":", ",\"negative_count\":", ",\"diagnostics\":["}) {
    const auto at = first.find(key);
    ASSERT_NE(at, std::string::npos) << key << "\n" << first;
    EXPECT_GE(at, previous) << key;
    previous = at;
  }
  EXPECT_TRUE(first.ends_with("]}")) << first;
  EXPECT_NE(first.find(R"("same_cluster":true,"cosine":)"), std::string::npos);
  EXPECT_NE(first.find(R"("tpr":)"), std::string::npos);
  EXPECT_NE(first.find(R"(,"fpr":)"), std::string::npos);
  // The historical grid: -1.0 to 1.0 by tenths, no infinite ends.
  EXPECT_EQ(occurrences(first, "\"threshold\":"), 21u);
  EXPECT_EQ(occurrences(first, "\"threshold\":null"), 0u);
  EXPECT_NE(first.find("\"threshold\":1.0,"), std::string::npos);
  for (const char* outsider : {"\"Z\"", "\"Y\""}) EXPECT_EQ(first.find(outsider), std::string::npos) << outsider;

  // The same input again, and the same document in its array form, give the same bytes.
  const std::string array_input =
      dir.write("input-array.json", std::string(" [") + kProfiles + ",\n" + kAssignments + "] \r\n\t").string();
  for (const std::string& source : {input, array_input}) {
    ASSERT_EQ(run_tarvix({"--force", "profile", source, output}).code, 0);
    EXPECT_EQ(dir.read("out/roc.json"), first) << source;
  }
}

TEST(ProfileCommand, SettingsFileChoosesSeedAndProfile) {
  ScratchDir dir;
  const std::string input = dir.write("input.json", object_input()).string();
  const struct {
    std::string file;
    std::string text;
    std::string seed;
    std::size_t rows;  // of the ROC
  } cases[] = {
      {"seed.TOML", "seed = 42\nunknown = \"x\"\n", "\"seed\":42", 21},
      {"seed.json", R"({"seed":42,"other":[1]})", "\"seed\":42", 21},
      {"defaults", "[]", "\"seed\":0", 21},
      // Beyond the historical profile the grid gains an infinite threshold at each end.
      {"scientific.json", R"(["scientific_v1"])", "\"seed\":0", 23},
  };
  for (const auto& c : cases) {
    const std::string config = dir.write(c.file, c.text).string();
    const std::string output = dir.path() / (c.file + ".out.json");
    const Finished run = run_tarvix({"profile", input, output, "--config", config});
    ASSERT_EQ(run.code, 0) << c.file << ": " << run.err;
    const std::string written = tarvix::testing::read_whole_file(output);
    EXPECT_NE(written.find("," + c.seed + ","), std::string::npos) << c.file;
    EXPECT_EQ(occurrences(written, "\"threshold\":"), c.rows) << c.file;
    const std::size_t nulls = c.rows == 23 ? 2 : 0;
    EXPECT_EQ(occurrences(written, "\"threshold\":null"), nulls) << c.file;
    if (nulls != 0) {
      EXPECT_NE(written.find("\"roc\":[{\"threshold\":null,"), std::string::npos) << c.file;
    }
  }
  // Draws with different seeds pick different negatives here, so the seed reaches the comparison.
  EXPECT_NE(dir.read("seed.json.out.json"), dir.read("defaults.out.json"));
  EXPECT_EQ(dir.read("seed.json.out.json"), dir.read("seed.TOML.out.json"));
}

TEST(ProfileCommand, RefusalsLeaveNoOutput) {
  ScratchDir dir;
  const std::string good = dir.write("input.json", object_input()).string();
  const std::string output = (dir.path() / "roc.json").string();
  const auto input = [&](const std::string& name, const std::string& text) { return dir.write(name, text).string(); };
  const std::string toml_as_json = input("settings.cfg", "seed = 42\n");
  const std::string five = input("five.json", R"(["scientific_v1",1,2,false,7])");
  const std::string absent = (dir.path() / "absent.json").string();

  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"profile", input("trailing.json", object_input() + " x"), output},
       "serialization error: trailing characters at line 2 column 2"},
      {{"profile", input("twice.json", std::string(R"({"profiles":[],"profiles":[]})")), output},
       "serialization error: duplicate field `profiles` at line 1 column 26"},
      {{"profile", input("three.json", std::string("[[],{},{}]")), output},
       "serialization error: trailing characters at line 1 column 8"},
      {{"profile", absent, output}, "I/O error at " + absent + ": No such file or directory"},
      {{"profile", good, output, "--config", toml_as_json},
       "serialization error: expected value at line 1 column 1"},
      {{"profile", good, output, "--config", five},
       "serialization error: trailing characters at line 1 column 28"},
  };
  for (const auto& c : cases) expect_failure(run_tarvix(c.words), c.message);
  EXPECT_FALSE(fs::exists(output));

  // An existing output is refused after the comparison ran, and keeps its content.
  dir.write("roc.json", "keep me");
  expect_failure(run_tarvix({"profile", good, output}), "I/O error at " + output + ": output exists");
  EXPECT_EQ(dir.read("roc.json"), "keep me");
  ASSERT_EQ(run_tarvix({"--force", "profile", good, output}).code, 0);
  EXPECT_NE(dir.read("roc.json"), "keep me");
  EXPECT_TRUE(dir.temporaries().empty());
}

}  // namespace
}  // namespace cli_profile_command_test
