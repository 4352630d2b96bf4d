// Starts the scripted runtime driver as a child process, waits for the marker files it creates, and
// kills it with SIGKILL or waits for its exit. Markers are waited for without a deadline: a driver
// that dies first ends the wait with a test failure.
// Thread-safety: one DriverProcess per test thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


extern char** environ;

namespace tarvix::testing {

class DriverProcess {
 public:
  // Runs the driver on `root` with `steps`; its standard error goes to `err_path`.
  DriverProcess(const std::filesystem::path& root, std::vector<std::string> steps, std::filesystem::path err_path)
      : err_path_(std::move(err_path)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{TARVIX_RUNTIME_DRIVER, root.string()};
    words.insert(words.end(), steps.begin(), steps.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, TARVIX_RUNTIME_DRIVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
  }
  ~DriverProcess() {
    if (pid_ > 0) kill_now();
  }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // Waits until `marker` exists; false when the driver ended first.
  bool wait_for(const std::filesystem::path& marker) {
    while (!std::filesystem::exists(marker)) {
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        exit_status_ = status;
        ADD_FAILURE() << "the driver ended (" << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                                    : "exit " + std::to_string(WEXITSTATUS(status)))
                      << ") before " << marker << ": " << error_text();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void kill_now() {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &exit_status_, 0);
    pid_ = 0;
  }

  // Waits for the driver's own exit and gives its exit code (-1 for a signal).
  int wait_exit() {
    if (pid_ > 0) {
      waitpid(pid_, &exit_status_, 0);
      pid_ = 0;
    }
    return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
  }

  std::string error_text() const {
    std::ifstream in(err_path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path err_path_;
  pid_t pid_ = 0;
  int exit_status_ = 0;
};

}  // namespace tarvix::testing
