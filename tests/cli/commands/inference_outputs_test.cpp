/*
 * Writes hand-built results to disk and compares the whole text, so a change in member order,
 * number format, null handling or escaping fails a test. Both result kinds embed the same
 * inference, built by one function and spelled out in one JSON constant; the two must change
 * together. Absent values are expected as null and empty lists as arrays.
 */
#include "cli/commands/inference_outputs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/support/scratch_dir.hpp"

namespace tarvix::cli {
namespace inference_outputs_test {
namespace {

using tarvix::testing::ScratchDir;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Only condition and detail vary; the other parts are fixed, so the expected plate objects differ
// in those two members alone.
core::PlateKey plate_key(std::string condition, std::optional<std::string> detail) {
  return core::PlateKey{core::ConditionId{std::move(condition)}, std::move(detail), core::SourcePlateId{"SP1"},
                        core::BatchId{"B1"}, core::ReplicateId{"R1"}};
}

// A comparison whose interval could not be bounded, and an ANOVA whose statistic overflowed: both
// non-finite reals are written null, counts in decimal.
core::GroupInference degenerate_inference() {
  // Values chosen for their printed form: the quote in the name must be escaped, 1e16 keeps its
  // exponent, and 18446744073709551615 is the largest unsigned 64-bit number, which a detour
  // through double would round.
  core::GroupComparison comparison{.first = "WT",
                                   .second = "g\"1",
                                   .p_adjusted = kNan,
                                   .mean_difference = -0.5,
                                   .confidence_low = -kInfinity,
                                   .confidence_high = 1e16,
                                   .first_n = 3,
                                   .second_n = 18446744073709551615u,
                                   .involves_reference = true};
  return core::GroupInference{.key = "ctrl", .labels = {"WT", "g\"1"}, .anova_f = kInfinity, .anova_p = 1.5e-7,
                              .comparisons = {comparison}};
}

// The raw string pieces join into one line without spaces. NaN and both infinities appear as null
// because JSON has no form for them.
constexpr const char* kDegenerateInference =
    R"({"key":"ctrl","labels":["WT","g\"1"],"anova_f":null,"anova_p":1.5e-7,"comparisons":[)"
    R"({"first":"WT","second":"g\"1","p_adjusted":null,"mean_difference":-0.5,"confidence_low":null,)"
    R"("confidence_high":1e16,"first_n":3,"second_n":18446744073709551615,"involves_reference":true}]})";

TEST(SmallScreenResultFile, WritesEveryMemberInOrder) {
  ScratchDir dir;
  core::SmallScreenResult result;
  // The second ratio is absent and must still appear, as null. The whole number 2.0 keeps its
  // decimal point.
  result.aggregate_ratios = {{plate_key("drug", "x"), "g1", 2.0}, {plate_key("drug", "x"), "g2", std::nullopt}};
  result.observation_ratios = {{plate_key("ctrl", std::nullopt), "g1", core::Coordinate{1, 3}, 0.25},
                               {plate_key("ctrl", std::nullopt), "g1", core::Coordinate{2, 3}, std::nullopt}};
  result.inference = {degenerate_inference()};
  core::Diagnostic warning = core::new_warning_diagnostic(core::DiagnosticCode::INVALID_DENOMINATOR, "no reference");
  warning.plate = plate_key("drug", "x");
  result.diagnostics = {warning};
  // Given out of order on purpose: the file is expected to list a before b.
  result.config.excluded_genes = {"b", "a"};
  // An unset detail is left out of the control treatment, whereas a plate key writes it as null.
  result.config.reference.value = core::SmallScreenControl::ControlTreatment{core::TreatmentKey{"ctrl", std::nullopt}};

  // The target lies in a subfolder this test does not create and has no extension; the write must
  // succeed regardless.
  ASSERT_TRUE(write_small_screen_result_json(dir.path() / "out" / "small", false, result));
  const std::string drug = R"({"condition":"drug","detail":"x","source_plate":"SP1","batch":"B1","replicate":"R1"})";
  const std::string ctrl = R"({"condition":"ctrl","detail":null,"source_plate":"SP1","batch":"B1","replicate":"R1"})";
  // Profile and alpha are not set above, so the expected text also fixes the default
  // configuration.
  EXPECT_EQ(dir.read("out/small"),
            R"({"aggregate_ratios":[{"plate":)" + drug + R"(,"gene":"g1","ratio":2.0},{"plate":)" + drug +
                R"(,"gene":"g2","ratio":null}],"observation_ratios":[{"plate":)" + ctrl +
                R"(,"gene":"g1","coordinate":{"row":1,"column":3},"ratio":0.25},{"plate":)" + ctrl +
                R"(,"gene":"g1","coordinate":{"row":2,"column":3},"ratio":null}],"inference":[)" +
                kDegenerateInference +
                R"(],"diagnostics":[{"code":"INVALID_DENOMINATOR","severity":"warning","message":"no reference",)"
                R"("plate":)" + drug +
                R"(}],"config":{"profile":"quorvane_compatible_v1","reference":{"control_treatment":{"condition":)"
                R"("ctrl"}},"excluded_genes":["a","b"],"alpha":0.05}})");
}

TEST(InteractionResultFile, WritesEveryMemberInOrderAndEmptyListsAsArrays) {
  ScratchDir dir;
  core::InteractionResult result;
  // The first row is consistent: 0.5 * 0.5 = 0.25 expected, 0.25 observed, delta 0.0. The second
  // gives only its three names, so its five numbers must come out as null.
  result.ratios = {{"S", "c", "r1", 0.5, 0.5, 0.25, 0.25, 0.0}, {"S", "c", "r2"}};
  result.legacy_inference = {degenerate_inference()};
  // A single pair has a mean but no spread to test against, so the statistic and the p value are
  // absent.
  result.paired_inference = {{"S", "c", 1, -0.25, std::nullopt, std::nullopt}};

  ASSERT_TRUE(write_interaction_result_json(dir.path() / "full.json", false, result));
  EXPECT_EQ(dir.read("full.json"),
            R"({"ratios":[{"set":"S","condition":"c","replicate":"r1","fitness_primary":0.5,"fitness_secondary":0.5,)"
            R"("expected":0.25,"observed":0.25,"delta":0.0},{"set":"S","condition":"c","replicate":"r2",)"
            R"("fitness_primary":null,"fitness_secondary":null,"expected":null,"observed":null,"delta":null}],)"
            R"("legacy_inference":[)" + std::string(kDegenerateInference) +
                R"(],"paired_inference":[{"set":"S","condition":"c","count":1,"mean_delta":-0.25,)"
                R"("t_statistic":null,"p_value":null}],"diagnostics":[]})");

  // A default result must still write its four members, each as an empty array, so a reader finds
  // the same keys in either case.
  ASSERT_TRUE(write_interaction_result_json(dir.path() / "empty.json", false, core::InteractionResult{}));
  EXPECT_EQ(dir.read("empty.json"), R"({"ratios":[],"legacy_inference":[],"paired_inference":[],"diagnostics":[]})");
}

}  // namespace
}  // namespace inference_outputs_test
}  // namespace tarvix::cli
