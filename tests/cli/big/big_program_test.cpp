// Runs the built program on real project folders: exit codes, what lands on which stream, event lines
// compared byte for byte with the log, and a status watch following another process's operation.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "project/runtime/operation_event.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace big_program_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::DriverProcess;
using tarvix::testing::expect_command_failure;
using tarvix::testing::Finished;
using tarvix::testing::read_whole_file;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

// A bare tarvix.json is enough for the commands to open a folder as a project, so tests that need
// a fresh one write this text instead of running init.
constexpr const char* kPlainProject = R"({"phenotype":"size","profile":"quorvane_compatible_v1"})";

// The help text is the same on both routes, but without a subcommand it goes to standard error
// with code 2, while asking for it prints to standard output with code 0.
TEST(BigProgram, BigAloneShowsItsHelpAsAUsageError) {
  const Finished empty = run_tarvix({"big"});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, run_tarvix({"big", "--help"}).out);
  EXPECT_TRUE(empty.err.starts_with("Guided, resumable Quorvane Big workflow\n")) << empty.err;

  const Finished help = run_tarvix({"big", "help", "status"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Report authoritative project state and optionally watch revision changes\n"));
}

// The parser's refusals exit with 2, apart from the 1 of a project that cannot be opened. Only the
// start of standard error is compared, since usage and hints may follow the first line.
TEST(BigProgram, UsageErrorsExitWithTwo) {
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"big", "stauts", "P"}, "error: unrecognized subcommand 'stauts'\n"},
      {{"big", "init", "--phenotype", "size"}, "error: the following required arguments were not provided:\n  <PROJECT>\n"},
      {{"big", "events", "P", "--follow", "--follow"}, "error: the argument '--follow' cannot be used multiple times\n"},
      {{"big", "next", ""}, "error: a value is required for '<PROJECT>' but none was supplied\n"},
  };
  for (const auto& c : cases) {
    const Finished run = run_tarvix(c.words);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(c.words);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.first_line)) << run.err;
  }
  EXPECT_NE(run_tarvix({"big", "stauts", "P"}).err.find("tip: a similar subcommand exists: 'status'"), std::string::npos);
}

TEST(BigProgram, AProjectThatCannotBeOpenedExitsWithOne) {
  ScratchDir dir;
  const fs::path missing = dir.path() / "missing";
  for (const char* subcommand : {"status", "events", "next"}) {
    expect_command_failure(run_tarvix({"big", subcommand, missing.string()}),
                           "I/O error at " + missing.string() + ": No such file or directory");
  }
  fs::create_directory(dir.path() / "empty");
  // The folder exists here, so the error names the file under the resolved root; the expectation
  // needs the canonical path in case the scratch folder is reached through a link. The missing
  // folder above is named as it was typed.
  const fs::path file = fs::canonical(dir.path() / "empty") / "tarvix.json";
  expect_command_failure(run_tarvix({"big", "status", (dir.path() / "empty").string()}),
                         "I/O error at " + file.string() + ": No such file or directory");
  dir.write("broken/tarvix.json", "{\"phenotype\":1}");
  const Finished broken = run_tarvix({"big", "next", (dir.path() / "broken").string()});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(broken.err.starts_with("serialization error: ")) << broken.err;
  // A failed command reports on one line, so the parse error's detail must not bring line breaks
  // of its own.
  EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1);
}

