// Copies of the sample screen for tests that run the built program on projects whose plate files are
// copied, moved or measured again: a whole copy as a user makes one, a project prepared from a screen
// copied inside it, the plate files changed in place, and the project check's verdict.
// Thread-safety: one test thread.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sample_screen.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big::screen_copies {

inline const std::filesystem::path kExamples = tarvix::testing::sample_screen_folder();
inline constexpr const char* kNormalizedTable = "artifacts/original-normalization.tarvixt";

inline tarvix::testing::Finished big(std::vector<std::string> words) {
  words.insert(words.begin(), "big");
  return tarvix::testing::run_tarvix(std::move(words));
}

inline void expect_ran(std::vector<std::string> words) {
  const tarvix::testing::Finished run = tarvix::testing::run_tarvix(words);
  EXPECT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
}

// `cp -a`, as a user copies a project: everything, with its modification times.
inline void copy_whole(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string source = from.string();
  std::string target = to.string();
  char program[] = "cp";
  char archive[] = "-a";
  char* argv[] = {program, archive, source.data(), target.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawnp(&child, "cp", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << source << " -> " << target;
}

// A project with the sample screen (plate files, manifest, gene maps) copied into "raw" inside it, and
// prepared from the manifest there.
inline std::filesystem::path prepared_with_screen_inside(const std::filesystem::path& at) {
  expect_ran({"big", "init", at.string(), "--phenotype", "size"});
  copy_whole(kExamples, at / "raw");
  expect_ran({"big", "prepare", at.string(), "--manifest", (at / "raw/manifest.csv").string()});
  return std::filesystem::canonical(at);
}

// Adds 500 to every measured size of the plate files in `plates` (a missing "NA" stays), in place, as
// measuring the screen again would.
inline void remeasure_plates(const std::filesystem::path& plates) {
  for (const auto& entry : std::filesystem::directory_iterator(plates)) {
    std::istringstream lines(tarvix::testing::read_whole_file(entry.path()));
    std::string changed;
    std::string line;
    std::getline(lines, line);
    changed += line + "\n";  // row, column, size, circularity
    while (std::getline(lines, line)) {
      std::vector<std::string> cells;
      std::istringstream fields(line);
      for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
      ASSERT_EQ(cells.size(), 4u) << line;
      if (cells[2] != "NA") cells[2] = std::to_string(std::stoi(cells[2]) + 500);
      changed += cells[0] + "\t" + cells[1] + "\t" + cells[2] + "\t" + cells[3] + "\n";
    }
    std::ofstream(entry.path(), std::ios::trunc) << changed;
  }
}

// A way a lab user's plate file of the sample screen cannot be read: its name, and the spoiling of the
// file's bytes.
struct PlateFault {
  std::string name;
  std::function<std::string(const std::string&)> spoil;
};

// Every such way, each a row of the tables that walk back from it.
inline std::vector<PlateFault> unreadable_plate_faults() {
  const std::string header = "row\tcolumn\tsize\tcircularity\n";
  const auto appended = [](std::string line) { return [=](const std::string& text) { return text + line; }; };
  const auto replaced = [](std::string from, std::string to) {
    return [=](std::string text) {
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
      return text;
    };
  };
  std::string small = header;
  for (int row = 1; row <= 8; ++row)
    for (int column = 1; column <= 12; ++column) small += std::to_string(row) + "\t" + std::to_string(column) + "\t1000\t0.9\n";
  return {
      {"another size", [=](const std::string&) { return small; }},
      {"an invalid value", replaced("\n1\t1\t2242\t", "\n1\t1\t2242 kg\t")},
      {"a duplicate position line", appended("1\t3\t1000\t0.9\n")},
      {"a row past the plate", appended("17\t1\t1000\t0.9\n")},
      {"a column past the plate", appended("1\t25\t1000\t0.9\n")},
      {"a row 0", appended("0\t1\t1000\t0.9\n")},
      {"a column 0", appended("1\t0\t1000\t0.9\n")},
      {"a header only", [=](const std::string&) { return header; }},
      {"an empty file", [](const std::string&) { return std::string(); }},
      {"a header typo", replaced("row\tcolumn", "rwo\tcolumn")},
      {"saved by a spreadsheet program", replaced("\t", ",")},
      {"no phenotype column", replaced("\tsize\t", "\tarea\t")},
  };
}

// "passed", or the standard error of a failed check.
inline std::string check(const std::filesystem::path& project, bool deep) {
  std::vector<std::string> words{"check", project.string()};
  if (deep) words.push_back("--deep");
  const tarvix::testing::Finished run = big(words);
  if (run.code == 0 && run.out == "project check passed: " + project.string() + "\n") return "passed";
  return run.err;
}

}  // namespace tarvix::cli::big::screen_copies
