/*
 * Checks the quoting of shell arguments and the line that tells a user which command to run next.
 * The quoting is tested first, against fixed strings and by running it through bash. The line
 * tests then write a project file into a scratch directory, open it and compare the line with its
 * expected text. Several rewrite files between two calls on the same opened project, so they also
 * pin down that the line follows what is on disk at each call.
 */
#include "cli/big/next_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace next_command_test {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// It records no prepare_request, so the line falls back to asking for inputs/plates.json.
constexpr const char* kPlainProject = R"({"phenotype":"size","profile":"quorvane_compatible_v1"})";

project::ResolvedProject resolved(const fs::path& root) { return testing::opened_project(root); }

TEST(QuoteShellArgument, QuotesEveryArgumentAndEscapesApostrophes) {
  // Without the quotes an empty argument would vanish from the command line and shift the ones
  // after it.
  EXPECT_EQ(quote_shell_argument(""), "''");
  EXPECT_EQ(quote_shell_argument("plain"), "'plain'");
  // Single quotes cannot hold an apostrophe: the quote is closed, the apostrophe put in double
  // quotes and the quote opened again.
  EXPECT_EQ(quote_shell_argument("/data/it's"), "'/data/it'\"'\"'s'");
  EXPECT_EQ(quote_shell_argument("a b$c\"d"), "'a b$c\"d'");
}

// A control character or a byte that is not UTF-8 never reaches the terminal raw: it is written as
// $'\xNN', and a shell turns the quoted text back into the very bytes, so that a printed command names
// the real entry.
TEST(QuoteShellArgument, EscapesControlCharactersAndBytesThatAreNotUtf8) {
  ScratchDir dir;
  // In the last case C2 9B is valid UTF-8 but encodes a control character, so both bytes are
  // escaped, while the C3 A9 above it stays as it is. The empty '' after it is a quoted run opened
  // and closed at once by the apostrophe.
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"a\x1b[31mb", "'a'$'\\x1b''[31mb'"},
      {"\x1b", "$'\\x1b'"},
      {"x\xff\xfey", "'x'$'\\xff\\xfe''y'"},
      {"caf\xc3\xa9\n", "'caf\xc3\xa9'$'\\x0a'"},
      {"c1\xc2\x9b's", "'c1'$'\\xc2\\x9b'''\"'\"'s'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_shell_argument(c.text), c.quoted) << c.text;
    const fs::path out = dir.path() / "out";
    // Quoted twice, because two shells read it: the one std::system starts takes off the outer
    // layer, and bash the inner one. Bash is named because $'' is not understood by every sh.
    const std::string line = "bash -c " + quote_shell_argument("printf %s " + quote_shell_argument(c.text)) + " >" +
                             out.string();
    // Each case writes the same file, so after a failed run the comparison below could read stale
    // output.
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    EXPECT_EQ(tarvix::testing::read_whole_file(out), c.text) << c.quoted;
  }
}

TEST(NextCommandLine, FreshProjectAsksForThePlateManifest) {
  ScratchDir dir;
  dir.write("it's/tarvix.json", kPlainProject);
  const auto project = resolved(dir.path() / "it's");
  const std::string root = project.root.path().string();
  // Dropping four characters removes "it's", which is then spelled out quoted by hand, so the
  // expectation does not lean on quote_shell_argument.
  const std::string quoted_root = "'" + root.substr(0, root.size() - 4) + "it'\"'\"'s'";
  const std::string manifest = root + "/inputs/plates.json";
  // The path after "fill" is for a reader and stays unquoted; the one after --manifest is for the
  // shell.
  EXPECT_EQ(build_next_command_line(project),
            "fill " + manifest + " then run: tarvix big prepare " + quoted_root + " --manifest '" +
                root.substr(0, root.size() - 4) + "it'\"'\"'s/inputs/plates.json'");

  // A plate list on disk means a prepare run must replace it.
  dir.write("it's/inputs/plates.json", "[1]");
  const auto forced = build_next_command_line(project);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_TRUE(forced->starts_with("fill " + manifest + " then run: tarvix --force big prepare ")) << *forced;
}