TEST(BigProgram, StatusAndNextOfAFreshProject) {
  ScratchDir dir;
  dir.write("p/tarvix.json", kPlainProject);
  const std::string root = fs::canonical(dir.path() / "p").string();

  // The global --force is accepted after the subcommand too, and a read command takes it without a
  // warning.
  const Finished status = run_tarvix({"big", "status", root, "--force"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.err, "");
  EXPECT_TRUE(status.out.starts_with("prepare: waiting (" + root + "/provenance/prepare.json)\n"
                                     "normalize: missing (" + root + "/provenance/normalize.json)\n"
                                     "thresholds: missing (")) << status.out;
  EXPECT_NE(status.out.find("\ncompare: missing ("), std::string::npos);
  EXPECT_NE(status.out.find("\nrevision: "), std::string::npos);

  const Finished lines = run_tarvix({"--output-format", "jsonl", "big", "status", root});
  EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 5) << lines.out;
  EXPECT_TRUE(lines.out.starts_with("{\"active_operation\":null,")) << lines.out;
  // The subcommand's --json wins over the global jsonl format: the snapshot comes out indented
  // over many lines instead of one object per line.
  const Finished pretty = run_tarvix({"--output-format", "jsonl", "big", "status", "--json", root});
  EXPECT_TRUE(pretty.out.starts_with("{\n  \"calculation_settings\": {\n")) << pretty.out;

  const Finished next = run_tarvix({"big", "next", root});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, "fill " + root + "/inputs/plates.json then run: tarvix big prepare '" + root +
                          "' --manifest '" + root + "/inputs/plates.json'\n");
  // The hint is plain text in either format, so a script reading it gets the same bytes.
  EXPECT_EQ(run_tarvix({"--output-format", "jsonl", "big", "next", root}).out, next.out);
}

// A project whose operation was killed with a transaction open after it wrote "stray.txt" (10 bytes);
// gives the quarantine folder the next recovery moves it into.
fs::path kill_an_operation_that_wrote_a_stray_file(const ScratchDir& dir, const fs::path& root) {
  dir.write("p/tarvix.json", kPlainProject);
  const fs::path held = dir.path() / "held";
  // The marker's existence is the signal waited for below, so one left from earlier would let the
  // kill come before the driver had written anything.
  fs::remove(held);
  // The order of the steps matters: the transaction is open before the write, the marker appears
  // after it, and the hold keeps the process alive, so the kill finds both the stray file and the
  // open transaction.
  DriverProcess driver(root, {"start:normalize", "begin", "write:stray.txt=0123456789", "mark:" + held.string(), "hold"},
                       dir.path() / "driver.err");
  EXPECT_TRUE(driver.wait_for(held));
  driver.kill_now();
  EXPECT_TRUE(fs::exists(root / "stray.txt"));
  const fs::path transactions = root / ".tarvix/runtime/transactions";
  // Quarantine keeps the transaction folder's name, so it is read here, before a recovery moves
  // the folder. The killed operation's folder is taken as the first entry. Only the root is made
  // canonical, because the quarantine path need not exist yet.
  return fs::canonical(root) / ".tarvix/runtime/quarantine" / fs::directory_iterator(transactions)->path().filename();
}

// Whatever command opens the project after the kill names the moved file, the quarantine folder and
// its size: a warning line on standard error in human format, a RUNTIME_RECOVERY diagnostic in JSON.
TEST(BigProgram, OpeningAProjectRollsBackAbandonedWorkAndNamesWhatItMovedIntoQuarantine) {
  enum class Form { human, json_line, snapshot };
  const struct {
    std::vector<std::string> words;  // before the project path
    Form form;
  } cases[] = {
      {{"big", "status"}, Form::human},
      {{"big", "next"}, Form::human},
      {{"big", "repair"}, Form::human},
      {{"--output-format", "jsonl", "big", "status"}, Form::json_line},
      {{"--output-format", "jsonl", "big", "repair"}, Form::json_line},
      {{"big", "status", "--json"}, Form::snapshot},
  };
  // Each case kills an operation in a project of its own, because the first command to open a
  // project uses up the recovery and a second one would have nothing to report.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    ScratchDir dir;
    const fs::path root = dir.path() / "p";
    const fs::path quarantine = kill_an_operation_that_wrote_a_stray_file(dir, root);
    std::vector<std::string> words = c.words;
    words.push_back(root.string());
    const Finished run = run_tarvix(words);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_FALSE(fs::exists(root / "stray.txt"));
    // The stray file's content survives the move, so recovery takes it out of the project without
    // deleting it.
    EXPECT_EQ(read_whole_file(quarantine / "stray.txt"), "0123456789");

    const std::string restored = "restored 1 abandoned operation transaction(s) to the last committed project state";
    // The size is that of the ten characters the driver wrote, and the same file is named by its
    // full path inside quarantine, where the user can find it now.
    const std::string moved = "moved 1 file(s) that are not part of the restored project state into the quarantine "
                              "folder " + quarantine.string() + " (10 bytes): " + (quarantine / "stray.txt").string() +
                              "; the project needs nothing in the quarantine folder: its content can be removed once "
                              "you have reviewed it";
    // The warnings come ahead of the command's own output on the stream the format uses: standard
    // error for people, standard output for JSON lines. The snapshot carries them inside its
    // document, so they are searched for there with the space that pretty printing puts after the
    // colon.
    switch (c.form) {
      case Form::human:
        EXPECT_TRUE(run.err.starts_with(restored + "\n" + moved + "\n")) << run.err;
        break;
      case Form::json_line:
        EXPECT_TRUE(run.out.starts_with(R"({"code":"RUNTIME_RECOVERY","severity":"warning","message":")" + restored +
                                        "\"}\n" + R"({"code":"RUNTIME_RECOVERY","severity":"warning","message":")" +
                                        moved + "\"}\n"))
            << run.out;
        break;
      case Form::snapshot:
        EXPECT_NE(run.out.find("\"message\": \"" + restored + "\""), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\"message\": \"" + moved + "\""), std::string::npos) << run.out;
        break;
    }
    // Nothing is left to restore or move the second time.
    const Finished again = run_tarvix(words);
    // Both streams are searched because the case decides which of them would carry a repeated
    // warning.
    EXPECT_EQ(again.out.find("RUNTIME_RECOVERY"), std::string::npos) << again.out;
    EXPECT_EQ(again.err.find("quarantine"), std::string::npos) << again.err;
  }
}

