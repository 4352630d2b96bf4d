// Runs the program's own command line (the offered command tree and its runner, as `main` does) in a
// forked child of the test process, after `arm` set the in-process pause seams there, so that a test
// can stop or kill a real command at a chosen call; and starts the built program beside it. The
// children's standard output and error go to files.
// Fork only while the test process has a single thread: use it in death-test suites, which run first.
// Thread-safety: one instance per test thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/program.hpp"
#include "cli/run_command.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::testing {

// How a child ended: its exit code, or the signal that ended it (0 when it exited), and what it wrote.
struct ForkedEnd {
  int code = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

// A child process with both streams in files, killed when the test lets go of it first.
class ChildProcess {
 public:
  explicit ChildProcess(const std::filesystem::path& folder, std::string_view name)
      : out_path_(folder / (std::string(name) + ".out")), err_path_(folder / (std::string(name) + ".err")) {}
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether the child has ended, without collecting it.
  bool ended() const {
    siginfo_t info{};
    return pid_ <= 0 || (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == pid_);
  }

  ForkedEnd wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = 0;
    ForkedEnd end;
    if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    end.out = read_whole_file(out_path_);
    end.err = read_whole_file(err_path_);
    return end;
  }

 protected:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = 0;
};

class ForkedCommand : public ChildProcess {
 public:
  ForkedCommand(std::vector<std::string> words, const std::function<void()>& arm, const std::filesystem::path& folder)
      : ChildProcess(folder, "forked") {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ != 0) {
      EXPECT_GT(pid_, 0);
      return;
    }
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) std::_Exit(127);
    if (arm) arm();
    words.insert(words.begin(), "tarvix");
    const int code = cli::run_program(cli::build_offered_cli_command(), words, cli::run_command);
    std::fflush(nullptr);
    std::_Exit(code);
  }
};

// The built program started without waiting for it.
class SpawnedProgram : public ChildProcess {
 public:
  SpawnedProgram(std::vector<std::string> words, const std::filesystem::path& folder)
      : ChildProcess(folder, "spawned") {
    pid_ = spawn_tarvix(std::move(words), out_path_, err_path_);
  }
};

// Waits, sleeping briefly, until `done` holds; false after a minute.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tarvix::testing
