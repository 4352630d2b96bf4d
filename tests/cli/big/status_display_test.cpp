/*
 * Checks the three ways a project snapshot is shown: lines for people, one JSON object per stage,
 * and one pretty JSON document. The snapshots are built in memory and their manifest paths are
 * plain text, so no project is needed on disk. Two builders supply the data, an idle snapshot and
 * a running event; the tests render the idle snapshot, then add the event, component states or
 * deviations to see what changes. The last test also covers a path that JSON cannot carry.
 */
#include "cli/big/status_display.hpp"

#include <gtest/gtest.h>

#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "project/read_model/snapshot_json.hpp"

namespace tarvix::cli::big {
namespace status_display_test {
namespace {

using project::OperationEvent;
using project::ProjectSnapshot;
using project::ProjectStage;
using project::StageState;

// Gives each of the five stages a different state, so one rendering shows five state words. The
// words differ from the enum names in places: ready is shown as "waiting" and not_ready as
// "missing".
ProjectSnapshot idle_snapshot() {
  ProjectSnapshot snapshot;
  snapshot.revision = "abc";
  const StageState states[] = {StageState::ready, StageState::not_ready, StageState::complete, StageState::stale,
                               StageState::failed};
  // Pairs states and stages by index, so the order of all_project_stages decides which stage gets
  // which state: index 0 is prepare, with ready and "/p/provenance/prepare.json".
  for (std::size_t i = 0; i < 5; ++i) {
    project::StageStatus row;
    row.stage = project::all_project_stages[i];
    row.state = states[i];
    row.manifest = "/p/provenance/" + std::string(project::project_stage_text(row.stage)) + ".json";
    snapshot.stages.push_back(row);
  }
  return snapshot;
}

OperationEvent running_event() {
  OperationEvent event;
  event.operation_id = "op-1";
  event.sequence = 7;
  event.project_id = "pid";
  event.observed_revision = "abc";
  event.origin = project::EventOrigin::ui;
  event.command = project::ProjectCommand::approve_thresholds;
  event.stage = ProjectStage::thresholds;
  event.phase = "plan";
  event.analysis = project::AnalysisPhase{core::AnalysisStep::parse_plate_files, 2, false};
  event.progress = core::Progress::count(3, 9);
  // The quotes are deliberate: the human line prints them as they are, while the JSON line must
  // escape them to stay parseable.
  event.message = "writing \"plan\"";
  event.state = project::OperationState::running;
  // 2^70 is 1180591620717411303424, beyond 64 bits, so a writer that narrowed the number would be
  // caught. The cast comes before the shift because shifting a plain int that far is undefined.
  event.timestamp_unix_millis = static_cast<unsigned __int128>(1) << 70;
  event.process_id = 42;
  return event;
}

TEST(StatusDisplay, HumanLinesOfAnIdleProject) {
  ProjectSnapshot snapshot = idle_snapshot();
  // While idle there is no "active:" line and, without deviations, no line for them, but the
  // component states line is printed even when empty, with its trailing space.
  EXPECT_EQ(status_human_lines(snapshot),
            "prepare: waiting (/p/provenance/prepare.json)\n"
            "normalize: missing (/p/provenance/normalize.json)\n"
            "thresholds: complete (/p/provenance/thresholds.json)\n"
            "score: stale (/p/provenance/score.json)\n"
            "compare: failed (/p/provenance/compare.json)\n"
            "revision: abc\n"
            "Normalize component states: \n");

  snapshot.active_operation = running_event();
  // Given in descending order on purpose: the output must list plate_qc before z_qc.
  snapshot.normalize_component_states = {{"z_qc", "complete"}, {"plate_qc", "missing"}};
  snapshot.compatibility_deviations = {"one", "two"};
  // A byte that is not valid UTF-8 is shown in shell quoting, $'\xff', so the human form still
  // works where the JSON lines fail.
  snapshot.stages[0].manifest = "/p/\xff.json";
  const std::string text = status_human_lines(snapshot);
  EXPECT_NE(text.find("prepare: waiting (/p/$'\\xff'.json)\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("revision: abc\n"
                             "active: Ui ApproveThresholds plan writing \"plan\"\n"
                             "Normalize component states: plate_qc=missing, z_qc=complete\n"
                             "Compatibility deviations: one, two\n"))
      << text;
}

// Every object's members, nested ones included, in ascending byte order.
void expect_sorted(const platform::JsonValue& value) {
  if (const auto* object = std::get_if<platform::JsonObject>(&value.data)) {
    // Strictly less, so a repeated key fails as well. Starting at 1 leaves objects with no member
    // or one member without a comparison.
    for (std::size_t i = 1; i < object->size(); ++i) EXPECT_LT((*object)[i - 1].first, (*object)[i].first);
    for (const auto& [key, member] : *object) expect_sorted(member);
  }
}

TEST(StatusDisplay, JsonLinesRepeatTheProjectOnEveryStageLine) {
  ProjectSnapshot snapshot = idle_snapshot();
  snapshot.normalize_component_states = {{"b", "x"}, {"a", "y"}};
  snapshot.compatibility_deviations = {"d"};
  const auto idle = status_json_lines(snapshot);
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_TRUE(idle->starts_with(
      R"({"active_operation":null,"compatibility_deviations":["d"],"manifest":"/p/provenance/prepare.json",)"
      R"("normalize_component_states":{"a":"y","b":"x"},"revision":"abc","stage":"prepare","state":"waiting"})"
      "\n"))
      << *idle;

  snapshot.active_operation = running_event();
  const auto active = status_json_lines(snapshot);
  ASSERT_TRUE(active) << active.error().message();
  std::size_t lines = 0;
  for (std::size_t start = 0; start < active->size(); ++lines) {
    const std::size_t end = active->find('\n', start);
    // Must be fatal: npos + 1 wraps to 0, so going on without a newline would start again at the
    // first line forever.
    ASSERT_NE(end, std::string::npos);
    const std::string line = active->substr(start, end - start);
    EXPECT_TRUE(line.starts_with(R"({"active_operation":{"analysis":{"complete":false,"instance":2,)"
                                 R"("step":"parse_plate_files"},"command":"approve_thresholds",)"))
        << line;
    EXPECT_NE(line.find(R"("progress":{"completed":3,"kind":"items","total":9},"project_id":"pid",)"
                        R"("protocol_version":1,"sequence":7,"severity":"info","stage":"thresholds",)"
                        R"("state":"running","timestamp_unix_millis":1180591620717411303424})"),
              std::string::npos)
        << line;
    // Parsing proves that each line is a complete JSON value by itself, with the quotes in the
    // event's message escaped.
    const auto parsed = platform::parse_json_value(line);
    ASSERT_TRUE(parsed);
    expect_sorted(*parsed);
    start = end + 1;
  }
  EXPECT_EQ(lines, 5u);
}

TEST(StatusDisplay, JsonFormIsThePrettySnapshot) {
  ProjectSnapshot snapshot = idle_snapshot();
  snapshot.active_operation = running_event();
  // The expected text comes from the project's own snapshot writer, so this pins the command's
  // form to that document plus a final newline.
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  ASSERT_TRUE(project::write_project_snapshot_json(snapshot, writer));
  EXPECT_EQ(status_pretty_json(snapshot), writer.take_document() + "\n");

  // Only the third stage has the bad path, yet the whole call returns an error instead of the
  // lines before it.
  snapshot.stages[2].manifest = "/p/\xff.json";
  EXPECT_EQ(status_json_lines(snapshot).error().message(), "serialization error: path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace status_display_test
}  // namespace tarvix::cli::big