// A kill while a transaction was being opened leaves a folder without a manifest; the next command
// moves it whole into quarantine and names it, and the transactions folder is empty again, so later
// read commands find nothing to recover and take no lock for it.
TEST(BigProgram, AFolderOfAnOpeningKilledBeforeItsManifestIsMovedIntoQuarantineAndNamed) {
  ScratchDir dir;
  dir.write("p/tarvix.json", kPlainProject);
  // This file gives the opening transaction something to back up; its two characters are the "(2
  // bytes)" in the message expected below.
  dir.write("p/inputs/plates.json", "[]");
  const fs::path root = dir.path() / "p", held = dir.path() / "held";
  {
    // The crash point is set before the begin step runs into it, so the marker appears while the
    // backup is being made: the folder exists, but its transaction.json does not yet.
    DriverProcess driver(root, {"start:normalize", "crash-at:backup-file:" + held.string(), "begin"},
                         dir.path() / "driver.err");
    ASSERT_TRUE(driver.wait_for(held));
    driver.kill_now();
  }
  const fs::path transactions = fs::canonical(root) / ".tarvix/runtime/transactions";
  // The name has to be read before the status command runs, since that command moves the folder
  // away.
  const fs::path unopened = fs::directory_iterator(transactions)->path();
  ASSERT_FALSE(fs::exists(unopened / "transaction.json"));
  const fs::path kept = fs::canonical(root) / ".tarvix/runtime/quarantine" / unopened.filename();

  const Finished status = run_tarvix({"big", "status", root.string()});
  EXPECT_EQ(status.code, 0) << status.err;
  // The whole of standard error is compared, so this case gives a single message and no "restored"
  // line: without a manifest there was no committed state to go back to.
  EXPECT_EQ(status.err, "moved the transaction folder " + unopened.string() +
                            " without a manifest, left by an operation that stopped before it changed the project, "
                            "into the quarantine folder " + kept.string() + " (2 bytes); the project needs nothing "
                            "in the quarantine folder: its content can be removed once you have reviewed it\n");
  EXPECT_TRUE(fs::is_empty(transactions));
  EXPECT_TRUE(fs::exists(kept / "backup"));
  // A second run that prints nothing shows that the folder was dealt with once and for all by the
  // first.
  EXPECT_EQ(run_tarvix({"big", "status", root.string()}).err, "");
}

// The text of a pretty JSON document without the whitespace outside its strings.
std::string compacted(const std::string& pretty) {
  // One pass with a flag for being inside a string: { "a": "x y" } becomes {"a":"x y"}, as the
  // space between x and y is met while the flag is set. Spaces and newlines are the only
  // characters dropped; a tab would stay.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    // A backslash and the character after it are copied as a pair, so an escaped quote does not
    // flip the flag and end the string too early.
    if (in_string && c == '\\') {
      out.append(pretty, i, 2);
      ++i;
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (in_string || (c != ' ' && c != '\n')) out += c;
  }
  return out;
}

