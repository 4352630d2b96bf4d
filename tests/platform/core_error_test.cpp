/*
 * Pins the exact texts of the core error type: the message for people, the structured debug form,
 * and the underlying system error that an I/O error carries. Two small functions then show that
 * the forwarding macro yields a value on success and returns the error unchanged on failure.
 */
#include "platform/core_error.hpp"

#include <gtest/gtest.h>

namespace tarvix {
namespace core_error_test {
namespace {

TEST(CoreError, EveryKindPrintsItsFixedForm) {
  const struct {
    CoreError error;
    const char* message;
  } cases[] = {
      {CoreError::io("/data/missing.txt", std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error at /data/missing.txt: No such file or directory"},
      {CoreError::parse("plate.txt", "row limit exceeded"), "parse error at plate.txt: row limit exceeded"},
      {CoreError::metadata("m"), "metadata error: m"},
      {CoreError::schema("s"), "schema error: s"},
      {CoreError::coordinate("coordinate outside 8x12 plate"), "coordinate error: coordinate outside 8x12 plate"},
      {CoreError::insufficient_data("no plates imported"), "insufficient data: no plates imported"},
      {CoreError::undefined_statistic("u"), "undefined statistic: u"},
      {CoreError::invalid_configuration("threads must be positive"), "invalid configuration: threads must be positive"},
      {CoreError::cancelled(), "operation cancelled"},
      {CoreError::internal_invariant("i"), "internal invariant failed: i"},
      {CoreError::serialization("trailing characters at line 1 column 3"),
       "serialization error: trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(CoreError, OnlyIoHasASourceAndPathsArePrintedFromTheirBytes) {
  // The path holds a byte that is not valid UTF-8. The message must keep its value visible in an
  // escaped, shell-like quotation, whereas the debug form checked in the next test prints the
  // replacement character.
  const auto io = CoreError::io("bad\xFFname", std::make_error_code(std::errc::permission_denied));
  ASSERT_TRUE(io.source().has_value());
  EXPECT_EQ(*io.source(), std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.message(), "I/O error at bad$'\\xff'name: Permission denied");
  EXPECT_FALSE(CoreError::metadata("m").source().has_value());
  EXPECT_FALSE(CoreError::parse("p", "m").source().has_value());
}

TEST(CoreError, StructuredFormNamesTheKind) {
  // Quotes and line ends inside a text are escaped, so the debug form stays on one line.
  EXPECT_EQ(CoreError::metadata("say \"hi\"").debug(), "Metadata(\"say \\\"hi\\\"\")");
  EXPECT_EQ(CoreError::cancelled().debug(), "Cancelled");
  EXPECT_EQ(CoreError::parse("a.txt", "bad").debug(), "Parse { path: \"a.txt\", message: \"bad\" }");
  EXPECT_EQ(CoreError::io("a\nb\xFF", std::make_error_code(std::errc::no_such_file_or_directory)).debug(),
            "Io { path: \"a\\nb\xEF\xBF\xBD\", source: \"No such file or directory\" }");
}

// Fails on odd input, which lets the caller below fail at either of its two steps.
Result<int> half(int value) {
  if (value % 2 != 0) return std::unexpected(CoreError::invalid_configuration("odd"));
  return value / 2;
}

Result<int> quarter(int value) {
  const int h = TARVIX_TRY(half(value));
  // The macro is used as an expression: it gives the value of a success and leaves the function
  // with the error otherwise.
  return TARVIX_TRY(half(h));
}

TEST(CoreError, TryForwardsTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 passes the first halving as 3, and the second fails, so the error comes from the later step.
  // 8 goes through 4 to 2.
  EXPECT_EQ(quarter(6).error().message(), "invalid configuration: odd");
}

}  // namespace
}  // namespace core_error_test
}  // namespace tarvix
