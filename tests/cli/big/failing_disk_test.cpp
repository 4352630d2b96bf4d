// Every mutating `big` command run as the real program with one write or flush to disk failing
// (ENOSPC, EIO), injected by strace: the command ends with exit code 1 and the disk's message, never
// a crash, and leaves the project's files and an export's destination as they were. A failure that
// comes once a transaction committed cannot take the commit back: the project must then still open.
// Which calls touch the disk is learnt from a run of the same command on a copy of the project.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/project/runtime/project_tree.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace failing_disk_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::picture_project;
using tarvix::testing::RunOptions;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

const fs::path kExamples = tarvix::testing::sample_screen_folder();

// The project states the commands start from, each made by running the commands before it.
enum class State { initialized, prepared, normalized, approved, mapped, clustered, compared, exported };

// A call of the program's main thread on a file or folder that matters: its system call and its
// number among the main thread's calls of that system call, as strace counts them for "when=".
struct DiskCall {
  std::string syscall;
  std::size_t nth = 0;
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The path strace shows (-y) for the first descriptor a traced line names.
std::string descriptor_path(std::string_view line) {
  const std::size_t open = line.find('<');
  const std::size_t close = line.find('>', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "";
  return std::string(line.substr(open + 1, close - open - 1));
}

bool lies_in(const std::string& path, const std::vector<fs::path>& places) {
  for (const fs::path& place : places)
    if (path == place.native() || path.starts_with(place.native() + "/")) return true;
  return false;
}

// The system call a traced line starts, or none (a resumed call, an exit, another kind of line).
std::optional<std::string> started_call(std::string_view line, std::string_view thread) {
  if (!line.starts_with(thread) || line.size() <= thread.size() || line[thread.size()] != ' ') return std::nullopt;
  line.remove_prefix(thread.size());
  while (line.starts_with(' ')) line.remove_prefix(1);
  const std::size_t open = line.find('(');
  if (open == std::string_view::npos || line.starts_with('<')) return std::nullopt;
  return std::string(line.substr(0, open));
}

// The main thread's writes and flushes on files below `places`, from a trace of a whole run.
std::vector<DiskCall> disk_calls(const fs::path& trace, const std::vector<fs::path>& places) {
  const std::vector<std::string> lines = lines_of(trace);
  if (lines.empty()) return {};
  const std::string thread = lines.front().substr(0, lines.front().find(' '));
  std::map<std::string, std::size_t> counted;
  std::vector<DiskCall> calls;
  for (const std::string& line : lines) {
    const auto call = started_call(line, thread);
    if (!call) continue;
    const std::size_t nth = ++counted[*call];
    if (lies_in(descriptor_path(line), places)) calls.push_back({*call, nth});
  }
  return calls;
}

// What an injected run's trace says: whether the failed call was on a file that matters, and whether
// a transaction had committed before it.
struct Injected {
  bool on_disk = false;
  bool after_commit = false;
};

Injected what_was_injected(const fs::path& trace, const std::vector<fs::path>& places) {
  Injected injected;
  bool committed = false;
  for (const std::string& line : lines_of(trace)) {
    if (line.find("rename") != std::string::npos && line.find(".committed\"") != std::string::npos) committed = true;
    if (line.find("(INJECTED)") == std::string::npos) continue;
    if (!lies_in(descriptor_path(line), places)) return Injected{};
    injected.on_disk = true;
    injected.after_commit = committed;
  }
  return injected;
}

RunOptions traced(const fs::path& trace, const std::string& injection) {
  RunOptions options{.run_under = {"strace", "-f", "-qq", "-y", "--seccomp-bpf", "-o", trace.string(), "-E",
                                   "ASAN_OPTIONS=detect_leaks=0", "-e",
                                   "trace=write,fsync,fdatasync,rename,renameat,renameat2"}};
  if (!injection.empty()) {
    options.run_under.push_back("-e");
    options.run_under.push_back("inject=" + injection);
  }
  return options;
}

// A few calls of each kind, spread evenly over the command's calls: a run under strace with the
// sanitizers takes seconds, and the commands make hundreds of such calls. The quarters fall in
// different steps of each command (a long run's first quarter lies in its import and normalization).
// TARVIX_DISK_SWEEP=every takes every call instead, each failing with both errors; with
// TARVIX_DISK_SWEEP_SLICE=k/n only every n-th of those from the k-th, so that n processes share a sweep.
std::vector<DiskCall> spread(const std::vector<DiskCall>& calls) {
  constexpr std::size_t kPerKind = 3;
  std::vector<DiskCall> chosen;
  for (const char* kind : {"write", "fsync", "fdatasync"}) {
    std::vector<DiskCall> of_kind;
    for (const DiskCall& call : calls)
      if (call.syscall == kind) of_kind.push_back(call);
    if (of_kind.size() <= kPerKind) {
      chosen.insert(chosen.end(), of_kind.begin(), of_kind.end());
      continue;
    }
    for (std::size_t part = 1; part <= kPerKind; ++part) chosen.push_back(of_kind[part * of_kind.size() / (kPerKind + 1)]);
  }
  return chosen;
}

bool sweeps_every_call() {
  const char* mode = std::getenv("TARVIX_DISK_SWEEP");
  return mode != nullptr && std::string_view(mode) == "every";
}

// The failures to inject: a few calls with ENOSPC and EIO in turn, or every call with each.
std::vector<std::string> injections(const std::vector<DiskCall>& calls) {
  std::vector<std::string> chosen;
  if (!sweeps_every_call()) {
    const std::vector<DiskCall> few = spread(calls);
    for (std::size_t index = 0; index < few.size(); ++index)
      chosen.push_back(few[index].syscall + ":error=" + (index % 2 == 0 ? "ENOSPC" : "EIO") +
                       ":when=" + std::to_string(few[index].nth));
    return chosen;
  }
  std::size_t slice = 0;
  std::size_t slices = 1;
  if (const char* text = std::getenv("TARVIX_DISK_SWEEP_SLICE")) {
    const std::string_view given(text);
    const std::size_t slash = given.find('/');
    slice = std::stoul(std::string(given.substr(0, slash)));
    slices = std::max<std::size_t>(1, std::stoul(std::string(given.substr(slash + 1))));
  }
  for (std::size_t index = slice; index < calls.size(); index += slices)
    for (const char* error : {"ENOSPC", "EIO"})
      chosen.push_back(calls[index].syscall + ":error=" + error + ":when=" + std::to_string(calls[index].nth));
  return chosen;
}

std::vector<std::string> with_project(std::vector<std::string> words, const fs::path& project) {
  for (std::string& word : words)
    if (word == "P") word = project.string();
    else if (word.starts_with("P/")) word = (project / word.substr(2)).string();
  return words;
}

// A copy that keeps modification times, as a project's stamps need.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  ASSERT_EQ(std::system(("cp -a '" + from.string() + "' '" + to.string() + "'").c_str()), 0);
}

class FailingDisk : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { states().clear(); }

