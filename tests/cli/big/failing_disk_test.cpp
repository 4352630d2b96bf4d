// Every mutating `big` command run as the real program with one write, flush, rename or removal on disk
// failing (ENOSPC, EIO), injected by strace: the command ends with exit code 1 and the disk's message,
// never a crash. A failure before a transaction commits leaves the project's files as they were; one
// after it cannot take the commit back, and the project must then still open. At an export's
// destination a failure before the publishing rename leaves it as it was, and one after it leaves the
// new export standing there, which the message says. No old copy of a project file is ever left inside
// the project under another name. A failed removal may leave the command successful, since what it
// leaves is the next recovery's to settle. Which calls touch the disk is learnt from a run of the same
// command on a copy of the project.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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

// What an injected run's trace says: whether the failed call was on a file that matters, whether a
// transaction had committed before it, and whether an export was renamed onto its destination.
struct Injected {
  bool on_disk = false;
  bool after_commit = false;
  bool published = false;
  bool committed = false;  // the run committed its change, the failure notwithstanding
  bool at_export = false;  // the failed call flushed the folder an export was just renamed in
};

// Whether `line` of a trace is the rename that commits a change.
bool commit_in(const std::string& line) {
  return line.find("rename") != std::string::npos && line.find(" = -1 ") == std::string::npos &&
         line.find(".committed\"") != std::string::npos;
}

Injected what_was_injected(const fs::path& trace, const std::vector<fs::path>& places,
                           const std::vector<fs::path>& outside) {
  Injected injected;
  bool committed = false;
  bool published = false;
  std::string renamed_in;  // the folder of the last export renamed
  for (const std::string& line : lines_of(trace)) {
    // A call another thread interrupts ends on a line of its own; only the injected call fails.
    const bool renamed = line.find("rename") != std::string::npos && line.find(" = -1 ") == std::string::npos;
    if (commit_in(line)) committed = true;
    if (renamed && lies_in(descriptor_path(line), outside)) {
      published = true;
      renamed_in = descriptor_path(line);
    }
    if (line.find("(INJECTED)") == std::string::npos) continue;
    if (!lies_in(descriptor_path(line), places)) return Injected{};
    injected.on_disk = true;
    injected.after_commit = committed;
    injected.at_export = line.find("fsync(") != std::string::npos && descriptor_path(line) == renamed_in;
  }
  // A failed removal may let the command go on and publish after it.
  injected.published = published;
  injected.committed = committed;
  return injected;
}

// Temporary files (".tmp" and six letters or digits) below the project's own folders: an old copy of a
// project file under another name, or a file no record names. The runtime folder is recovery's.
std::vector<std::string> stray_temporaries(const fs::path& project) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".tarvix") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename().string().starts_with(".tmp")) found.push_back(fs::relative(it->path(), project).string());
  }
  return found;
}

// Whether every line that gives the disk's message names the file it failed on: as an I/O error at
// the file, or as what failed while writing it.
bool names_the_failed_file(const std::string& err, const std::string& message) {
  std::size_t start = 0;
  bool found = false;
  while (start < err.size()) {
    const std::size_t end = std::min(err.find('\n', start), err.size());
    const std::string_view line(err.data() + start, end - start);
    if (line.find(message) != std::string_view::npos) {
      found = true;
      if (line.find("I/O error at ") == std::string_view::npos && line.find(" while writing ") == std::string_view::npos)
        return false;
    }
    start = end + 1;
  }
  return found;
}

using Picture = std::map<std::string, tarvix::testing::FilePicture>;

// The files below each folder; none for a folder that is missing.
std::vector<Picture> pictures_of(const std::vector<fs::path>& folders) {
  std::vector<Picture> pictures;
  for (const fs::path& folder : folders) pictures.push_back(fs::exists(folder) ? picture_project(folder) : Picture{});
  return pictures;
}

// The bytes of every file below the folders, by path: what an export left there, whenever it was made.
std::vector<std::map<std::string, std::string>> bytes_below(const std::vector<fs::path>& folders) {
  std::vector<std::map<std::string, std::string>> found;
  for (const Picture& picture : pictures_of(folders)) {
    std::map<std::string, std::string>& files = found.emplace_back();
    for (const auto& [name, file] : picture) files[name] = file.bytes;
  }
  return found;
}

