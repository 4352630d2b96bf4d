/*
 * Pins the numbers and names of diagnostic codes and severities, and the contents of a newly made
 * warning. The tables check four directions for each entry: enum to number, enum to name, name to
 * enum and number to enum. Further tests make sure that near misses and numbers out of range find
 * nothing.
 */
#include "core/domain/diagnostic.hpp"

#include <gtest/gtest.h>

namespace tarvix::core {
namespace diagnostic_test {
namespace {

// The table is a sample with literal numbers, so moving an enumerator shows up as a changed stored
// value. The second loop then covers every entry of diagnostic_code_names.
TEST(DiagnosticNames, CodesKeepTheirStoredValuesAndNames) {
  const struct {
    DiagnosticCode code;
    unsigned value;
    const char* name;
  } cases[] = {
      {DiagnosticCode::IGNORED_FILE, 0, "IGNORED_FILE"},
      {DiagnosticCode::UNSUPPORTED_DIMENSIONS, 4, "UNSUPPORTED_DIMENSIONS"},
      {DiagnosticCode::PMM_ZERO, 9, "PMM_ZERO"},
      {DiagnosticCode::EDGE_MEDIAN_ZERO, 10, "EDGE_MEDIAN_ZERO"},
      {DiagnosticCode::INSUFFICIENT_DATA, 11, "INSUFFICIENT_DATA"},
      {DiagnosticCode::CAPPED_OBSERVATION, 15, "CAPPED_OBSERVATION"},
      {DiagnosticCode::HISTORICAL_EQUAL_CLASS_FAILURE, 17, "HISTORICAL_EQUAL_CLASS_FAILURE"},
      {DiagnosticCode::RUNTIME_RECOVERY, 18, "RUNTIME_RECOVERY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<unsigned>(c.code), c.value) << c.name;
    EXPECT_EQ(diagnostic_code_name(c.code), c.name);
    EXPECT_EQ(find_diagnostic_code(c.name), c.code);
    EXPECT_EQ(diagnostic_code_at(c.value), c.code);
  }
  for (std::size_t i = 0; i < diagnostic_code_names.size(); ++i) {
    // A name's index in the array has to equal its enum value; inserting a name in one place but
    // not the other breaks this.
    const auto code = find_diagnostic_code(diagnostic_code_names[i]);
    ASSERT_TRUE(code.has_value()) << diagnostic_code_names[i];
    EXPECT_EQ(static_cast<std::size_t>(*code), i);
  }
}

TEST(DiagnosticNames, SeveritiesKeepTheirStoredValuesAndWords) {
  const struct {
    DiagnosticSeverity severity;
    unsigned value;
    const char* word;
  } cases[] = {
      {DiagnosticSeverity::info, 0, "info"},
      {DiagnosticSeverity::warning, 1, "warning"},
      {DiagnosticSeverity::error, 2, "error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<unsigned>(c.severity), c.value);
    EXPECT_EQ(diagnostic_severity_name(c.severity), c.word);
    EXPECT_EQ(find_diagnostic_severity(c.word), c.severity);
    EXPECT_EQ(diagnostic_severity_at(c.value), c.severity);
  }
}

TEST(DiagnosticNames, LookupsRefuseAnythingButTheExactNames) {
  // Lookup neither folds case nor trims: the third entry differs by one trailing space. A severity
  // word is no code either, and the second loop checks the reverse.
  for (const char* name : {"ignored_file", "Ignored_File", "IGNORED_FILE ", "", "IGNORED-FILE", "info"}) {
    EXPECT_FALSE(find_diagnostic_code(name).has_value()) << name;
  }
  for (const char* word : {"warn", "Warning", "INFO", "", "IGNORED_FILE"}) {
    EXPECT_FALSE(find_diagnostic_severity(word).has_value()) << word;
  }
  EXPECT_FALSE(diagnostic_code_at(19).has_value());
  // The largest 64-bit number would turn into a small one if it were narrowed before the range
  // check.
  EXPECT_FALSE(diagnostic_code_at(UINT64_MAX).has_value());
  EXPECT_FALSE(diagnostic_severity_at(3).has_value());
}

TEST(Diagnostic, NewWarningCarriesOnlyCodeSeverityAndMessage) {
  std::string message = "S-score IQR is zero or undefined";
  const Diagnostic warning = new_warning_diagnostic(DiagnosticCode::SCORE_IQR_ZERO, message);
  // Emptying the source string afterwards shows that the diagnostic holds its own copy of the
  // text.
  message.clear();
  EXPECT_EQ(warning.code, DiagnosticCode::SCORE_IQR_ZERO);
  EXPECT_EQ(warning.severity, DiagnosticSeverity::warning);
  EXPECT_EQ(warning.message, "S-score IQR is zero or undefined");
  EXPECT_FALSE(warning.path.has_value());
  EXPECT_FALSE(warning.plate.has_value());
  EXPECT_FALSE(warning.coordinate.has_value());
}

}  // namespace
}  // namespace diagnostic_test
}  // namespace tarvix::core
