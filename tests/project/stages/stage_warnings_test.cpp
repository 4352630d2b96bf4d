/*
 * Pins the text that diagnostics take on as operation events. One test compares the exact wording
 * for a bare diagnostic and for one with a path, plate and coordinate. The other notes diagnostics
 * in two batches on a StageWarnings, emits them into an operation on a scratch folder, and
 * compares the messages read back from that operation's event log.
 */
#include "project/stages/stage_warnings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace stage_warnings_test {
namespace {

using testing::ScratchDir;
using testing_support::RunningOperation;

// Uses one fixed code, so the expected texts can all start with MIXED_ZERO_MISSING and differ only
// by message.
core::Diagnostic warning(std::string message) {
  return core::new_warning_diagnostic(core::DiagnosticCode::MIXED_ZERO_MISSING, message);
}

TEST(DescribeDiagnostic, NamesTheCodeAndWhatTheDiagnosticConcerns) {
  core::Diagnostic bare = core::new_warning_diagnostic(core::DiagnosticCode::COORDINATE_MISMATCH,
                                                       "intersection policy removed 11 observations");
  EXPECT_EQ(describe_diagnostic(bare), "COORDINATE_MISMATCH: intersection policy removed 11 observations");

  // Each field set here adds its own piece after the message: "in" the path, "on" the plate, "at"
  // the row and column.
  core::Diagnostic placed = warning("zero was reclassified as missing");
  placed.path = "/screen/plates/a.tsv";
  placed.plate = core::PlateKey{{"control"}, "10uM", {"SP01"}, {"B1"}, {"R2"}};
  placed.coordinate = core::Coordinate{2, 14};
  EXPECT_EQ(describe_diagnostic(placed),
            "MIXED_ZERO_MISSING: zero was reclassified as missing in /screen/plates/a.tsv on PlateKey { condition: "
            "ConditionId(\"control\"), detail: Some(\"10uM\"), source_plate: SourcePlateId(\"SP01\"), batch: "
            "BatchId(\"B1\"), replicate: ReplicateId(\"R2\") } at row 2, column 14");
}

// The warnings a stage emits: each of the first ones on its own, in the order noted across calls, then
// one line for those past the limit; diagnostics of other severities are neither shown nor counted.
TEST(StageWarnings, ShowsTheFirstWarningsOneByOneAndCountsTheRest) {
  // The cases sit on both sides of the limit: exactly at it no tail line appears, one past it the
  // tail counts 1, so the count is the total less those shown.
  const struct {
    std::size_t warnings;
    std::vector<std::string> tail;  // the messages after the shown warnings
  } cases[] = {
      {0, {}},
      {3, {}},
      {kShownStageWarnings, {}},
      {kShownStageWarnings + 1, {"1 more warnings are not shown; see the records"}},
      {kShownStageWarnings + 7, {"7 more warnings are not shown; see the records"}},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    RunningOperation operation(scratch);
    std::vector<core::Diagnostic> first, second;
    for (std::size_t i = 0; i < c.warnings; ++i) {
      // An info goes in before each warning and differs from it in severity and text, so counting
      // it would use up the limit early or raise the tail's number.
      core::Diagnostic info = warning("info " + std::to_string(i));
      info.severity = core::DiagnosticSeverity::info;
      (i % 2 == 0 ? first : second).push_back(info);
      (i % 2 == 0 ? first : second).push_back(warning(std::to_string(i)));
    }
    StageWarnings warnings;
    warnings.note(first);
    warnings.note(second);
    ASSERT_TRUE(warnings.emit(*operation.context, "see the records"));

    std::vector<std::string> expected;
    // Expected order is that of noting, not of numbering: with three warnings, first holds 0 and 2
    // and second holds 1, giving 0, 2, 1.
    for (const auto* noted : {&first, &second})
      for (const core::Diagnostic& diagnostic : *noted)
        if (diagnostic.severity == core::DiagnosticSeverity::warning && expected.size() < kShownStageWarnings)
          expected.push_back("MIXED_ZERO_MISSING: " + diagnostic.message);
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    std::vector<std::string> emitted;
    for (const OperationEvent& event : operation.events()) {
      EXPECT_EQ(event.severity, EventSeverity::warning) << event.message;
      emitted.push_back(event.message);
    }
    EXPECT_EQ(emitted, expected) << c.warnings;
  }
}

}  // namespace
}  // namespace stage_warnings_test
}  // namespace tarvix::project
