// Runs the built program itself, to see its exit codes and what lands on which stream.
#include <gtest/gtest.h>

#include "tests/support/tarvix_binary.hpp"

namespace {

using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;

TEST(Binary, HelpAndVersionGoToStandardOutputWithExitZero) {
  const Finished help = run_tarvix({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Deterministic chemical-genomics analysis\n\nUsage: tarvix [OPTIONS] <COMMAND>\n"));
  EXPECT_EQ(help.err, "");

  for (const char* flag : {"--version", "-V"}) {
    const Finished version = run_tarvix({flag});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "tarvix 0.1.0\n");
    EXPECT_EQ(version.err, "");
  }
}

TEST(Binary, HelpThatCannotBeWrittenIsNoSuccess) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const Finished full = run_tarvix({"--help"}, {.stdout_target = "/dev/full"});
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "error: standard output cannot be written\n");
}

TEST(Binary, AnEmptyLinePrintsHelpOnStandardErrorWithExitTwo) {
  const Finished empty = run_tarvix({});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, run_tarvix({"--help"}).out);
}

TEST(Binary, UsageErrorsGoToStandardErrorWithExitTwo) {
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"--force"}, "error: 'tarvix' requires a subcommand but one was not provided\n"},
      {{"--output-format", "Human", "--force"}, "error: invalid value 'Human' for '--output-format <OUTPUT_FORMAT>'\n"},
      {{"--frce"}, "error: unexpected argument '--frce' found\n"},
      // A command without a body is not offered.
      {{"big"}, "error: unrecognized subcommand 'big'\n"},
  };
  for (const auto& c : cases) {
    const Finished run = run_tarvix(c.words);
    EXPECT_EQ(run.code, 2) << testing::PrintToString(c.words);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.first_line)) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nFor more information, try '--help'.\n")) << run.err;
  }
  EXPECT_NE(run_tarvix({"--frce"}).err.find("tip: a similar argument exists: '--force'"), std::string::npos);
}

TEST(Binary, UsageNamesTheProgramByTheFileItWasStartedAs) {
  const Finished run = run_tarvix({"--force"}, {.started_as = "/opt/tools/tarvix-nightly"});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("\nUsage: tarvix-nightly [OPTIONS] <COMMAND>\n"), std::string::npos) << run.err;
}

}  // namespace