  // The folder of `state`, made once per process; the commands read their inputs from examples/.
  static const fs::path& project_in(State state) {
    auto found = states().find(state);
    if (found != states().end()) return found->second;
    const fs::path folder = scratch().path() / ("state-" + std::to_string(static_cast<int>(state)));
    if (state == State::initialized) {
      ensure_ran({"big", "init", folder.string(), "--phenotype", "size"});
    } else {
      const auto step = steps().at(state);
      copy_tree(project_in(step.first), folder);
      ensure_ran(with_project(step.second, folder));
    }
    return states().emplace(state, folder).first->second;
  }

  static std::map<State, fs::path>& states() {
    static std::map<State, fs::path> made;
    return made;
  }

  static ScratchDir& scratch() {
    static ScratchDir dir;
    return dir;
  }

  static fs::path decision_file() { return scratch().write("decisions/d.json", "{\"mean_p_min\": 0.25}\n"); }
  static fs::path outside_export() { return scratch().path() / "out/sub/t.csv"; }

  // Each state and the command that makes it from the one before.
  static const std::map<State, std::pair<State, std::vector<std::string>>>& steps() {
    static const std::map<State, std::pair<State, std::vector<std::string>>> made{
        {State::prepared,
         {State::initialized, {"big", "prepare", "P", "--manifest", (kExamples / "manifest.csv").string()}}},
        {State::normalized, {State::prepared, {"big", "run", "--threads", "1", "P"}}},
        {State::approved, {State::normalized, {"big", "thresholds", "P", "--apply", decision_file().string()}}},
        {State::mapped,
         {State::approved,
          {"big", "import-gene-maps", "P", "--input-directory", (kExamples / "gene-maps").string(), "--yes"}}},
        {State::clustered, {State::mapped, {"big", "import-clusters", "P", (kExamples / "clusters.csv").string()}}},
        {State::compared, {State::clustered, {"big", "run", "--threads", "1", "P"}}},
        {State::exported,
         {State::compared, {"big", "export", "table", "P", "qc/original-plates.tarvixt", outside_export().string()}}},
    };
    return made;
  }

