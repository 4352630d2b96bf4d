// Runs the built program itself, to see its exit codes and what lands on which stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

struct Finished {
  int code;
  std::string out;
  std::string err;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `started_as` is the program's first argument, the name its usage lines show; `stdout_target` replaces
// the captured standard output when given.
Finished run_tarvix(std::vector<std::string> words, std::string started_as = TARVIX_BINARY,
                    std::string stdout_target = "") {
  const auto folder = std::filesystem::temp_directory_path() / ("tarvix-binary-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string out_path = folder / "out", err_path = folder / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string stdout_path = stdout_target.empty() ? out_path : stdout_target;
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  words.insert(words.begin(), std::move(started_as));
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, TARVIX_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  int status = 0;
  waitpid(child, &status, 0);
  Finished run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, stdout_target.empty() ? read_file(out_path) : "",
               read_file(err_path)};
  std::filesystem::remove_all(folder);
  return run;
}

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
  const Finished full = run_tarvix({"--help"}, TARVIX_BINARY, "/dev/full");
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
      // No command body exists yet, so neither the flat commands nor `big` are offered.
      {{"import", "m.csv", "OD", "o.tarvix"}, "error: unrecognized subcommand 'import'\n"},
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
  const Finished run = run_tarvix({"--force"}, "/opt/tools/tarvix-nightly");
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("\nUsage: tarvix-nightly [OPTIONS] <COMMAND>\n"), std::string::npos) << run.err;
}

}  // namespace
