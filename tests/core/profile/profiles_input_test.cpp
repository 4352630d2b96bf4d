/*
 * Checks how the JSON text of a profiles input becomes gene profiles and cluster assignments, and
 * which message a malformed document gets. The good texts are parsed and compared with one
 * expected value, and the bad ones go through outcome, which reduces a parse to a string.
 */
#include "core/profile/profiles_input.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvix::core {
namespace profiles_input_test {
namespace {

// Gives "ok" on success, so a document wrongly accepted shows up as a readable mismatch.
std::string outcome(std::string_view text) {
  const auto input = platform::read_json_text<ProfilesInput>(text, read_profiles_input_json);
  return input ? "ok" : input.error().text();
}

// Both structs may be objects or arrays. Objects take their fields in any order and skip unknown
// ones such as "note"; arrays go by position. A gene repeated in the assignments keeps its last
// cluster, here "late".
TEST(ProfilesInput, ReadsBothFormsAtEveryLevel) {
  const ProfilesInput expected = {
      {{"YAL001C", {1.0, std::nullopt, -2.5}}, {"YBR002W", {3.0, 0.5, std::nullopt}}},
      {{"YAL001C", "late"}, {"YBR002W", "early"}},
  };
  const char* texts[] = {
      R"({"profiles": [{"gene": "YAL001C", "values": [1, null, -2.5]},
                       {"values": [3.0, 0.5, null], "note": {"a": [1, 2]}, "gene": "YBR002W"}],
          "comment": [true],
          "assignments": {"YBR002W": "early", "YAL001C": "early", "YAL001C": "late"}})",
      R"([[["YAL001C", [1, null, -2.5]], ["YBR002W", [3e0, 0.5, null]]],
          {"YAL001C": "late", "YBR002W": "early"}])",
  };
  for (const char* text : texts) {
    const auto input = platform::read_json_text<ProfilesInput>(text, read_profiles_input_json);
    ASSERT_TRUE(input) << input.error().text();
    EXPECT_EQ(*input, expected) << text;
  }
}

// Unlike a repeated gene, a repeated struct field is an error. The column is that of the last
// character read: a missing field is noticed at the closing brace, a wrong bracket one column
// before it, as with column 13 in the last row.
TEST(ProfilesInput, RefusesMalformedDocumentsWithTheReadersMessages) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"profiles": []})", "missing field `assignments` at line 1 column 16"},
      {R"({"profiles": [], "assignments": {}, "profiles": []})", "duplicate field `profiles` at line 1 column 46"},
      {R"([[]])", "invalid length 1, expected struct ProfilesInput with 2 elements at line 1 column 4"},
      {R"([[], {}, 3])", "trailing characters at line 1 column 10"},
      {R"({"profiles": [["g"]], "assignments": {}})",
       "invalid length 1, expected struct GeneProfile with 2 elements at line 1 column 19"},
      {R"({"profiles": [{"gene": "g"}], "assignments": {}})", "missing field `values` at line 1 column 27"},
      {R"({"profiles": [{"gene": "g", "values": ["1"]}], "assignments": {}})",
       "invalid type: string \"1\", expected f64 at line 1 column 42"},
      {R"({"profiles": [], "assignments": [["g", "c"]]})", "invalid type: sequence, expected a map at line 1 column 32"},
      {R"({"profiles": [], "assignments": {"g": 1}})", "invalid type: integer `1`, expected a string at line 1 column 39"},
      {R"({"profiles": {}, "assignments": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace profiles_input_test
}  // namespace tarvix::core
