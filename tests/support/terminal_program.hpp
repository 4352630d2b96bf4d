// Runs the built program with a pseudo-terminal as its standard input, so that a test can wait for a
// prompt, change things meanwhile, and then type the answer. Standard output and standard error go to
// files. Waits have no deadline: a program that ends first ends the wait with false.
// Thread-safety: one TerminalProgram per test thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tarvix_binary.hpp"

namespace tarvix::testing {

class TerminalProgram {
 public:
  // Starts the program with `words` (without the program name); its output goes into `folder`.
  TerminalProgram(std::vector<std::string> words, const std::filesystem::path& folder)
      : out_path_(folder / "terminal.out"), err_path_(folder / "terminal.err") {
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0 || ptsname(terminal_) == nullptr) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    // Everything the child needs is made before the fork: between fork and exec only calls that are
    // safe in the child of a threaded process.
    const std::string device = ptsname(terminal_);
    const std::string out = out_path_.string(), err = err_path_.string();
    words.insert(words.begin(), tarvix_program());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    setsid();
    const int input = open(device.c_str(), O_RDWR);
    const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (input < 0 || output < 0 || errors < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(errors, 2) < 0)
      _exit(127);
    execve(tarvix_program(), argv.data(), environ);
    _exit(127);
  }
  ~TerminalProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) close(terminal_);
  }
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  // Waits until standard output ends with `text`; false when the program ended first.
  bool wait_for_output(std::string_view text) {
    while (!read_whole_file(out_path_).ends_with(text)) {
      if (pid_ <= 0 || waitpid(pid_, &exit_status_, WNOHANG) == pid_) {
        pid_ = 0;
        ADD_FAILURE() << "the program ended before printing " << text << ": " << read_whole_file(err_path_);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Types `line` and a line end.
  void type_line(const std::string& line) {
    const std::string typed = line + "\n";
    EXPECT_EQ(write(terminal_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  }

  // Waits for the program's exit.
  Finished finish() {
    if (pid_ > 0) {
      waitpid(pid_, &exit_status_, 0);
      pid_ = 0;
    }
    return {WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1, read_whole_file(out_path_),
            read_whole_file(err_path_)};
  }

 private:
  std::filesystem::path out_path_, err_path_;
  int terminal_ = -1;
  pid_t pid_ = 0;
  int exit_status_ = 0;
};

}  // namespace tarvix::testing
