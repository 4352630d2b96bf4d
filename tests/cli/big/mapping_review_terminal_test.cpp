// The folder review of `big import-gene-maps` at a real terminal: the program runs on a
// pseudo-terminal, the test waits for the "[y/N]" prompt and types the answer, and between the
// review and the answer another process may commit to the project.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/project/runtime/project_tree.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

extern char** environ;

namespace mapping_review_terminal_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::picture_project;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

// The program with a pseudo-terminal as its standard input, output and error. What it shows is
// collected with the terminal's carriage returns removed.
class TerminalProgram {
 public:
  explicit TerminalProgram(std::vector<std::string> words) {
    words.insert(words.begin(), tarvix::testing::tarvix_program());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(tarvix::testing::tarvix_program(), argv.data(), environ);
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << "forkpty failed";
  }
  ~TerminalProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) ::close(terminal_);
  }
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  // Reads until the screen holds `text`; false when the program's output ended first.
  bool wait_for(std::string_view text) {
    while (screen_.find(text) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }

  void type(std::string_view keys) { ASSERT_EQ(::write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  const std::string& screen() const { return screen_; }

  // Reads everything left and waits for the exit; the screen is the whole output.
  Finished finish() {
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : -1, screen_, ""};
  }

 private:
  // False at the end of the output (the terminal reports an error once the program has gone).
  bool read_some() {
    pollfd ready{terminal_, POLLIN, 0};
    if (::poll(&ready, 1, 120000) <= 0) {
      ADD_FAILURE() << "the program showed nothing within the deadline; screen so far:\n" << screen_;
      return false;
    }
    char buffer[4096];
    const ssize_t got = ::read(terminal_, buffer, sizeof buffer);
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != '\r') screen_ += buffer[i];
    }
    return true;
  }

  int terminal_ = -1;
  pid_t pid_ = 0;
  std::string screen_;
};

constexpr std::string_view kPrompt = "Import these 1 mappings? [y/N] ";

class FolderReviewAtATerminal : public ::testing::Test {
 protected:
  // A project made by the program whose plate list names the source plate SP01, and a folder with
  // SP01's table.
  fs::path new_project(const std::string& name) {
    const Finished init = run_tarvix({"big", "init", (dir.path() / name).string(), "--phenotype", "size"});
    EXPECT_EQ(init.code, 0) << init.err;
    const fs::path plate = dir.write(name + "-plates/control__SP01__B1__R1.tsv", "row\tcolumn\tsize\n1\t1\t5\n");
    dir.write(name + "/inputs/plates.json", R"([{"path":")" + plate.string() +
                                                R"(","condition":"control","detail":null,"source_plate":"SP01","batch":"B1","replicate":"R1"}])");
    return fs::canonical(dir.path() / name);
  }

  std::vector<std::string> review_words(const fs::path& root) const {
    return {"big", "import-gene-maps", root.string(), "--input-directory", maps.string()};
  }

  std::string revision_of(const fs::path& root) const {
    const Finished status = run_tarvix({"big", "status", root.string()});
    EXPECT_EQ(status.code, 0) << status.err;
    const std::size_t at = status.out.find("revision: ");
    if (at == std::string::npos) return "";
    return status.out.substr(at + 10, 64);
  }

  void SetUp() override {
    maps = dir.path() / "maps";
    dir.write("maps/SP01.csv", "row,column,strain\n1,1,PA0001\n1,2,control\n");
  }

  ScratchDir dir;
  fs::path maps;
};

TEST_F(FolderReviewAtATerminal, OnlyYOrYesImportsAndAnythingElseOrTheEndOfInputDeclines) {
  const struct {
    const char* typed;
    bool imports;
  } answers[] = {
      {"y\n", true},
      {" Yes \n", true},
      {"n\n", false},
      {"\x04", false},  // the terminal's end-of-file key on an empty line
  };
  int made = 0;
  for (const auto& answer : answers) {
    SCOPED_TRACE(::testing::PrintToString(std::string(answer.typed)));
    const fs::path root = new_project("p" + std::to_string(made++));
    const auto before = picture_project(root);
    TerminalProgram program(review_words(root));
    ASSERT_TRUE(program.wait_for(kPrompt)) << program.screen();
    // Held at the prompt: nothing follows it until the answer, and no line feed ends it.
    EXPECT_TRUE(program.screen().ends_with(std::string("Detected mappings:\n  ") + (maps / "SP01.csv").string() +
                                           " -> plate SP01\n" + std::string(kPrompt)))
        << program.screen();
    program.type(answer.typed);
    const Finished run = program.finish();
    EXPECT_EQ(run.code, 0) << run.out;
    if (answer.imports) {
      EXPECT_EQ(run.out.find("Cancelled"), std::string::npos) << run.out;
      EXPECT_EQ(tarvix::testing::read_whole_file(root / "inputs/gene-map.json"),
                R"([{"source_plate":"SP01","row":1,"column":1,"gene":"PA0001","kind":"gene"},)"
                R"({"source_plate":"SP01","row":1,"column":2,"gene":null,"kind":"control"}])");
    } else {
      EXPECT_TRUE(run.out.ends_with("Cancelled; mappings were not changed.\n")) << run.out;
      EXPECT_EQ(picture_project(root), before);
    }
  }
}

TEST_F(FolderReviewAtATerminal, ACommitByAnotherProcessWhileThePromptWaitsRefusesTheImport) {
  const fs::path root = new_project("p");
  const std::string reviewed = revision_of(root);
  TerminalProgram program(review_words(root));
  ASSERT_TRUE(program.wait_for(kPrompt)) << program.screen();

  const fs::path clusters = dir.write("clusters.csv", "gene,cluster\nPA0001,c1\n");
  const Finished other = run_tarvix({"big", "import-clusters", root.string(), clusters.string()});
  ASSERT_EQ(other.code, 0) << other.err;
  const std::string current = revision_of(root);
  ASSERT_NE(current, reviewed);
  const auto committed = picture_project(root);

  program.type("y\n");
  const Finished run = program.finish();
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.out.ends_with("invalid configuration: draft is based on project revision " + reviewed +
                                "; current revision is " + current + "; review it before applying\n"))
      << run.out;
  EXPECT_EQ(picture_project(root), committed);
}

}  // namespace
}  // namespace mapping_review_terminal_test