  static void ensure_ran(const std::vector<std::string>& words) {
    const Finished run = run_tarvix(words);
    ASSERT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
  }

  // Runs `words` (P standing for the project) from `state` once for each call chosen, that call
  // failing with ENOSPC or EIO in turn, each time on a fresh copy of the project.
  void sweep(State state, const std::vector<std::string>& words, const std::vector<fs::path>& outside = {}) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    const fs::path before = project_in(state);
    const fs::path project = run_scratch.path() / "P";
    const fs::path trace = run_scratch.path() / "trace";
    std::vector<fs::path> places{project};
    places.insert(places.end(), outside.begin(), outside.end());
    const auto pictures_of_outside = [&] {
      std::vector<std::map<std::string, tarvix::testing::FilePicture>> pictures;
      for (const fs::path& folder : outside) pictures.push_back(picture_project(folder));
      return pictures;
    };

    copy_tree(before, project);
    const auto outside_before = pictures_of_outside();
    const Finished learnt = run_tarvix(with_project(words, project), traced(trace, ""));
    ASSERT_EQ(learnt.code, 0) << learnt.err;
    const std::vector<std::string> chosen = injections(disk_calls(trace, places));
    ASSERT_FALSE(chosen.empty());

    const auto project_before = picture_project(before);
    std::size_t on_disk = 0;
    for (const std::string& injection : chosen) {
      const bool no_space = injection.find("ENOSPC") != std::string::npos;
      SCOPED_TRACE(::testing::PrintToString(words) + " with " + injection);
      copy_tree(before, project);
      for (std::size_t place = 0; place < outside.size(); ++place) restore_outside(outside[place], outside_before[place]);
      const Finished run = run_tarvix(with_project(words, project), traced(trace, injection));
      const Injected injected = what_was_injected(trace, places);
      // Progress from other threads moves the main thread's count a little from run to run: a
      // failure that fell on the terminal or on another thread tells nothing of the disk.
      if (!injected.on_disk) continue;
      ++on_disk;
      EXPECT_EQ(run.code, 1) << run.err;
      const std::string message = no_space ? "No space left on device" : "Input/output error";
      EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
      if (injected.after_commit) {
        const Finished status = run_tarvix({"big", "status", project.string()});
        EXPECT_EQ(status.code, 0) << status.err;
        continue;
      }
      EXPECT_EQ(picture_project(project), project_before);
      EXPECT_EQ(pictures_of_outside(), outside_before);
    }
    EXPECT_GT(on_disk, 0u);
  }

  // Puts back the files an earlier run may have changed outside the project.
  static void restore_outside(const fs::path& folder,
                              const std::map<std::string, tarvix::testing::FilePicture>& picture) {
    if (picture_project(folder) == picture) return;
    fs::remove_all(folder);
    for (const auto& [relative, file] : picture) {
      fs::create_directories((folder / relative).parent_path());
      std::ofstream(folder / relative, std::ios::binary) << file.bytes;
      tarvix::testing::set_modified(folder / relative, file.modified_seconds, file.modified_nanoseconds);
    }
  }

  ScratchDir run_scratch;
};

TEST_F(FailingDisk, Prepare) {
  sweep(State::initialized, {"big", "prepare", "P", "--manifest", (kExamples / "manifest.csv").string()});
}

