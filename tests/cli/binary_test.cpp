// Runs the built program itself, to see its exit codes and what lands on which stream.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/tarvix_binary.hpp"

namespace binary_test {
namespace {

using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;

TEST(Binary, HelpAndVersionGoToStandardOutputWithExitZero) {
  const Finished help = run_tarvix({"--help"});
  EXPECT_EQ(help.code, 0);
  // Only the opening is compared, so a new subcommand in the list further down does not break this
  // test.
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
  // On Linux each write to /dev/full fails with ENOSPC, which gives a sure way to make the output
  // fail; a system without the device skips the test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const Finished full = run_tarvix({"--help"}, {.stdout_target = "/dev/full"});
  // Exit code 1 keeps a failed write apart from a usage error, which ends with 2.
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "error: standard output cannot be written\n");
}

TEST(Binary, AnEmptyLinePrintsHelpOnStandardErrorWithExitTwo) {
  const Finished empty = run_tarvix({});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.out, "");
  // The expected text comes from a second run with --help, so the two can differ in stream and
  // exit code but never in wording.
  EXPECT_EQ(empty.err, run_tarvix({"--help"}).out);
}

TEST(Binary, UsageErrorsGoToStandardErrorWithExitTwo) {
  // Each first line holds its own newline, so it must match to its end and not just as a prefix.
  // 'Human' with a capital is refused, since values are case-sensitive.
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"--force"}, "error: 'tarvix' requires a subcommand but one was not provided\n"},
      {{"--output-format", "Human", "--force"}, "error: invalid value 'Human' for '--output-format <OUTPUT_FORMAT>'\n"},
      {{"--frce"}, "error: unexpected argument '--frce' found\n"},
      {{"big", "stauts"}, "error: unrecognized subcommand 'stauts'\n"},
  };
  for (const auto& c : cases) {
    const Finished run = run_tarvix(c.words);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(c.words);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.first_line)) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nFor more information, try '--help'.\n")) << run.err;
  }
  // The loop leaves the middle of the message open, so the tip gets a run of its own.
  EXPECT_NE(run_tarvix({"--frce"}).err.find("tip: a similar argument exists: '--force'"), std::string::npos);
}

TEST(Binary, UsageNamesTheProgramByTheFileItWasStartedAs) {
  // Only the last part of the path may show: /opt/tools/tarvix-nightly gives tarvix-nightly.
  const Finished run = run_tarvix({"--force"}, {.started_as = "/opt/tools/tarvix-nightly"});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("\nUsage: tarvix-nightly [OPTIONS] <COMMAND>\n"), std::string::npos) << run.err;
}

// The signals the process catches, from its status in /proc; nullopt once it has ended.
std::optional<std::uint64_t> caught_signals(pid_t process) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The mask is hexadecimal, with bit n-1 standing for signal n. The label takes seven
    // characters, and stoull skips the tab after it.
    if (line.starts_with("SigCgt:")) return std::stoull(line.substr(7), nullptr, 16);
    // An ended child keeps its /proc entry until it is waited for, so a missing file alone would
    // not show its end. State comes before SigCgt in the file, so this is seen first.
    if (line.starts_with("State:") && line.find("zombie") != std::string::npos) return std::nullopt;
  }
  return std::nullopt;
}

// The program catches the termination signals from its start (to remove the temporary files of its
// writes in progress) and still ends by the signal, so a shell reports 128 + its number. Its standard
// error is a full pipe here, so it cannot end before the signal comes.
TEST(Binary, ATerminationSignalIsCaughtAndStillEndsTheProgram) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    int pipe_ends[2];
    // O_CLOEXEC keeps the read end out of the child, and O_NONBLOCK lets the loop below stop with
    // an error once the pipe is full.
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
    while (::write(pipe_ends[1], "x", 1) == 1) {
    }
    // The status flags belong to the open file description, so the child's duplicate on descriptor
    // 2 blocks as well.
    ASSERT_EQ(::fcntl(pipe_ends[1], F_SETFL, 0), 0);  // the program's write now blocks

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, as SIGHUP does under nohup. Resetting all three
    // makes the result independent of how the tests were started.
    for (const int each : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, each);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char program[] = TARVIX_BINARY;
    char* argv[] = {program, nullptr};  // no command: help on standard error
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, TARVIX_BINARY, &actions, &attributes, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    // With SIGHUP 1, SIGINT 2 and SIGTERM 15 this sets bits 0, 1 and 14, which is 0x4003.
    const std::uint64_t wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
    bool caught = false;
    // Polls for about 30 seconds at most (3000 rounds of 10 ms). A signal sent before the handlers
    // are in place would end the child by default and prove nothing.
    for (int round = 0; round < 3000 && !caught; ++round) {
      const auto signals = caught_signals(child);
      if (!signals) break;
      caught = (*signals & wanted) == wanted;
      if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not an ASSERT, so that the kill and the wait below still run and no blocked child is left
    // behind.
    EXPECT_TRUE(caught) << strsignal(signal_number);
    ::kill(child, signal_number);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A handler that called exit(128 + n) would look the same in a shell but fails here, because
    // the status must say the signal itself ended the process.
    EXPECT_TRUE(WIFSIGNALED(status)) << strsignal(signal_number);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal_number);
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
  }
}

}  // namespace
}  // namespace binary_test