TEST(BigProgram, InitCreatesTheProjectAndReportsIt) {
  ScratchDir dir;
  // Neither "new" nor "project" exists, so init has to create the parent folder as well.
  const fs::path target = dir.path() / "new" / "project";
  const Finished init = run_tarvix({"big", "init", target.string(), "--phenotype", "size"});
  EXPECT_EQ(init.code, 0) << init.err;
  const std::string root = fs::canonical(target).string();
  // The result goes to standard output and the progress event to standard error, so the output can
  // be piped without progress text in it.
  EXPECT_EQ(init.out, "created " + root + "\ninput manifest template: " + root + "/inputs/plates.json\n");
  EXPECT_EQ(init.err, "[None] starting: starting Create\n");

  // The log holds the creation's events right after it.
  const Finished events = run_tarvix({"big", "events", root});
  // The second event's message is the output of init without its final newline. That text still
  // has a line break inside, so the three events fill four lines here.
  EXPECT_EQ(events.out, "0 Starting None starting: starting Create\n1 Starting None message: " +
                            init.out.substr(0, init.out.size() - 1) + "\n2 Completed None complete: operation completed\n");

  // The first init left files in the folder, which is what makes the same command fail now.
  expect_command_failure(run_tarvix({"big", "init", target.string(), "--phenotype", "size"}),
                         "invalid configuration: big init never overwrites a nonempty project directory");
}

