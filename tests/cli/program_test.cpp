/*
 * Runs command lines through run_program and compares the exit code and the text on both output
 * streams with what is expected. The parsing is real, but the command's work is a runner supplied
 * by the test, so files named in the words need not exist. The helper run captures the streams
 * around that call. Faults that end the process are tried in the child process of a death test
 * instead. One test runs nothing and compares the offered subcommands with the table of bodies.
 */
#include "cli/program.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "cli/cli_definition.hpp"
#include "cli/run_command.hpp"
#include "platform/files.hpp"
#include "platform/workers.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::cli {
namespace program_test {
namespace {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> words, const CommandRunner& runner) {
  words.insert(words.begin(), "tarvix");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_program(build_cli_command(), words, runner);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Braced initializers are evaluated left to right. Both captures must be taken back before the
  // next call, since googletest allows one capture per stream at a time.
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

Result<void> succeed(Cli) { return {}; }

TEST(Program, ACommandErrorIsItsMessageOnStandardErrorInEitherFormat) {
  // The runner fails without looking at its Cli. The prefix before the message and the final
  // newline are therefore added by the program, and jsonl must not turn the error into a record.
  const auto failing = [](Cli) -> Result<void> {
    return std::unexpected(CoreError::invalid_configuration("--export-json requires a .json output path"));
  };
  for (const char* format : {"human", "jsonl"}) {
    const Outcome outcome = run({"--output-format", format, "qc", "missing.tarvix", "out.json"}, failing);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "invalid configuration: --export-json requires a .json output path\n") << format;
  }
}

// Memory running out halfway through a write, on a worker or on the calling thread: the command fails
// like any other, and the file it had begun is gone.
TEST(Program, RunningOutOfMemoryIsACommandErrorThatLeavesNoOutput) {
  const struct {
    const char* where;
    std::function<void()> exhaust;
  } cases[] = {
      {"worker",
       [] {
         auto pool = platform::WorkerPool::create(4);
         ASSERT_TRUE(pool.has_value());
         pool->for_each_index(64, [](std::size_t i) {
           // The exception starts inside the pool's work, so it has to be carried to the caller of
           // for_each_index before run_program can report it.
           if (i == 40) throw std::bad_alloc();
         });
       }},
      {"oversized container",
       [] {
         std::vector<double> values;
         // A request above max_size throws std::length_error, not std::bad_alloc, so both
         // exception types must end in the same message.
         values.reserve(values.max_size() + 1);
       }},
  };
  for (const auto& c : cases) {
    tarvix::testing::ScratchDir dir;
    const std::string target = (dir.path() / "out.json").string();
    const auto exhausting = [&](Cli) -> Result<void> {
      auto file = TARVIX_TRY(platform::AtomicFile::create(platform::Location::outside(target)));
      const std::string begun = "{\"pairs\":[";
      EXPECT_FALSE(file.write(std::span(reinterpret_cast<const std::uint8_t*>(begun.data()), begun.size())));
      // The exception leaves the lambda here, so commit is not reached and unwinding destroys
      // file; the partial output has to be gone after that.
      c.exhaust();
      return file.commit();
    };
    const Outcome outcome = run({"profile", "in.json", target}, exhausting);
    EXPECT_EQ(outcome.code, 1) << c.where;
    EXPECT_EQ(outcome.out, "") << c.where;
    EXPECT_EQ(outcome.err, "invalid configuration: not enough memory to finish the command\n") << c.where;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.where;
  }
}

TEST(Program, ExitCodesAndStreamsFollowTheOutcome) {
  std::optional<Cli> received;
  const auto recording = [&](Cli cli) -> Result<void> {
    received = std::move(cli);
    return {};
  };
  const Outcome ran = run({"score", "n.tarvix", "s.csv", "--force"}, recording);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out + ran.err, "");
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->force);
  EXPECT_EQ(std::get<Score>(received->command).output, Path("s.csv"));

  const std::string root_help = platform::render_help(build_cli_command());
  // Help that was asked for goes to standard output with code 0; the same text goes to standard
  // error with code 2 when no words are given. An option alone, such as --force, yields a usage
  // error in place of the help.
  const struct {
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", root_help},
      {{"--help"}, 0, root_help, ""},
      {{"help"}, 0, root_help, ""},
      {{"--version"}, 0, "tarvix 0.1.0\n", ""},
      {{"--force"}, 2, "",
       "error: 'tarvix' requires a subcommand but one was not provided\n  [subcommands: big, inspect, import, "
       "normalize, qc, curate, score, small, interaction, profile, pipeline, help]\n\nUsage: tarvix [OPTIONS] "
       "<COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"big"}, 2, "", platform::render_help(build_cli_command(), std::vector<std::string>{"big"})},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(c.words, succeed);
    EXPECT_EQ(outcome.code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(outcome.out, c.out) << ::testing::PrintToString(c.words);
    EXPECT_EQ(outcome.err, c.err) << ::testing::PrintToString(c.words);
  }
}

TEST(Program, OffersExactlyTheCommandsThatHaveABody) {
  const platform::Command offered = build_offered_cli_command();
  const platform::Command full = build_cli_command();
  // A size mismatch stops the test, because the loop indexes both lists by the same position and
  // so checks order as well as names.
  ASSERT_EQ(offered.subcommands.size(), command_bodies().size());
  for (std::size_t i = 0; i < command_bodies().size(); ++i) {
    EXPECT_EQ(offered.subcommands[i].name, command_bodies()[i].name);
    EXPECT_NE(full.find_subcommand(command_bodies()[i].name), nullptr);
  }
  EXPECT_EQ(offered.subcommands.front().name, "big");
}

// A command whose access disagrees with the definition: a program fault, not a usage error.
[[noreturn]] void run_with_mistyped_access() {
  install_fault_exit_code();
  const auto mistyped = [](Cli) -> Result<void> {
    platform::ArgMatches matches;
    matches.add_value("threads", std::uint64_t{4});
    (void)take_path_argument(matches, "threads");
    return {};
  };
  const std::vector<std::string> words{"tarvix", "qc", "i", "o"};
  // If the fault were turned into an ordinary error, the child would exit with that error's code
  // and the expected 101 would not appear.
  std::exit(run_program(build_cli_command(), words, mistyped));
}

TEST(ProgramDeathTest, AProgramFaultEndsWithExitCode101) {
  EXPECT_EXIT(
      {
        install_fault_exit_code();
        fault("broken invariant");
      },
      ::testing::ExitedWithCode(101), "broken invariant");
  EXPECT_EXIT(run_with_mistyped_access(), ::testing::ExitedWithCode(101),
              "Mismatch between definition and access of `threads`");
}

}  // namespace
}  // namespace program_test
}  // namespace tarvix::cli
