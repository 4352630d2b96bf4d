// Runs the built program as a child process and captures its exit code and both standard streams.
// Thread-safety: one call at a time per test; each call uses its own capture folder.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>


extern char** environ;

namespace tarvix::testing {

// The program the tests run: the one built beside them, or the one TARVIX_TEST_PROGRAM names (an
// earlier build, to see a test fail on the fault it names).
inline const char* tarvix_program() {
  static const char* const program = [] {
    const char* other = std::getenv("TARVIX_TEST_PROGRAM");
    return other != nullptr && *other != '\0' ? other : TARVIX_BINARY;
  }();
  return program;
}

struct Finished {
  int code;
  std::string out;
  std::string err;
};

struct RunOptions {
  // The program's first argument, the name its usage lines show.
  std::string started_as = tarvix_program();
  // Replaces the captured standard output when given.
  std::string stdout_target{};
  // Replaces the captured standard error when given.
  std::string stderr_target{};
  // Limits the program's address space to this many bytes, as `ulimit -v` does; 0 leaves it as ours.
  std::uint64_t address_space_limit = 0;
  // A program (found on PATH) and its arguments that run the program, `strace` say; empty runs it
  // directly. Not combined with an address space limit.
  std::vector<std::string> run_under{};
  // The folder the program starts in; empty keeps ours. Paths the test gives relative are taken from it.
  std::filesystem::path working_folder{};
};

// Runs the program under strace, which answers its system calls as `injection` says (strace's
// "inject=" expression, for example "openat2:error=ENOSYS"). The leak check cannot run under a
// tracer, so it is left out there.
inline RunOptions under_strace_injecting(const std::string& injection) {
  return RunOptions{.run_under = {"strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                  "-e", "trace=" + injection.substr(0, injection.find(':')), "-e",
                                  "inject=" + injection}};
}

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the program with its address space limited. Between fork and exec only calls that are safe
// in the child of a threaded process.
inline pid_t spawn_within_address_space(const std::vector<char*>& argv, const std::string& stdout_path,
                                        const std::string& err_path, std::uint64_t limit,
                                        const std::filesystem::path& working_folder) {
  const pid_t child = fork();
  if (child != 0) return child;
  const rlimit address_space{limit, limit};
  const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || setrlimit(RLIMIT_AS, &address_space) != 0)
    _exit(127);
  if (!working_folder.empty() && chdir(working_folder.c_str()) != 0) _exit(127);
  execve(tarvix_program(), argv.data(), environ);
  _exit(127);
}

// Starts the program with `words` without waiting for it, its standard output and error going to the
// two files; gives its process id (0 when it could not be started).
inline pid_t spawn_tarvix(std::vector<std::string> words, const std::filesystem::path& out_path,
                          const std::filesystem::path& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  words.insert(words.begin(), tarvix_program());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  EXPECT_EQ(posix_spawn(&child, tarvix_program(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

inline Finished run_tarvix(std::vector<std::string> words, const RunOptions& options = {}) {
  static std::atomic<int> counter{0};
  const auto folder = std::filesystem::temp_directory_path() /
                      ("tarvix-binary-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(folder);
  const std::string out_path = folder / "out", err_path = folder / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string stdout_path = options.stdout_target.empty() ? out_path : options.stdout_target;
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string stderr_path = options.stderr_target.empty() ? err_path : options.stderr_target;
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.working_folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
  words.insert(words.begin(), options.run_under.empty() ? options.started_as : tarvix_program());
  words.insert(words.begin(), options.run_under.begin(), options.run_under.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (!options.run_under.empty()) {
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    EXPECT_EQ(spawned, 0);
  } else if (options.address_space_limit == 0) {
    const int spawned = posix_spawn(&child, tarvix_program(), &actions, nullptr, argv.data(), environ);
    EXPECT_EQ(spawned, 0);
  } else {
    child = spawn_within_address_space(argv, stdout_path, err_path, options.address_space_limit,
                                       options.working_folder);
    EXPECT_GT(child, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(child, &status, 0);
  Finished run{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
               options.stdout_target.empty() ? read_whole_file(out_path) : "",
               options.stderr_target.empty() ? read_whole_file(err_path) : ""};
  std::filesystem::remove_all(folder);
  return run;
}

// A command error: exit code 1, the message and a newline on standard error, nothing on standard output.
inline void expect_command_failure(const Finished& run, const std::string& message) {
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, message + "\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace tarvix::testing
