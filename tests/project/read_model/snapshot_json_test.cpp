/*
 * Checks the JSON text of a project snapshot byte for byte, so a renamed, reordered or dropped
 * member fails here. One small hand-built snapshot feeds the tests. Its compact text is compared
 * with a full literal, and its pretty text is stripped of layout and compared with the compact
 * one. The last test puts a broken path at several depths and expects the write to return an error
 * instead of a document.
 */
#include "project/read_model/snapshot_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarvix::project {
namespace snapshot_json_test {
namespace {

using platform::JsonLayout;
using platform::JsonWriter;

// Builds the shared input with one entry in most lists. `source_plates`, `artifact_paths` and
// `compatibility_deviations` stay empty, so the expected text also covers `[]`, and unset
// optionals cover `null`.
ProjectSnapshot small_snapshot() {
  ProjectSnapshot snapshot;
  // The largest 64-bit value shows that integers are written exactly: passing through a double
  // would round 18446744073709551615 up to 18446744073709551616.
  snapshot.calculation_settings.minimum_experimental_replicates = std::numeric_limits<std::uint64_t>::max();
  snapshot.project_root = "/p";
  snapshot.project_id = "id";
  snapshot.revision = "rev";
  snapshot.tarvix_version = "0.1.0";
  snapshot.input_summary.phenotype = "size";
  snapshot.stages.push_back(StageStatus{ProjectStage::prepare, StageState::ready, "/p/provenance/prepare.json",
                                        core::AnalysisProfile::quorvane_compatible_v1, std::nullopt, {}, "Ready to run.",
                                        false, std::nullopt});
  ArtifactStatus artifact;
  artifact.id = "qc/thresholds.json";
  artifact.logical_name = "thresholds.json";
  artifact.path = "/p/qc/thresholds.json";
  artifact.stage = ProjectStage::thresholds;
  artifact.revision = "m";
  artifact.content_hash = "c";
  // A count of zero is set here while `row_count` stays unset, so the expected text tells a known
  // 0 from an unknown `null`.
  artifact.column_count = 0;
  snapshot.artifacts.push_back(artifact);
  core::Diagnostic diagnostic;
  diagnostic.code = core::DiagnosticCode::RUNTIME_RECOVERY;
  diagnostic.severity = core::DiagnosticSeverity::warning;
  diagnostic.message = "m";
  snapshot.diagnostics.push_back(diagnostic);
  snapshot.next_actions.push_back(
      NextAction{ProjectCommand::approve_thresholds, "say \"hi\"\\\t\n\x01\x7f/é", true, std::nullopt, std::nullopt, true, false});
  snapshot.normalize_component_states = {{"a", "missing"}};
  return snapshot;
}

std::string written(const ProjectSnapshot& snapshot, JsonLayout layout) {
  JsonWriter writer({layout});
  const auto result = write_project_snapshot_json(snapshot, writer);
  EXPECT_TRUE(result) << result.error().message();
  return writer.take_document();
}

// The text without the whitespace outside strings.
std::string without_layout(const std::string& text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape is copied as a pair, so the quote in `\"` does not flip `in_string`. Without this,
    // spaces inside a label such as `say \"hi\"` could be dropped as layout.
    if (in_string && c == '\\') {
      out.append(text, i, 2);
      ++i;
      continue;
    }
    if (c == '"') in_string = !in_string;
    // Only spaces and newlines count as layout. A tab or carriage return between tokens would stay
    // and make the comparison fail.
    if (!in_string && (c == ' ' || c == '\n')) continue;
    out.push_back(c);
  }
  return out;
}

TEST(SnapshotJson, CompactTextHasEveryMemberInOrder) {
  const std::string expected =
      R"({"calculation_settings":{"profile":"quorvane_compatible_v1","check_all_replicates":false,)"
      R"("use_available_replicates":false,"respect_batch_grouping":false,"retain_untestable_replicates":false,)"
      R"("count_available_replicates":false,"report_unassessed_z":false,"require_informative_z":false,)"
      R"("minimum_z_coverage_percent":100,"minimum_experimental_replicates":18446744073709551615},)"
      R"("project_root":"/p","project_id":"id","revision":"rev","tarvix_version":"0.1.0",)"
      R"("profile":"quorvane_compatible_v1","input_summary":{"source_plates":[],"phenotype":"size","plate_count":0,)"
      R"("source_file_count":0,"gene_map_rows":0,"cluster_assignments":0},)"
      R"("stages":[{"stage":"prepare","state":"ready","manifest":"/p/provenance/prepare.json",)"
      R"("profile":"quorvane_compatible_v1","configuration_hash":null,"artifact_paths":[],"reason":"Ready to run.",)"
      R"("downstream_stale":false,"completed_unix_seconds":null}],)"
      R"("artifacts":[{"id":"qc/thresholds.json","logical_name":"thresholds.json","path":"/p/qc/thresholds.json",)"
      R"("stage":"thresholds","branch":null,"profile":"quorvane_compatible_v1","revision":"m","valid":false,)"
      R"("stale":false,"size_bytes":0,"content_hash":"c","row_count":null,"column_count":0}],)"
      R"("diagnostics":[{"code":"RUNTIME_RECOVERY","severity":"warning","message":"m"}],)"
      R"("next_actions":[{"command":"approve_thresholds","label":"say \"hi\"\\\t\n\u0001)"
      "\x7f/\xc3\xa9"
      R"(","enabled":true,"reason":null,"required_path":null,"requires_approval":true,"requires_force":false}],)"
      R"("active_operation":null,"integrity_ok":true,"normalize_component_states":{"a":"missing"},)"
      R"("compatibility_deviations":[]})";
  EXPECT_EQ(written(small_snapshot(), JsonLayout::compact), expected);
}