TEST_F(FailingDisk, RunToNormalize) { sweep(State::prepared, {"big", "run", "--threads", "1", "P"}); }

TEST_F(FailingDisk, ApplyThresholds) {
  sweep(State::normalized, {"big", "thresholds", "P", "--apply", decision_file().string()});
}

TEST_F(FailingDisk, ImportGeneMapsAndClusters) {
  sweep(State::approved,
        {"big", "import-gene-maps", "P", "--input-directory", (kExamples / "gene-maps").string(), "--yes"});
  sweep(State::mapped, {"big", "import-clusters", "P", (kExamples / "clusters.csv").string()});
}

TEST_F(FailingDisk, RunToCompare) { sweep(State::clustered, {"big", "run", "--threads", "1", "P"}); }

TEST_F(FailingDisk, ForcedNormalize) { sweep(State::compared, {"--force", "big", "normalize", "--threads", "1", "P"}); }

TEST_F(FailingDisk, ExportInsideAndOutside) {
  sweep(State::compared, {"big", "export", "table", "P", "qc/original-plates.tarvixt", "P/exports/t.csv"});
  // Replacing the earlier export outside puts it back when the replacement fails.
  const fs::path out = outside_export().parent_path().parent_path();
  sweep(State::exported,
        {"--force", "big", "export", "table", "P", "qc/original-plates.tarvixt", outside_export().string()}, {out});
}

TEST_F(FailingDisk, Repair) { sweep(State::compared, {"big", "repair", "P"}); }

// Once the change is committed, neither the event log's completed event nor a report on standard
// output can take it back: the command fails with the error, says that the change was kept, and the
// change is there.
TEST(FailingAfterTheCommit, ALostRecordOrReportSaysTheChangeWasKept) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  ScratchDir scratch;
  const fs::path project = scratch.path() / "P";
  ASSERT_EQ(run_tarvix({"big", "init", project.string(), "--phenotype", "size"}).code, 0);
  // In JSON lines the change reports on standard output; in human format it prints nothing there.
  const auto change = [&](const char* percent, RunOptions options, const char* format = "human") {
    return run_tarvix({"--output-format", format, "big", "profile", project.string(), "--minimum-z-coverage-percent",
                       percent},
                      options);
  };
  const auto kept = [&](const char* percent) {
    const std::string settings = run_tarvix({"big", "profile", project.string()}).out;
    return settings.find("\"minimum_z_coverage_percent\": " + std::string(percent) + ",") != std::string::npos;
  };
  const std::string note = "the change was kept: it was committed before the failure that follows\n";

  // The writes to the log, learnt from a first change; the last is the completed event's.
  const fs::path trace = scratch.path() / "trace";
  const auto on_log = [&](const std::string& injection) {
    RunOptions options{.run_under = {"strace", "-f", "-qq", "--seccomp-bpf", "-o", trace.string(), "-E",
                                     "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=write", "-P",
                                     (project / ".tarvix/runtime/events.jsonl").string()}};
    if (!injection.empty()) options.run_under.insert(options.run_under.end(), {"-e", "inject=" + injection});
    return options;
  };
  ASSERT_EQ(change("50", on_log("")).code, 0);
  std::size_t writes = 0;
  for (const std::string& line : lines_of(trace)) writes += line.find("write(") != std::string::npos;
  ASSERT_GT(writes, 1u);
  const Finished lost_log = change("60", on_log("write:error=ENOSPC:when=" + std::to_string(writes)));
  EXPECT_EQ(lost_log.code, 1);
  EXPECT_NE(lost_log.err.find(note + "I/O error at "), std::string::npos) << lost_log.err;
  EXPECT_TRUE(lost_log.err.ends_with("No space left on device\n")) << lost_log.err;
  EXPECT_TRUE(kept("60"));

  const Finished lost_report = change("70", {.stdout_target = "/dev/full"}, "jsonl");
  EXPECT_EQ(lost_report.code, 1);
  EXPECT_TRUE(lost_report.err.ends_with(note + "I/O error at standard output: No space left on device\n"))
      << lost_report.err;
  EXPECT_TRUE(kept("70"));
}

}  // namespace
}  // namespace failing_disk_test
}  // namespace tarvix::cli::big