TEST(NextCommandLine, RecordedPreparationsRepeatTheirRequest) {
  ScratchDir dir;
  dir.write("p/tarvix.json",
            R"({"phenotype":"size","profile":"quorvane_compatible_v1","prepare_request":{"manifest":null,)"
            R"("input":["/nowhere/a","/nowhere/b"],"recursive":true,"extension":["roro","tsv","txt"],)"
            R"("filename_regex":null,"filename_preset":null}})");
  const auto project = resolved(dir.path() / "p");
  const std::string root = project.root.path().string();
  // The /nowhere folders do not have to exist: inputs and extensions are repeated from the record,
  // in its order.
  EXPECT_EQ(build_next_command_line(project),
            "tarvix big prepare '" + root +
                "' --input '/nowhere/a' --input '/nowhere/b' --recursive --extension 'roro' --extension 'tsv' "
                "--extension 'txt'");

  dir.write("p/tarvix.json",
            R"({"phenotype":"size","profile":"quorvane_compatible_v1","prepare_request":{"manifest":null,)"
            R"("input":["/nowhere/a"],"recursive":false,"extension":[],)"
            R"("filename_regex":"^(?P<plate>.*)$","filename_preset":"quorvane_big"}})");
  // False, empty and null entries add no option, and the preset's underscore is printed as a
  // hyphen.
  EXPECT_EQ(build_next_command_line(project), "tarvix big prepare '" + root +
                                                  "' --input '/nowhere/a' --filename-regex '^(?P<plate>.*)$' "
                                                  "--filename-preset quorvane-big");

  dir.write("p/plates.tsv", "x");
  dir.write("p/tarvix.json",
            R"({"phenotype":"size","profile":"quorvane_compatible_v1","prepare_request":{"manifest":")" + root +
                R"(/plates.tsv","input":[],"recursive":false,"extension":[],"filename_regex":null,"filename_preset":null}})");
  // Unlike inputs/plates.json above, this manifest being on disk does not bring in --force.
  EXPECT_EQ(build_next_command_line(project), "tarvix big prepare '" + root + "' --manifest '" + root + "/plates.tsv'");
}

// The review's decision file turns the threshold step from the review into the approval of that file,
// so that following the line never asks for the review twice.
TEST(NextCommandLine, ThresholdStepIsTheReviewUntilItsDecisionFileExistsThenItsApproval) {
  ScratchDir dir;
  dir.write("it's/tarvix.json", kPlainProject);
  const fs::path root = fs::canonical(dir.path() / "it's");
  const std::string quoted_root = quote_shell_argument(root.string());
  project::NextAction action;
  action.command = project::ProjectCommand::approve_thresholds;
  EXPECT_EQ(next_command_line_of({&action, 1}, tarvix::testing::opened_root(root)), "tarvix big thresholds " + quoted_root);

  // Existence alone switches the step: the file still holds an empty object.
  dir.write("it's/qc/thresholds.json", "{}\n");
  const std::string approval =
      " thresholds " + quoted_root + " --apply " + quote_shell_argument((root / "qc/thresholds.json").string());
  EXPECT_EQ(next_command_line_of({&action, 1}, tarvix::testing::opened_root(root)), "tarvix big" + approval);
  action.requires_force = true;
  EXPECT_EQ(next_command_line_of({&action, 1}, tarvix::testing::opened_root(root)), "tarvix --force big" + approval);
}

TEST(NextCommandLine, FailsWithTheProjectFileError) {
  ScratchDir dir;
  // Opening the project has to get past this malformed JSON, so that the error comes back as the
  // result of build_next_command_line.
  dir.write("p/tarvix.json", "{");
  const auto line = build_next_command_line(resolved(dir.path() / "p"));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind(), ErrorKind::Serialization);
}

}  // namespace
}  // namespace next_command_test
}  // namespace tarvix::cli::big