TEST(SnapshotJson, PrettyTextDiffersOnlyInLayout) {
  const ProjectSnapshot snapshot = small_snapshot();
  const std::string pretty = written(snapshot, JsonLayout::pretty);
  EXPECT_EQ(without_layout(pretty), written(snapshot, JsonLayout::compact));
  // The 29 characters run from the opening brace to the brace of the first nested object, covering
  // the two-space indent and the space after the colon.
  EXPECT_EQ(pretty.substr(0, 29), "{\n  \"calculation_settings\": {");
  EXPECT_NE(pretty.find("\n    \"profile\": \"quorvane_compatible_v1\",\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"active_operation\": null,\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"compatibility_deviations\": []\n}"), std::string::npos);
  EXPECT_NE(pretty.find("\"source_plates\": [],"), std::string::npos);
  EXPECT_EQ(pretty.back(), '}');

  // A running operation must be embedded as exactly the text that the event line serializer gives,
  // so both outputs keep the same members in the same order.
  ProjectSnapshot running = snapshot;
  running.active_operation = OperationEvent{};
  running.active_operation->operation_id = "op";
  const std::string compact = written(running, JsonLayout::compact);
  const auto event = *serialize_operation_event_line(*running.active_operation);
  EXPECT_NE(compact.find("\"active_operation\":" + event + ","), std::string::npos);
}

TEST(SnapshotJson, APathThatIsNotUnicodeFailsTheWrite) {
  // Each call changes a fresh snapshot, so only one path is broken at a time. An unexpected
  // success returns "written", which then shows up in the failed comparison.
  const auto broken = [](auto change) {
    ProjectSnapshot snapshot = small_snapshot();
    change(snapshot);
    JsonWriter writer;
    const auto result = write_project_snapshot_json(snapshot, writer);
    return result ? std::string("written") : result.error().message();
  };
  // The byte 0xff cannot occur in UTF-8 at any position.
  const std::string bad = "/p/\xff";
  EXPECT_EQ(broken([&](ProjectSnapshot& s) { s.project_root = bad; }),
            "serialization error: path contains invalid UTF-8 characters");
  EXPECT_EQ(broken([&](ProjectSnapshot& s) { s.stages[0].artifact_paths.push_back(bad); }),
            "serialization error: path contains invalid UTF-8 characters");
  EXPECT_EQ(broken([&](ProjectSnapshot& s) { s.next_actions[0].required_path = bad; }),
            "serialization error: path contains invalid UTF-8 characters");
  EXPECT_EQ(broken([&](ProjectSnapshot& s) { s.artifacts[0].path = bad; }),
            "serialization error: path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace snapshot_json_test
}  // namespace tarvix::project
