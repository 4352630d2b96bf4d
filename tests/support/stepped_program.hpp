// Runs the built program with its standard output on a packet pipe that holds a single write: the
// program waits in each write until the test has read the one before it. The program flushes each
// operation event as one write, so when the test has read an event the program has written at most
// one more and is held in the write after it. A test can thus act at a chosen point of a run (kill
// the program, write a request into its project, start a second program) with no race against it.
// Standard error goes to a file. Every wait has a generous deadline and fails the test when it passes.
// Thread-safety: one instance per test thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tarvix_binary.hpp"

extern char** environ;

namespace tarvix::testing {

class SteppedProgram {
 public:
  // Starts the program with `words`; its standard error goes to `err_path`.
  SteppedProgram(std::vector<std::string> words, std::filesystem::path err_path) : err_path_(std::move(err_path)) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_DIRECT | O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot make a packet pipe";
      return;
    }
    // One page: a single packet fills the pipe.
    EXPECT_GT(::fcntl(ends[0], F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE))), 0);
    read_end_ = ends[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    words.insert(words.begin(), tarvix_program());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, tarvix_program(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) pid_ = 0;
  }
  ~SteppedProgram() {
    if (pid_ > 0) kill_now();
    if (read_end_ >= 0) ::close(read_end_);
  }
  SteppedProgram(const SteppedProgram&) = delete;
  SteppedProgram& operator=(const SteppedProgram&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed; none once the output has ended (a last
  // piece without a line feed is kept for finish()).
  std::optional<std::string> next_line() {
    while (pending_.find('\n') == std::string::npos) {
      if (!read_packet()) return std::nullopt;
    }
    const std::size_t end = pending_.find('\n');
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }

  // Reads lines until one satisfies `wanted` and returns it; none when the output ended first.
  std::optional<std::string> line_where(const std::function<bool(std::string_view)>& wanted) {
    while (auto line = next_line()) {
      read_lines_.push_back(*line);
      if (wanted(*line)) return line;
    }
    return std::nullopt;
  }

  // Every line read so far through line_where.
  const std::vector<std::string>& read_lines() const { return read_lines_; }

  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // Reads the rest of standard output, waits for the exit and gives its code (-1 for a signal), the
  // output not read line by line, and standard error.
  Finished finish() {
    while (read_packet()) {
    }
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = 0;
    Finished run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::move(pending_), read_whole_file(err_path_)};
    pending_.clear();
    return run;
  }

 private:
  static constexpr int kDeadlineMillis = 120000;

  // Appends one packet to the pending output; false at the end of the output or past the deadline.
  bool read_packet() {
    if (read_end_ < 0) return false;
    pollfd ready{read_end_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kDeadlineMillis);
    if (polled <= 0) {
      ADD_FAILURE() << "the program wrote nothing within the deadline; standard error: " << read_whole_file(err_path_);
      if (pid_ > 0) kill_now();
      return false;
    }
    // A packet read into a smaller buffer loses its rest: a page and more holds any packet.
    char buffer[65536];
    const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  std::filesystem::path err_path_;
  int read_end_ = -1;
  pid_t pid_ = 0;
  std::string pending_;
  std::vector<std::string> read_lines_;
};

}  // namespace tarvix::testing