TEST(BigProgram, InitInJsonLinesPrintsEventsAndOneOutcome) {
  ScratchDir dir;
  const fs::path target = dir.path() / "p";
  const Finished init = run_tarvix({"--output-format", "jsonl", "big", "init", target.string(), "--phenotype", "size",
                                    "--profile", "scientific-v1", "--coordinate-policy", "strict"});
  EXPECT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(init.err, "");
  const std::string& out = init.out;
  // Searching from two before the end steps over the final newline and finds the one that closes
  // the line before. For "a\nbc\n", five characters, the search starts at 3, finds 1 and gives 2,
  // the start of "bc".
  const std::size_t last_line = out.rfind('\n', out.size() - 2) + 1;
  // Everything before the outcome equals the log file, so a reader of the stream and a later
  // reader of the log see the same events.
  EXPECT_EQ(out.substr(0, last_line), read_whole_file(target / ".tarvix/runtime/events.jsonl"));
  const std::string outcome = out.substr(last_line);
  EXPECT_TRUE(outcome.starts_with(R"({"operation_id":")")) << outcome;
  EXPECT_NE(outcome.find(R"(,"command":"create","state":"completed","revision_before":")"), std::string::npos);

  // Status is read after init has ended and with nothing run in between, so its snapshot should
  // match the one embedded in the outcome.
  const std::string status = run_tarvix({"big", "status", "--json", target.string()}).out;
  const std::size_t snapshot = outcome.find(R"(,"snapshot":)");
  ASSERT_NE(snapshot, std::string::npos);
  // The key text ,"snapshot": is 12 characters long, so the rest begins at the snapshot's opening
  // brace. The snapshot is the last member, which leaves the outcome's own closing brace and
  // newline to add after it.
  EXPECT_EQ(outcome.substr(snapshot + 12), compacted(status) + "}\n");
}

TEST(BigProgram, InitRefusalsExitWithOne) {
  ScratchDir dir;
  expect_command_failure(run_tarvix({"big", "init", (dir.path() / "a").string(), "--phenotype", " "}),
                         "invalid configuration: project phenotype must be nonempty");
  // The phenotype is checked before anything is created, so a refusal leaves no folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  const Finished scientific =
      run_tarvix({"big", "init", (dir.path() / "b").string(), "--phenotype", "size", "--profile", "scientific-v2"});
  EXPECT_EQ(scientific.code, 1);
  EXPECT_EQ(scientific.out, "");
  EXPECT_EQ(std::count(scientific.err.begin(), scientific.err.end(), '\n'), 1) << scientific.err;
}

TEST(BigProgram, EventsReproduceTheLogByteForByte) {
  ScratchDir dir;
  dir.write("p/tarvix.json", kPlainProject);
  const fs::path root = dir.path() / "p";
  // A project without an event log is not an error: the command succeeds in printing nothing.
  EXPECT_EQ(run_tarvix({"big", "events", root.string()}).out, "");

  DriverProcess driver(root, {"start:normalize", "emit:import", "emit:qc", "complete", "end"}, dir.path() / "driver.err");
  ASSERT_EQ(driver.wait_exit(), 0) << driver.error_text();
  const std::string log = read_whole_file(root / ".tarvix/runtime/events.jsonl");
  // Starting, the two emitted phases and the completion give four events, numbered 0 to 3 in the
  // human form below. A changed count would make the byte comparisons harder to read, so the test
  // stops here.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;

  const Finished jsonl = run_tarvix({"big", "events", "--jsonl", root.string()});
  EXPECT_EQ(jsonl.code, 0) << jsonl.err;
  EXPECT_EQ(jsonl.out, log);
  // The subcommand's --jsonl and the global format are two ways to the same output.
  EXPECT_EQ(run_tarvix({"--output-format", "jsonl", "big", "events", root.string()}).out, log);

  const Finished human = run_tarvix({"big", "events", root.string()});
  EXPECT_EQ(human.out,
            "0 Starting None starting: starting Normalize\n1 Running None import: import\n2 Running None qc: qc\n"
            "3 Completed None complete: operation completed\n");
}

// The program running in the background with both streams in files, ended by a signal.
class BackgroundTarvix {
 public:
  BackgroundTarvix(std::vector<std::string> words, const fs::path& out_path, const fs::path& err_path)
      : out_path_(out_path), pid_(tarvix::testing::spawn_tarvix(std::move(words), out_path, err_path)) {}
  // A test that leaves early through a failed assertion would otherwise leave a following process
  // running on a scratch folder that is being removed.
  ~BackgroundTarvix() {
    if (pid_ > 0) interrupt();
  }

  // Waits until the output satisfies `done`, and gives it; a program that ends first fails the test.
  std::string wait_for_output(const std::function<bool(const std::string&)>& done) {
    // The loop ends when the output satisfies the predicate or the program exits; there is no
    // deadline. The output is tested first, so text already printed counts even if the program has
    // since ended.
    while (true) {
      const std::string out = read_whole_file(out_path_);
      if (done(out)) return out;
      int status = 0;
      // With WNOHANG the call returns 0 while the program runs. Once it returns the process id the
      // child has been reaped, so the id is cleared and no later signal can reach another process
      // that was given the same number.
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        ADD_FAILURE() << "the program ended early; it printed:\n" << out;
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string wait_for_output(const std::string& text) {
    // The search covers all the output since the start, so text printed earlier satisfies it at
    // once; callers wait for text that is new at that step.
    return wait_for_output([&](const std::string& out) { return out.find(text) != std::string::npos; });
  }

  // Sends SIGINT and gives the signal that ended the process.
  int interrupt() {
    // Nothing is left to signal once the process was reaped, whether by an earlier call or by the
    // wait above.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    // A program that catches the signal and exits normally gives -1, so a test expecting SIGINT
    // also checks that the process really died of it.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  fs::path out_path_;
  pid_t pid_ = 0;
};

std::string event_line(const std::string& operation_id, std::uint64_t sequence) {
  tarvix::project::OperationEvent event;
  event.operation_id = operation_id;
  event.sequence = sequence;
  event.phase = "step";
  // Id and sequence together make a text to wait for: operation "a" with sequence 2 gives "a2".
  event.message = operation_id + std::to_string(sequence);
  event.state = tarvix::project::OperationState::running;
  return *tarvix::project::serialize_operation_event_line(event) + "\n";
}

void append(const fs::path& file, const std::string& text) {
  // Append mode keeps the earlier events in place, so the follower meets a log that grew rather
  // than one that was replaced.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

TEST(BigProgram, EventsFollowPrintsEachEventOnce) {
  ScratchDir dir;
  dir.write("p/tarvix.json", kPlainProject);
  const fs::path root = dir.path() / "p", log = root / ".tarvix/runtime/events.jsonl";
  dir.write("p/.tarvix/runtime/events.jsonl", event_line("a", 1) + event_line("a", 2));
  BackgroundTarvix follow({"big", "events", root.string(), "--follow"}, dir.path() / "follow.out",
                          dir.path() / "follow.err");
  // Waiting for the second event before appending the third puts them in different passes over the
  // log, so a follower that printed the whole log on each pass would repeat lines.
  follow.wait_for_output("2 Running None step: a2\n");
  // The log is read whole on every pass: what was printed is recognised by id and sequence.
  append(log, event_line("a", 3));
  follow.wait_for_output("a3\n");
  // A new operation empties the log before its first event.
  dir.write("p/.tarvix/runtime/events.jsonl", event_line("b", 1));
  // Sequence 1 comes back under another operation id. A follower that compared sequences alone
  // would take it for an event already printed and this wait would not end.
  const std::string out = follow.wait_for_output("b1\n");
  EXPECT_EQ(follow.interrupt(), SIGINT);
  // Comparing the complete output catches a repeated line as well as a missing one.
  EXPECT_EQ(out,
            "1 Running None step: a1\n2 Running None step: a2\n3 Running None step: a3\n1 Running None step: b1\n");
}

// The last complete printing of a human status watch: from its first stage line to the end.
std::string last_printing(const std::string& out) {
  // A watch prints a new block on each change, and "prepare: " opens it. The file may be read
  // while a block is half written, so callers also look for text near its end. Before the first
  // block the result is empty.
  const std::size_t at = out.rfind("prepare: ");
  return at == std::string::npos ? "" : out.substr(at);
}

std::string revision_of(const std::string& printing) {
  // Gives the text from "revision: " up to the line break, label included, which is enough for
  // comparing two printings. The printing has to contain that line, as substr throws when the
  // label is not found.
  const std::size_t at = printing.find("revision: ");
  return printing.substr(at, printing.find('\n', at) - at);
}

TEST(BigProgram, StatusWatchSeesAnotherProcessOperationComeAndGo) {
  ScratchDir dir;
  dir.write("p/tarvix.json", kPlainProject);
  fs::create_directory(dir.path() / "p/inputs");
  const fs::path root = dir.path() / "p";
  BackgroundTarvix watch({"big", "status", "--watch", root.string()}, dir.path() / "watch.out", dir.path() / "watch.err");
  // The idle state is captured before the driver starts, as the reference for the revision and for
  // the check that it was printed once.
  const std::string before = last_printing(watch.wait_for_output("Normalize component states: "));

  const fs::path started = dir.path() / "started", finish = dir.path() / "finish";
  // The wait step holds the operation open until the test creates the finish file, so the watch
  // has time to poll and print the active line, however slow the machine is. The write after it
  // changes a project file.
  DriverProcess driver(root,
                       {"start:normalize", "emit:import", "mark:" + started.string(), "wait:" + finish.string(),
                        "write:inputs/clusters.json=[]", "complete", "end"},
                       dir.path() / "driver.err");
  ASSERT_TRUE(driver.wait_for(started));
  watch.wait_for_output("active: Cli Normalize import import\n");
  // The existence of the file releases the driver; it is created only after the active line was
  // seen.
  std::ofstream(finish).put('x');
  ASSERT_EQ(driver.wait_exit(), 0) << driver.error_text();

  // The idle state at the start has no active line either, so the predicate also asks for one
  // earlier in the output. The last block must be idle again and end in a newline, which keeps a
  // half-written block from being compared.
  const std::string out = watch.wait_for_output([](const std::string& text) {
    const std::string last = last_printing(text);
    return last.find("Normalize component states: ") != std::string::npos && last.ends_with("\n") &&
           last.find("active: ") == std::string::npos &&
           text.find("active: ") != std::string::npos;
  });
  EXPECT_EQ(watch.interrupt(), SIGINT);
  // The operation added inputs/clusters.json, so the project's revision after it must differ from
  // the one the watch showed at first.
  EXPECT_NE(revision_of(last_printing(out)), revision_of(before)) << out;
  // Nothing changed between polls before the operation began: the idle state printed once.
  EXPECT_EQ(out.find(before, 1), std::string::npos) << out;
}

}  // namespace
}  // namespace big_program_test
