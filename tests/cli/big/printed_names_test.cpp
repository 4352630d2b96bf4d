// A folder whose name holds an escape sequence and a byte that is not UTF-8 reaches the terminal
// printed from its own bytes, as a shell's $'' quoting writes them, whatever line names it: the paths
// an export lists, the note that says where an export stands, an error of the flat import. Never a raw
// control byte that could drive the terminal, never a replacement character that loses the name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/project/export/quorvane_project.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace printed_names_test {
namespace {

namespace fs = std::filesystem;
using project::testing_support::QuorvaneProject;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::RunOptions;

bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PrintedNames, AnOddFolderNameIsPrintedFromItsBytesInEveryLineThatNamesIt) {
  QuorvaneProject project;
  const std::string root = project.root().string();
  const fs::path scratch = fs::canonical(project.scratch.path());
  const fs::path odd = scratch / "a\x1b[31m\xff" "b";
  const std::string printed = scratch.string() + "/a$'\\x1b'[31m$'\\xff'b";
  fs::create_directories(odd);

  const struct {
    const char* name;
    std::vector<std::string> words;
    RunOptions options;
    int code;
    std::string out;  // a part of standard output, empty when it is not looked at
    std::string err;  // a part of standard error, empty when it is not looked at
  } rows[] = {
      {"the paths an export lists",
       {"big", "export", "quorvane", root, "--output", (odd / "listed").string()},
       {},
       0,
       printed + "/listed/project_S_scores.csv\n",
       ""},
      {"the note on where an export stands",
       {"big", "export", "quorvane", root, "--output", (odd / "noted").string()},
       {.stdout_target = "/dev/full"},
       1,
       "",
       "I/O error at standard output: No space left on device; the new export stands at " + printed + "/noted\n"},
      {"an error of the flat import",
       {"import", (odd / "absent.csv").string(), "size", (odd / "out.tarvix").string()},
       {},
       1,
       "",
       printed + "/absent.csv"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Finished run = run_tarvix(row.words, row.options);
    EXPECT_EQ(run.code, row.code) << run.err;
    EXPECT_TRUE(says(run.out, row.out)) << run.out;
    EXPECT_TRUE(says(run.err, row.err)) << run.err;
    const std::string said = run.out + run.err;
    EXPECT_FALSE(says(said, "\x1b")) << said;
    EXPECT_FALSE(says(said, "\xff")) << said;
    EXPECT_FALSE(says(said, "\xEF\xBF\xBD")) << said;
  }
}

}  // namespace
}  // namespace printed_names_test
}  // namespace tarvix::cli::big
