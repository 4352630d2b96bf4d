/*
 * Checks the lines a command leaves on standard error and the errors it turns into text. The
 * reporting functions run under a capture of standard error, and their output is compared byte for
 * byte in the human and the JSONL format. One test runs a command body through `run_program` with
 * standard error made unwritable, to tie lost lines to the exit code. The last test passes JSON,
 * CBOR and I/O failures through their conversions and compares kind and message.
 */
#include "cli/output/status_lines.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "cli/cli_definition.hpp"
#include "cli/output/error_conversion.hpp"
#include "cli/output/flat_json.hpp"
#include "cli/program.hpp"
#include "platform/json_reader.hpp"

namespace tarvix::cli {
namespace status_lines_test {
namespace {

std::string captured_stderr(const std::function<void()>& print) {
  ::testing::internal::CaptureStderr();
  // The capture must start before `print` runs. GoogleTest allows one capture of standard error at
  // a time, so `print` must not start another.
  print();
  return ::testing::internal::GetCapturedStderr();
}

// The human line leaves out the counts; the JSONL line carries them under "data", with sorted
// keys. The import arguments are plates, then diagnostics, so 12 and 0 come out as
// "diagnostics":0,"plates":12.
TEST(StatusLines, EachCommandEndsWithItsLineInEitherFormat) {
  const struct {
    std::function<void(bool)> report;
    const char* human;
    const char* jsonl;
  } cases[] = {
      {[](bool jsonl) { report_import_complete(jsonl, 12, 0); }, "import complete\n",
       "{\"data\":{\"diagnostics\":0,\"plates\":12},\"message\":\"import complete\"}\n"},
      {[](bool jsonl) { report_normalization_complete(jsonl, 3); }, "normalization complete\n",
       "{\"data\":{\"plates\":3},\"message\":\"normalization complete\"}\n"},
      {[](bool jsonl) { report_pipeline_complete(jsonl, 8, 18446744073709551615u); }, "pipeline complete\n",
       "{\"data\":{\"plates\":8,\"scores\":18446744073709551615},\"message\":\"pipeline complete\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captured_stderr([&] { c.report(false); }), c.human);
    EXPECT_EQ(captured_stderr([&] { c.report(true); }), c.jsonl);
  }
}

// `emplace_back` adds members unsorted, "zeta" before "alpha" and "z" before "a", so the order in
// the line comes from making the text, at both depths.
TEST(StatusLines, JsonlDataIsSortedCompactAndUsesTheFlatNumbers) {
  platform::JsonObject nested;
  nested.emplace_back("z", 1e16);
  nested.emplace_back("a", -0.0);
  platform::JsonObject data;
  data.emplace_back("zeta", nested);
  data.emplace_back("alpha", "tab\there");
  EXPECT_EQ(status_line_text(true, "done \"now\"", data),
            "{\"data\":{\"alpha\":\"tab\\there\",\"zeta\":{\"a\":-0.0,\"z\":1e16}},\"message\":\"done \\\"now\\\"\"}\n");
  // The human form prints the message as it is, quotes unescaped, and drops the data.
  EXPECT_EQ(status_line_text(false, "done \"now\"", data), "done \"now\"\n");
}

// A warning takes no format flag, so it stays plain text even in a JSONL run.
TEST(StatusLines, ProfileWarningsArePlainTextLines) {
  const struct {
    ProfileMismatch mismatch;
    const char* line;
  } cases[] = {
      {ProfileMismatch::normalization_vs_imported_artifact,
       "warning: explicit normalization profile differs from the imported artifact profile\n"},
      {ProfileMismatch::normalization_vs_exclusion_plan,
       "warning: explicit normalization profile differs from the exclusion plan profile\n"},
      {ProfileMismatch::scoring_vs_normalized_artifact,
       "warning: explicit scoring profile differs from the normalized artifact profile\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile_warning_line(c.mismatch), c.line);
    EXPECT_EQ(captured_stderr([&] { report_profile_warning(c.mismatch); }), c.line);
  }
}

// The same parse of one command line, with a body that prints a warning and a status line.
int run_printing_command(bool stderr_writable) {
  const std::vector<std::string> words = {"tarvix", "--output-format", "jsonl", "score", "n.tarvix", "s.csv"};
  // This keeps whatever descriptor 2 refers to at the moment, which may be a running capture, so
  // that the body can put it back.
  const int saved = ::dup(2);
  // Writes to a descriptor opened for reading fail, which makes standard error unwritable without
  // closing it.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const auto body = [&](Cli cli) -> Result<void> {
    if (!stderr_writable) ::dup2(read_only, 2);
    report_profile_warning(ProfileMismatch::scoring_vs_normalized_artifact);
    report_import_complete(cli.output_format == OutputFormat::Jsonl, 1, 0);
    ::dup2(saved, 2);
    // The body reports success even when its lines were lost, so a failing exit code has to come
    // from `run_program` noticing the loss.
    return {};
  };
  const int code = run_program(build_cli_command(), words, body);
  // A failed write leaves the error flag of `stderr` set until it is cleared, and it would carry
  // over into later tests in the same process.
  std::clearerr(stderr);
  ::close(read_only);
  ::close(saved);
  return code;
}

TEST(StatusLines, ALineThatDoesNotReachStandardErrorIsNoSuccess) {
  std::string printed = captured_stderr([] { EXPECT_EQ(run_printing_command(true), kExitSuccess); });
  EXPECT_EQ(printed,
            "warning: explicit scoring profile differs from the normalized artifact profile\n"
            "{\"data\":{\"diagnostics\":0,\"plates\":1},\"message\":\"import complete\"}\n");
  // No capture is needed here: both lines go to the read-only descriptor and are lost.
  EXPECT_EQ(run_printing_command(false), kExitCommandError);
}

TEST(ErrorConversion, FailuresBecomeSerializationErrorsWithTheLayersText) {
  const auto syntax = platform::parse_json_value("{\n  \"profile\": \"scientific_v1\",\n  \"alpha\" 0.05\n}");
  // `syntax.error()` may be read just when parsing failed, so the test stops here otherwise.
  ASSERT_FALSE(syntax);
  const struct {
    CoreError error;
    const char* message;
  } cases[] = {
      {convert_json_error_to_serialization_error(syntax.error()),
       "serialization error: expected `:` at line 3 column 11"},
      {convert_json_error_to_serialization_error({"missing field `set`", std::nullopt}),
       "serialization error: missing field `set`"},
      {convert_cbor_error_to_serialization_error(platform::CborDecodeError::syntax(12)),
       "serialization error: Syntax(12)"},
      {convert_cbor_error_to_serialization_error(platform::CborDecodeError::recursion_limit()),
       "serialization error: RecursionLimitExceeded"},
      {convert_io_error_to_serialization_error(std::make_error_code(std::errc::no_such_file_or_directory)),
       "serialization error: No such file or directory"},
      {platform::trailing_result_data_error(), "serialization error: trailing data in Tarvix result"},
  };
  // The kind is checked beside the text because the same prefix and message could come from an
  // error of another kind. The JSON error without a position gets no "at line" ending.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), ErrorKind::Serialization) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace status_lines_test
}  // namespace tarvix::cli
