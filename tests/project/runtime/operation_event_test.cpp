/*
 * Pins the text form of an operation event and the shape of operation ids. The event tests start
 * from one filled sample, write it as a compact line or an indented text, and compare the text
 * exactly or read it back and compare events. Further tests swap one piece of the compact line for
 * another and check that the parser tolerates it or refuses it with a particular message. Others
 * take the same text through a record file, where the kind of error tells unreadable files from
 * malformed ones. Changing a key, the key order or an error text therefore breaks tests here.
 */
#include "project/runtime/operation_event.hpp"

#include <set>

#include <gtest/gtest.h>

#include "project/runtime/operation_id.hpp"
#include "project/runtime/runtime_records.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace operation_event_test {
namespace {

// Fills the optional stage and analysis so that tests can take them away again. The exact texts
// searched for below, such as `"sequence":7`, depend on these values, so changing one means
// changing the rows that name it.
OperationEvent sample_event() {
  OperationEvent event;
  event.operation_id = "ab12";
  event.sequence = 7;
  event.project_id = "p";
  event.observed_revision = "r";
  event.origin = EventOrigin::ui;
  event.command = ProjectCommand::approve_thresholds;
  event.stage = ProjectStage::thresholds;
  event.phase = "normalise_plates";
  event.analysis = AnalysisPhase{core::AnalysisStep::normalise_plates, 3, true};
  event.progress = core::Progress::count(12, 96);
  event.severity = EventSeverity::warning;
  // Holds the characters that need escaping (newline, quotes, a control byte) beside `ü`, which is
  // expected to come out unescaped.
  event.message = "line\none \"quoted\" \x01 ü";
  event.state = OperationState::running;
  // 2^64 + 5 is 18446744073709551621, the number expected in the written line; a 64-bit field
  // would wrap it to 5.
  event.timestamp_unix_millis = (static_cast<unsigned __int128>(1) << 64) + 5;  // beyond 64 bits
  event.process_id = 4242;
  return event;
}

TEST(OperationEventRecord, CompactLineHasTheFieldsInOrderOnOneLine) {
  // The whole line is compared, so key order, the absence of spaces and the escapes are fixed
  // together. The newline in the message has to appear as `\n`, or the event would spread over two
  // lines and a reader going line by line would cut it.
  const std::string line = *serialize_operation_event_line(sample_event());
  EXPECT_EQ(line,
            "{\"protocol_version\":1,\"operation_id\":\"ab12\",\"sequence\":7,\"project_id\":\"p\","
            "\"observed_revision\":\"r\",\"origin\":\"ui\",\"command\":\"approve_thresholds\",\"stage\":\"thresholds\","
            "\"phase\":\"normalise_plates\",\"analysis\":{\"step\":\"normalise_plates\",\"instance\":3,\"complete\":true},"
            "\"progress\":{\"kind\":\"items\",\"completed\":12,\"total\":96},\"severity\":\"warning\","
            "\"message\":\"line\\none \\\"quoted\\\" \\u0001 ü\",\"state\":\"running\","
            "\"timestamp_unix_millis\":18446744073709551621,\"process_id\":4242}");
}

// The two optional fields differ when empty: stage stays as an explicit null, while the analysis
// key disappears. An unknown total is also written as null.
TEST(OperationEventRecord, WithoutStageOrAnalysisStageIsNullAndAnalysisLeftOut) {
  OperationEvent event = sample_event();
  event.stage.reset();
  event.analysis.reset();
  event.progress = core::Progress::count(3, std::nullopt);
  const std::string line = *serialize_operation_event_line(event);
  EXPECT_NE(line.find("\"stage\":null,\"phase\""), std::string::npos);
  // Searching for the bare word is enough, because nothing else in this event contains "analysis".
  EXPECT_EQ(line.find("analysis"), std::string::npos);
  EXPECT_NE(line.find("{\"kind\":\"items\",\"completed\":3,\"total\":null}"), std::string::npos);

  // Indeterminate progress carries its kind alone, with no completed or total key.
  event.progress = core::Progress::indeterminate();
  const std::string pretty = pretty_operation_event_text(event);
  EXPECT_TRUE(pretty.starts_with("{\n  \"protocol_version\": 1,\n  \"operation_id\": \"ab12\",\n"));
  EXPECT_NE(pretty.find("  \"stage\": null,\n"), std::string::npos);
  EXPECT_NE(pretty.find("  \"progress\": {\n    \"kind\": \"indeterminate\"\n  },\n"), std::string::npos);
  // The indented text ends at the closing brace, without a final newline.
  EXPECT_TRUE(pretty.ends_with("\n  \"process_id\": 4242\n}"));
  EXPECT_EQ(*parse_operation_event(pretty), event);
  EXPECT_EQ(*parse_operation_event(*serialize_operation_event_line(event)), event);
}

TEST(OperationEventRecord, BothFormsRoundTrip) {
  const OperationEvent event = sample_event();
  EXPECT_EQ(*parse_operation_event(*serialize_operation_event_line(event)), event);
  const std::string pretty = pretty_operation_event_text(event);
  EXPECT_NE(pretty.find("  \"analysis\": {\n    \"step\": \"normalise_plates\",\n    \"instance\": 3,\n"
                        "    \"complete\": true\n  },\n"),
            std::string::npos);
  EXPECT_EQ(*parse_operation_event(pretty), event);
  // Whitespace after the object is accepted, so a line that still has its line ending can be
  // parsed; a second JSON value there is refused, as a later test shows.
  EXPECT_EQ(*parse_operation_event(*serialize_operation_event_line(event) + "\r\n"), event);
}

// The inputs a failure names are data of their own: written only when there are any, a path that is
// not UTF-8 as its bytes, and read back as written in both forms; a record that names its file twice
// or gives half a share is refused.
TEST(OperationEventRecord, FailedInputsRoundTripWhateverTheirPathsHold) {
  OperationEvent event = sample_event();
  // An empty list writes no key at all, which is why the exact line expected in the first test has
  // none.
  EXPECT_EQ(serialize_operation_event_line(event)->find("failed_inputs"), std::string::npos);
  // The byte 0xff in the second path makes it invalid UTF-8, so that entry has to be written as
  // `file_bytes`. The other entries vary the share, the list of names and the final flag, each of
  // which must survive the round trip.
  event.failed_inputs = {
      {"/screen/p1.tsv", "(8, 12)", FailedInput::Share{1, 36}, {}, false},
      {"/screen/a\x1b[31m\xff.tsv", "coordinate error: coordinate outside 16x24 plate in /screen/a", std::nullopt, {}, false},
      {"/screen/\"5\".tsv", "\"5 kg\"", std::nullopt, {}, false},
      {"screen/p2.tsv", "schema error", std::nullopt, {"circularity", "size"}, false},
      {"inputs/clusters.json", "no pair", std::nullopt, {}, true},
  };
  const std::string line = *serialize_operation_event_line(event);
  // 47 is the byte value of `/`, the first character of the path that is written as numbers.
  EXPECT_NE(line.find(",\"failed_inputs\":[{\"file\":\"/screen/p1.tsv\",\"problem\":\"(8, 12)\",\"plates\":1,\"of\":36},"
                      "{\"file_bytes\":[47,"),
            std::string::npos)
      << line;
  EXPECT_EQ(*parse_operation_event(line), event);
  EXPECT_EQ(*parse_operation_event(pretty_operation_event_text(event)), event);

  const std::string_view good = "{\"file\":\"/screen/p1.tsv\",\"problem\":\"(8, 12)\",\"plates\":1,\"of\":36}";
  // In turn: a file named in both ways, a file not named at all, `plates` without `of`, and 256,
  // which is one more than a byte can hold.
  for (const char* bad : {"{\"file\":\"/a\",\"file_bytes\":[47],\"problem\":\"x\"}", "{\"problem\":\"x\"}",
                          "{\"file\":\"/a\",\"problem\":\"x\",\"plates\":1}", "{\"file_bytes\":[256],\"problem\":\"x\"}"}) {
    // Each case starts from a fresh copy of the valid line and replaces only its first entry, so a
    // refusal can come from nothing but that entry.
    std::string text = line;
    text.replace(text.find(good), good.size(), bad);
    EXPECT_FALSE(parse_operation_event(text)) << bad;
  }
}

TEST(OperationEventRecord, WritesAndReadsTheRecordFile) {
  testing::ScratchDir scratch;
  const auto path = scratch.path() / ".tarvix" / "runtime" / "active.json";
  ASSERT_TRUE(write_operation_event_file(platform::Location::outside(path), sample_event()));
  EXPECT_EQ(scratch.read(".tarvix/runtime/active.json"), pretty_operation_event_text(sample_event()));
  EXPECT_EQ(*read_operation_event_file(platform::Location::outside(path)), sample_event());

  // Forty characters end inside the key `operation_id` on the third line, so the file can be read
  // but its JSON is incomplete: a Serialization error.
  scratch.write("cut.json", pretty_operation_event_text(sample_event()).substr(0, 40));
  EXPECT_EQ(read_operation_event_file(platform::Location::outside(scratch.path() / "cut.json")).error().kind(), ErrorKind::Serialization);
  // One byte over the limit. Blanks would not parse either, so getting Io rather than
  // Serialization shows that the size is what refuses the file.
  scratch.write("big.json", std::string(kRuntimeRecordLimit + 1, ' '));
  EXPECT_EQ(read_operation_event_file(platform::Location::outside(scratch.path() / "big.json")).error().kind(), ErrorKind::Io);
  // A folder in place of the record file is reported as Io too.
  EXPECT_EQ(read_operation_event_file(platform::Location::outside(scratch.path())).error().kind(), ErrorKind::Io);
}

// A minimal event text with `replace` substituted for `from`.
std::string event_text_with(std::string_view from, std::string_view to) {
  std::string text = *serialize_operation_event_line(sample_event());
  // Only the first match is replaced, so `from` has to single out its place. `"normalise_plates"`
  // alone would hit the phase and never the analysis step, hence the keys quoted in the rows
  // below.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

// Unknown keys may appear, and even repeat, at the top level and inside progress, whereas a
// repeated known key is refused in the next test.
TEST(OperationEventRecord, ReaderAcceptsTheLenientForms) {
  const std::string progress = "{\"kind\":\"items\",\"completed\":12,\"total\":96}";
  const struct {
    std::string_view from, to;
    std::string_view what;
  } cases[] = {
      {progress, "{\"completed\":12,\"total\":96,\"kind\":\"count\"}", "kind last, alias count"},
      {progress, "{\"kind\":\"fraction\",\"completed\":12,\"x\":1,\"x\":2,\"total\":96}", "alias fraction"},
      {"\"stage\":\"thresholds\",", "", "stage absent"},
      {"\"project_id\"", "\"junk\":[1,{\"a\":2}],\"junk\":0,\"project_id\"", "unknown keys repeated"},
      {"\"instance\":3", "\"other\":true,\"instance\":3", "unknown key in analysis"},
      {"\"protocol_version\":1", "\"protocol_version\":2", "another protocol version"},
  };
  for (const auto& c : cases) {
    const auto event = parse_operation_event(event_text_with(c.from, c.to));
    ASSERT_TRUE(event) << c.what << ": " << event.error().text();
  }
  // A missing total reads the same as a null one: the count is known, its end is not.
  auto without_total = parse_operation_event(event_text_with(progress, "{\"kind\":\"items\",\"completed\":5}"));
  EXPECT_EQ(without_total->progress, core::Progress::count(5, std::nullopt));
  // `completed` holds a string here and comes before `kind`, so its type can be judged only once
  // the kind is known; for indeterminate progress it is ignored.
  auto indeterminate =
      parse_operation_event(event_text_with(progress, "{\"completed\":\"x\",\"kind\":\"indeterminate\"}"));
  EXPECT_EQ(indeterminate->progress, core::Progress::indeterminate());
  EXPECT_FALSE(parse_operation_event(event_text_with("\"stage\":\"thresholds\"", "\"stage\":null"))->stage);
  // The version is kept as read, not reset to the one this code writes.
  EXPECT_EQ(parse_operation_event(event_text_with("\"protocol_version\":1", "\"protocol_version\":2"))->protocol_version,
            2u);
}

// Each row breaks one rule and names a part of the message it must cause, so a refusal for some
// other reason fails the test. 4294967296 is 2^32, one past the largest u32, and 7.0 is refused
// although its value is whole. In the `message` row the old text moves under the unknown key `x`,
// which keeps the JSON well formed so that only the null is at fault.
TEST(OperationEventRecord, ReaderRefusesWhatBreaksItsRules) {
  const struct {
    std::string_view from, to;
    std::string_view message_part;
  } cases[] = {
      {"\"protocol_version\":1", "\"protocol_version\":4294967296", "expected u32"},
      {"\"sequence\":7", "\"sequence\":-1", "invalid value: integer `-1`"},
      {"\"timestamp_unix_millis\":18446744073709551621", "\"timestamp_unix_millis\":-5", "number out of range"},
      {"\"sequence\":7", "\"sequence\":7.0", "invalid type: floating point"},
      {"\"sequence\":7", "\"sequence\":7,\"sequence\":8", "duplicate field `sequence`"},
      {"\"phase\":\"normalise_plates\",", "", "missing field `phase`"},
      {"\"stage\":\"thresholds\"", "\"stage\":\"Prepare\"", "unknown variant `Prepare`"},
      {"\"command\":\"approve_thresholds\"", "\"command\":\"Prepare\"", "unknown variant `Prepare`"},
      {"\"instance\":3,", "", "missing field `instance`"},
      {"\"instance\":3", "\"instance\":3,\"instance\":3", "duplicate field `instance`"},
      {"\"kind\":\"items\"", "\"kind\":\"bytes\"",
       "unknown variant `bytes`, expected one of `indeterminate`, `count`, `fraction`, `items`"},
      {"\"kind\":\"items\",", "", "missing field `kind`"},
      {"\"completed\":12", "\"completed\":12,\"completed\":13", "duplicate field `completed`"},
      {"\"completed\":12,", "", "missing field `completed`"},
      {"\"operation_id\":\"ab12\"", "\"operation_id\":12", "invalid type: integer `12`, expected a string"},
      {"\"message\":", "\"message\":null,\"x\":", "invalid type: null"},
      {"\"process_id\":4242}", "\"process_id\":4242}{}", "trailing characters"},
      {"\"step\":\"normalise_plates\"", "\"step\":\"normalize_plates\"", "unknown variant `normalize_plates`"},
      {"\"project_id\":\"p\"", "\"project_id\":\"\xff\"", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    const auto event = parse_operation_event(event_text_with(c.from, c.to));
    ASSERT_FALSE(event) << c.to;
    EXPECT_NE(event.error().text().find(c.message_part), std::string::npos) << event.error().text();
  }
  // A text without both "phase" and "message" names the first missing field.
  std::string text = event_text_with("\"phase\":\"normalise_plates\",", "");
  // Nine characters cover the quoted key but not its colon, so the value stays attached to
  // `other`, an unknown key.
  text.replace(text.find("\"message\":"), 9, "\"other\"");
  EXPECT_NE(parse_operation_event(text).error().text().find("missing field `phase`"), std::string::npos);
  // A text whose top level is not an object is refused with the name of the expected type; the
  // checks after it do the same for progress and for a number field.
  EXPECT_NE(parse_operation_event("[1]").error().text().find("struct OperationEvent"), std::string::npos);
  EXPECT_NE(parse_operation_event("7").error().text().find("expected struct OperationEvent"), std::string::npos);
  EXPECT_NE(parse_operation_event(event_text_with("{\"kind\":\"items\",\"completed\":12,\"total\":96}", "3"))
                .error()
                .text()
                .find("internally tagged enum Progress"),
            std::string::npos);
  EXPECT_NE(parse_operation_event(event_text_with("\"completed\":12", "\"completed\":true"))
                .error()
                .text()
                .find("expected u64"),
            std::string::npos);
}

// The display name is in CamelCase and the plain name in snake_case, the form used in event texts.
// Cancelling is still under way, so only cancelled counts as terminal.
TEST(OperationEventRecord, WrittenNamesFollowTheCodes) {
  EXPECT_EQ(project_command_display_name(ProjectCommand::configure_calculations), "ConfigureCalculations");
  EXPECT_EQ(project_command_name(ProjectCommand::import_gene_maps), "import_gene_maps");
  EXPECT_EQ(operation_state_name(OperationState::committing), "committing");
  EXPECT_TRUE(is_terminal_state(OperationState::cancelled));
  EXPECT_FALSE(is_terminal_state(OperationState::cancelling));
}

TEST(OperationId, IdsOfOneMillisecondDifferAndAreHexDigits) {
  testing::ScratchDir scratch;
  const platform::OpenFolder root = tarvix::testing::opened_root(scratch.path());
  std::set<std::string> ids;
  // Root and command are the same in all fifty calls, so whatever tells the ids apart must come
  // from the generator. A repeated id would leave the set smaller than 50.
  for (int i = 0; i < 50; ++i) ids.insert(new_operation_id(root, ProjectCommand::normalize));
  EXPECT_EQ(ids.size(), 50u);
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace operation_event_test
}  // namespace tarvix::project
