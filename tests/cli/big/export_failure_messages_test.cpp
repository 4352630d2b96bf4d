// What a command says when its export meets a failing disk, a cancellation after its commit, a backup it
// cannot remove, a standard output that fails or a destination that is a file: each message says what
// stands at the destination (the new export, or what was there before) and what the run left there.
// The failures are real: strace answers a system call with EIO, another writer asks for the
// cancellation at a pause point of the running command, standard output is /dev/full.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/big/forked_command.hpp"
#include "tests/cli/big/held_program_events.hpp"
#include "tests/project/export/quorvane_project.hpp"
#include "tests/support/pause_point.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace export_failure_messages_test {
namespace {

namespace fs = std::filesystem;
using project::testing_support::names_in;
using project::testing_support::QuorvaneProject;
using tarvix::testing::Finished;
using tarvix::testing::ForkedCommand;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::RunOptions;

const std::vector<std::string> kBundleNames{"project.csv",
                                            "project_Normalised.csv",
                                            "project_curated_dataset.csv",
                                            "project_curated_Normalised.csv",
                                            "project_S_scores.csv",
                                            "project_Curated_S_scores.csv"};

std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] = read_whole_file(entry.path());
  return files;
}

// An earlier export of the bundle's own names at `folder`, each file saying so.
std::map<std::string, std::string> earlier_bundle(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const std::string& name : kBundleNames) std::ofstream(folder / name) << "earlier " << name;
  return contents(folder);
}

bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The program's main thread under strace (its other threads untraced), `syscall` traced into `trace`,
// and answered as `injection` says when one is given.
RunOptions main_thread_traced(const fs::path& trace, const std::string& syscall, const std::string& injection = "") {
  RunOptions options{.run_under = {"strace", "-qq", "-y", "-o", trace.string(), "-E", "ASAN_OPTIONS=detect_leaks=0",
                                   "-e", "trace=" + syscall}};
  if (!injection.empty()) options.run_under.insert(options.run_under.end(), {"-e", "inject=" + injection});
  return options;
}

std::vector<std::string> lines_of(const fs::path& trace) {
  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The number, among the traced calls of `syscall`, of the first whose line holds `part`; 0 when none
// does.
std::size_t first_call_naming(const std::vector<std::string>& lines, const std::string& syscall,
                              const std::string& part) {
  std::size_t number = 0;
  for (const std::string& line : lines) {
    if (!line.starts_with(syscall + "(")) continue;
    ++number;
    if (says(line, part)) return number;
  }
  return 0;
}

// The operation running on the project at `root`, as its first event names it.
std::string running_operation(const fs::path& root) {
  std::ifstream events(root / ".tarvix/runtime/events.jsonl");
  std::string line;
  std::getline(events, line);
  const auto event = tarvix::testing::event_of(line);
  return event ? event->operation_id : std::string();
}

// A cancellation request for the running operation, written as another program would, once, from
// within the command's own process: by plain writes, which pass no pause point.
void request_cancellation_once(const fs::path& root) {
  static bool requested = false;
  if (requested) return;
  requested = true;
  std::ofstream(root / ".tarvix/runtime/cancel.json") << R"({"protocol_version":1,"operation_id":")"
                                                       << running_operation(root)
                                                       << R"(","requested_unix_millis":1})";
}

class ExportFailureMessages : public ::testing::Test {
 protected:
  std::string root() const { return project.root().string(); }
  fs::path out() const { return project.scratch.path() / "out"; }

  QuorvaneProject project;
};

