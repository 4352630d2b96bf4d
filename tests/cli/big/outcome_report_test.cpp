/*
 * Checks what a project command prints when it ends, first from outcomes built by hand and then
 * from a real cluster import in a scratch project. Each call runs inside captured_output, which
 * separates standard output from standard error. In human form the message's severity picks the
 * stream; in JSON form the outcome is one object on a single line. The last test shows both forms
 * together with the event lines that precede the outcome.
 */
#include "cli/big/outcome_report.hpp"

#include <gtest/gtest.h>

#include "cli/big/big_runner.hpp"
#include "platform/json_writer.hpp"
#include "project/read_model/snapshot_json.hpp"
#include "project/runtime/operation_context.hpp"
#include "tests/support/captured_output.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::cli::big {
namespace outcome_report_test {
namespace {

namespace fs = std::filesystem;
using project::EventSeverity;
using project::OperationOutcome;

using testing::captured_output;
using testing::Printed;


// The identifiers and revisions are fixed because the JSON test spells them out. The state is left
// at its default, which is printed as "completed".
OperationOutcome outcome_with(std::vector<project::OperationMessage> messages) {
  OperationOutcome outcome;
  outcome.operation_id = "op-1";
  outcome.command = project::ProjectCommand::approve_thresholds;
  outcome.revision_before = "r0";
  outcome.revision_after = "r1";
  outcome.messages = std::move(messages);
  outcome.snapshot.revision = "r1";
  outcome.snapshot.project_root = "/p";
  return outcome;
}

TEST(OutcomeReport, HumanFormSplitsMessagesBySeverityInOrder) {
  EXPECT_EQ(captured_output([] { ASSERT_TRUE(report_operation_outcome(outcome_with({}), false)); }).out, "");

  const Printed printed = captured_output([] {
    // Info and trace belong on standard output, warning and error on standard error, each stream
    // in message order. A text with a line break is printed as it is.
    ASSERT_TRUE(report_operation_outcome(outcome_with({{EventSeverity::info, "one\ntwo"},
                                                       {EventSeverity::warning, "careful"},
                                                       {EventSeverity::trace, "three"},
                                                       {EventSeverity::error, "bad"}}),
                                         false));
  });
  EXPECT_EQ(printed.out, "one\ntwo\nthree\n");
  EXPECT_EQ(printed.err, "careful\nbad\n");
}

TEST(OutcomeReport, JsonFormIsOneCompactObject) {
  const OperationOutcome outcome = outcome_with({{EventSeverity::warning, "line\n\"quoted\"\x7f"}});
  // The expected snapshot comes from the library's own writer, so this test fixes only the object
  // around it.
  platform::JsonWriter snapshot;
  ASSERT_TRUE(project::write_project_snapshot_json(outcome.snapshot, snapshot));
  const Printed printed = captured_output([&] { ASSERT_TRUE(report_operation_outcome(outcome, true)); });
  EXPECT_EQ(printed.err, "");
  // The newline and the quotes must be escaped, while the byte 0x7f passes through raw. It has a
  // literal of its own because raw strings do not interpret escapes.
  EXPECT_EQ(printed.out, R"({"operation_id":"op-1","command":"approve_thresholds","state":"completed",)"
                         R"("revision_before":"r0","revision_after":"r1","messages":[{"severity":"warning",)"
                         R"("text":"line\n\"quoted\")"
                         "\x7f"
                         R"("}],"snapshot":)" +
                             snapshot.take_document() + "}\n");
  // An empty list is still written. Its offset is the length of the fields before it: 23 + 31 + 20
  // + 23 + 22 = 119.
  EXPECT_EQ(captured_output([] { ASSERT_TRUE(report_operation_outcome(outcome_with({}), true)); }).out.find("\"messages\":[],"),
            119u);
}

// A mutating subcommand's whole sequence on a real project: resolution, the executor with the
// dispatcher's body, event lines and the outcome report.
TEST(RunProjectOperation, PrintsEventsThenTheOutcome) {
  testing::ScratchDir dir;
  dir.write("p/tarvix.json", R"({"phenotype":"size","profile":"quorvane_compatible_v1"})");
  dir.write("p/inputs/clusters.json", "[]\n");
  const fs::path table = dir.write("clusters.csv", "gene,cluster\nPA0001,c1\nPA0002,c2\n");
  const auto request = [&] { return project::request::ImportClusters{table, true}; };
  const std::string imported =
      "imported 2 cluster assignments into " + fs::canonical(dir.path() / "p/inputs/clusters.json").string();

  const Printed human = captured_output([&] {
    ASSERT_TRUE(run_project_operation(dir.path() / "p", request(), new_cli_operation_options(false, false), false));
  });
  EXPECT_EQ(human.out, imported + "\n");
  EXPECT_TRUE(human.err.starts_with("[None] starting: starting ImportClusters\n")) << human.err;
  // Events only: the outcome's info message goes to standard output.
  EXPECT_EQ(human.err.find(imported), std::string::npos) << human.err;

  const Printed json = captured_output([&] {
    ASSERT_TRUE(run_project_operation(dir.path() / "p", request(), new_cli_operation_options(false, true), true));
  });
  EXPECT_EQ(json.err, "");
  const std::string& out = json.out;
  // Starting at size - 2 skips the final newline. For "a\nb\n" the search starts at 2, finds the
  // newline at 1, and the last line begins at 2.
  const std::size_t last_line = out.rfind('\n', out.size() - 2) + 1;
  EXPECT_TRUE(out.substr(last_line).starts_with(R"({"operation_id":")")) << out;
  EXPECT_NE(out.find(R"("messages":[{"severity":"info","text":")" + imported + R"("}])", last_line), std::string::npos)
      << out;
  // The lines before the outcome must equal the event log byte for byte, so the log has to hold
  // this run's events alone, although the same project ran an import before.
  EXPECT_EQ(out.substr(0, last_line), dir.read("p/.tarvix/runtime/events.jsonl"));

  const auto missing =
      run_project_operation(dir.path() / "none", request(), new_cli_operation_options(false, false), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace outcome_report_test
}  // namespace tarvix::cli::big