// Each file at the destinations as it was before the run or as the run without a failure left it: an
// export is published whole or not at all, and one published before another failed stands.
void expect_each_as_before_or_new(const std::vector<std::map<std::string, std::string>>& now,
                                  const std::vector<std::map<std::string, std::string>>& before,
                                  const std::vector<std::map<std::string, std::string>>& exported) {
  for (std::size_t folder = 0; folder < now.size(); ++folder) {
    for (const auto& [name, bytes] : before[folder]) EXPECT_TRUE(now[folder].contains(name)) << name;
    for (const auto& [name, bytes] : now[folder]) {
      const auto earlier = before[folder].find(name);
      const auto made = exported[folder].find(name);
      EXPECT_TRUE((earlier != before[folder].end() && earlier->second == bytes) ||
                  (made != exported[folder].end() && made->second == bytes))
          << name << " is neither the earlier file nor the new export";
    }
  }
}

// The project's files but those of its exports folder, which its exports' own rule covers.
Picture project_without_exports(const fs::path& project) {
  Picture picture = picture_project(project);
  std::erase_if(picture, [](const auto& file) { return file.first.starts_with("exports/"); });
  return picture;
}

RunOptions traced(const fs::path& trace, const std::string& injection) {
  RunOptions options{.run_under = {"strace", "-f", "-qq", "-y", "--seccomp-bpf", "-o", trace.string(), "-E",
                                   "ASAN_OPTIONS=detect_leaks=0", "-e",
                                   "trace=write,fsync,fdatasync,rename,renameat,renameat2,unlinkat"}};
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
// Removals fail rarely and matter where they would leave a file behind: one each.
std::vector<DiskCall> spread(const std::vector<DiskCall>& calls) {
  const std::pair<const char*, std::size_t> kinds[] = {{"write", 3}, {"fsync", 3}, {"fdatasync", 3}, {"unlinkat", 1}};
  std::vector<DiskCall> chosen;
  for (const auto& [kind, per_kind] : kinds) {
    std::vector<DiskCall> of_kind;
    for (const DiskCall& call : calls)
      if (call.syscall == kind) of_kind.push_back(call);
    if (of_kind.size() <= per_kind) {
      chosen.insert(chosen.end(), of_kind.begin(), of_kind.end());
      continue;
    }
    for (std::size_t part = 1; part <= per_kind; ++part) chosen.push_back(of_kind[part * of_kind.size() / (per_kind + 1)]);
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
  // TARVIX_DISK_SWEEP_CALLS=unlinkat,fsync keeps the sweep to those system calls.
  std::vector<DiskCall> kept;
  const char* kinds = std::getenv("TARVIX_DISK_SWEEP_CALLS");
  for (const DiskCall& call : calls)
    if (kinds == nullptr || ("," + std::string(kinds) + ",").find("," + call.syscall + ",") != std::string::npos)
      kept.push_back(call);
  for (std::size_t index = slice; index < kept.size(); index += slices)
    for (const char* error : {"ENOSPC", "EIO"})
      chosen.push_back(kept[index].syscall + ":error=" + error + ":when=" + std::to_string(kept[index].nth));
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
  // failing with ENOSPC or EIO in turn, each time on a fresh copy of the project. `destinations` are
  // the folders the command exports into: outside the project, or "P/exports".
  void sweep(State state, const std::vector<std::string>& words, const std::vector<fs::path>& destinations = {}) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    const fs::path before = project_in(state);
    const fs::path project = run_scratch.path() / "P";
    const fs::path trace = run_scratch.path() / "trace";
    std::vector<fs::path> outside;
    std::vector<fs::path> exported_into;
    for (const fs::path& folder : destinations) {
      if (folder.string().starts_with("P/")) {
        exported_into.push_back(project / folder.string().substr(2));
      } else {
        outside.push_back(folder);
        exported_into.push_back(folder);
      }
    }
    std::vector<fs::path> places{project};
    places.insert(places.end(), outside.begin(), outside.end());
    copy_tree(before, project);
    const auto outside_before = pictures_of(outside);
    const auto destinations_before = pictures_of(exported_into);
    const auto destination_bytes_before = bytes_below(exported_into);
    const Finished learnt = run_tarvix(with_project(words, project), traced(trace, ""));
    ASSERT_EQ(learnt.code, 0) << learnt.err;
    const auto exported = bytes_below(exported_into);
    // A command that commits a change publishes its exports after the commit: one whose change was not
    // committed leaves every destination as it was, whatever it renamed there.
    const bool commits = std::ranges::any_of(lines_of(trace), commit_in);
    const std::vector<std::string> chosen = injections(disk_calls(trace, places));
    if (chosen.empty() && sweeps_every_call()) return;  // a slice of a sweep kept to a few calls
    ASSERT_FALSE(chosen.empty());

    const auto project_before = project_without_exports(before);
    std::size_t on_disk = 0;
    for (const std::string& injection : chosen) {
      const bool no_space = injection.find("ENOSPC") != std::string::npos;
      SCOPED_TRACE(::testing::PrintToString(words) + " with " + injection);
      copy_tree(before, project);
      for (std::size_t place = 0; place < outside.size(); ++place) restore_outside(outside[place], outside_before[place]);
      const Finished run = run_tarvix(with_project(words, project), traced(trace, injection));
      const Injected injected = what_was_injected(trace, places, exported_into);
      // Progress from other threads moves the main thread's count a little from run to run: a
      // failure that fell on the terminal or on another thread tells nothing of the disk.
      if (!injected.on_disk) continue;
      ++on_disk;
      const bool removal = injection.starts_with("unlinkat");
      if (!removal || run.code != 0) {
        EXPECT_EQ(run.code, 1) << run.err;
        const std::string message = no_space ? "No space left on device" : "Input/output error";
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_TRUE(names_the_failed_file(run.err, message)) << run.err;
      }
      EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
      EXPECT_EQ(stray_temporaries(project), std::vector<std::string>{});
      if (injected.published && (!commits || injected.committed)) {
        if (injected.at_export) {
          EXPECT_NE(run.err.find("the new export stands at "), std::string::npos) << run.err;
        }
        expect_each_as_before_or_new(bytes_below(exported_into), destination_bytes_before, exported);
      } else {
        EXPECT_EQ(pictures_of(exported_into), destinations_before);
      }
      if (injected.after_commit || run.code == 0) {
        const Finished status = run_tarvix({"big", "status", project.string()});
        EXPECT_EQ(status.code, 0) << status.err;
        continue;
      }
      EXPECT_EQ(project_without_exports(project), project_before);
    }
    if (sweeps_every_call()) {
      std::cout << "swept " << ::testing::PrintToString(words) << ": " << chosen.size() << " injections, " << on_disk
                << " on the disk\n";
    } else {
      EXPECT_GT(on_disk, 0u);
    }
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

// With the Z audit replacing an earlier one outside: published after the commit, or not at all.
TEST_F(FailingDisk, ForcedNormalizeWithTheZAudit) {
  const fs::path out = scratch().path() / "audit-out";
  scratch().write("audit-out/z/audit.json", "earlier audit\n");
  sweep(State::compared,
        {"--force", "big", "normalize", "--threads", "1", "P", "--export-z-audit", (out / "z/audit.json").string()},
        {out});
}

// The score's JSON in the project's exports folder, published after the commit. Only in the whole
// sweep: the other sweeps already cover a failing export inside the project, and time is short.
TEST_F(FailingDisk, ForcedScoreWithItsJson) {
  if (!sweeps_every_call()) GTEST_SKIP() << "runs with TARVIX_DISK_SWEEP=every";
  sweep(State::compared, {"--force", "big", "score", "P", "--export-json"}, {"P/exports"});
}

TEST_F(FailingDisk, ExportInsideAndOutside) {
  sweep(State::compared, {"big", "export", "table", "P", "qc/original-plates.tarvixt", "P/exports/t.csv"},
        {"P/exports"});
  // Replacing the earlier export outside: it stays when the replacement fails before its rename.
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