TEST_F(ExportFailureMessages, EachFailureSaysWhatStandsAtTheDestinationAndWhatTheRunLeft) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path trace = project.scratch.path() / "trace";
  const fs::path q = out() / "q";
  const std::map<std::string, std::string> fresh = [&] {
    EXPECT_EQ(run_tarvix({"big", "export", "quorvane", root(), "--output", q.string()}).code, 0);
    auto made = contents(q);
    fs::remove_all(q);
    return made;
  }();
  const auto forced_bundle = [&](const fs::path& destination) {
    return std::vector<std::string>{"--force", "big", "export", "quorvane", root(), "--output", destination.string()};
  };
  // The calls of `syscall` a forced bundle over an earlier export makes, traced; a run before it has
  // settled what earlier rows left, so that the run injected next makes the same calls.
  const auto learnt_calls = [&](const std::string& syscall) {
    earlier_bundle(q);
    EXPECT_EQ(run_tarvix(forced_bundle(q)).code, 0);
    earlier_bundle(q);
    EXPECT_EQ(run_tarvix(forced_bundle(q), main_thread_traced(trace, syscall)).code, 0);
    return lines_of(trace);
  };

  const struct {
    const char* name;
    std::function<void()> check;
  } rows[] = {
      // The first flushes of a forced bundle: the publication's record, then each staged file and the
      // staging folder it was renamed in. None of them is the publishing rename's, so the earlier
      // export stays and the message says so; never that the new export stands (in the staging folder).
      {"a flush failing before the publishing rename",
       [&] {
         for (int flush = 1; flush <= 6; ++flush) {
           SCOPED_TRACE(::testing::Message() << "flush " << flush);
           const auto earlier = earlier_bundle(q);
           const Finished run =
               run_tarvix(forced_bundle(q), tarvix::testing::under_strace_injecting(
                                                "fsync:error=EIO:when=" + std::to_string(flush)));
           EXPECT_EQ(run.code, 1) << run.err;
           EXPECT_TRUE(run.err.starts_with("I/O error at ")) << run.err;
           EXPECT_TRUE(run.err.ends_with(": Input/output error; the new export was not published: " + q.string() +
                                         " is as it was\n"))
               << run.err;
           EXPECT_EQ(contents(q), earlier);
           EXPECT_EQ(names_in(out()), std::vector<std::string>{"q"});
         }
       }},
      // Its own backup that a forced bundle cannot remove: the run says what it left, in the words of
      // every later command.
      {"a removal of the run's own backup failing",
       [&] {
         const std::size_t removal = first_call_naming(learnt_calls("unlinkat"), "unlinkat", ".tarvix-export-backup-");
         ASSERT_GT(removal, 0u);
         earlier_bundle(q);
         const Finished run = run_tarvix(forced_bundle(q), main_thread_traced(trace, "unlinkat",
                                                                             "unlinkat:error=EIO:when=" +
                                                                                 std::to_string(removal)));
         EXPECT_EQ(run.code, 0) << run.err;
         EXPECT_EQ(contents(q), fresh);
         const std::string start = "an export to '" + q.string() + "' was interrupted and left '" +
                                   out().string() + "/.tarvix-export-backup-";
         EXPECT_TRUE(run.err.starts_with(start)) << run.err;
         EXPECT_TRUE(says(run.err, "; tarvix removes nothing outside the project: your own `rm -r ")) << run.err;
         const Finished status = run_tarvix({"big", "status", root()});
         EXPECT_TRUE(says(status.err, run.err)) << status.err;
         for (const std::string& name : names_in(out()))
           if (name != "q") fs::remove_all(out() / name);
       }},
      {"a standard output failing after the export",
       [&] {
         const fs::path d = out() / "d";
         const Finished run =
             run_tarvix({"big", "export", "quorvane", root(), "--output", d.string()}, {.stdout_target = "/dev/full"});
         EXPECT_EQ(run.code, 1);
         EXPECT_EQ(run.err, "I/O error at standard output: No space left on device; the new export stands at " +
                                d.string() + "\n");
         EXPECT_EQ(contents(d), fresh);
       }},
      {"a bundle onto a file",
       [&] {
         const fs::path file = out() / "file";
         std::ofstream(file) << "mine";
         const Finished run = run_tarvix({"big", "export", "quorvane", root(), "--output", file.string()});
         EXPECT_EQ(run.code, 1);
         EXPECT_EQ(run.err, "invalid configuration: export destination must be a directory, not a file or symlink\n");
         EXPECT_EQ(read_whole_file(file), "mine");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

// A cancellation another program asks for once the change is committed, while the Z audit is being
// published: the command says that the change was kept and whether the audit was published, and the
// project says the stage is complete.
TEST(CancelledAfterTheCommitDeathTest, TheCommandSaysTheChangeWasKeptAndWhetherTheAuditWasPublished) {
  tarvix::testing::ScratchDir scratch;
  const fs::path root = scratch.path() / "P";
  const fs::path examples = tarvix::testing::sample_screen_folder();
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"big", "init", root.string(), "--phenotype", "size"},
           {"big", "prepare", root.string(), "--input", (examples / "plates").string()}}) {
    const Finished run = run_tarvix(words);
    ASSERT_EQ(run.code, 0) << ::testing::PrintToString(words) << run.err;
  }
  const fs::path audit = scratch.path() / "z/audit.json";
  const struct {
    const char* name;
    const char* point;  // where the request is written: the transaction's commit made, or the audit's rename
    bool published;
  } rows[] = {
      {"before the audit is written", "commit-renamed", false},
      {"right before the audit's publishing rename", "rename", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = fs::exists(audit) ? read_whole_file(audit) : "";
    ForkedCommand normalize(
        {"--force", "big", "normalize", root.string(), "--export-z-audit", audit.string()},
        [&] {
          tarvix::testing::at_pause_point(row.point, [&](const fs::path& path) {
            if (std::string_view(row.point) == "commit-renamed" || path.parent_path() == audit.parent_path())
              request_cancellation_once(root);
          });
        },
        scratch.path());
    const tarvix::testing::ForkedEnd end = normalize.wait();
    EXPECT_EQ(end.code, 1) << end.err;
    const std::string publication = row.published
                                        ? "the new export stands at " + audit.string()
                                        : "the new export was not published: " + audit.string() + " is as it was";
    EXPECT_TRUE(
        end.err.ends_with("operation cancelled; " + publication + "; the normalize stage's changes were kept\n"))
        << end.err;
    EXPECT_EQ(fs::exists(audit) && read_whole_file(audit) != before, row.published);
    const Finished status = run_tarvix({"big", "status", root.string(), "--json"});
    EXPECT_TRUE(says(status.out, "\"stage\": \"normalize\",\n      \"state\": \"complete\"")) << status.out;
  }
}

}  // namespace
}  // namespace export_failure_messages_test
}  // namespace tarvix::cli::big
