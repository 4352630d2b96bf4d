/*
 * Checks the JSON form of Progress: an object whose kind member decides which other members count.
 * compact and read wrap the writer and the reader for whole documents, and the tables compare
 * exact text in both directions. Further tests place a progress inside a larger object, to show
 * that writing and reading carry on correctly after it.
 */
#include "core/domain/event_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarvix::core {
namespace event_json_test {
namespace {

// The largest count has 20 digits and lies beyond what a double holds exactly, so it has to be
// written and read as an integer throughout.
constexpr std::uint64_t kMax = UINT64_MAX;

std::string compact(const Progress& progress) {
  platform::JsonWriter writer;
  write_progress(writer, progress);
  return writer.take_document();
}

// Turns a read error into its text, so that the tables can list messages as plain strings.
std::expected<Progress, std::string> read(std::string_view text) {
  auto progress = platform::read_json_text(text, read_progress);
  if (!progress) return std::unexpected(progress.error().text());
  return *progress;
}

TEST(ProgressJson, WritesTheTaggedObjectWithTotalNullWhenAbsent) {
  // The kind first, as events carry it, and the same members sorted, as the status display wants them.
  const struct {
    Progress progress;
    const char* text;
    const char* sorted;
  } cases[] = {
      {Progress::indeterminate(), R"({"kind":"indeterminate"})", R"({"kind":"indeterminate"})"},
      {Progress::count(0, std::nullopt), R"({"kind":"items","completed":0,"total":null})",
       R"({"completed":0,"kind":"items","total":null})"},
      {Progress::count(256, 600), R"({"kind":"items","completed":256,"total":600})",
       R"({"completed":256,"kind":"items","total":600})"},
      {Progress::count(kMax, kMax),
       R"({"kind":"items","completed":18446744073709551615,"total":18446744073709551615})",
       R"({"completed":18446744073709551615,"kind":"items","total":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.progress), c.text);
    platform::JsonWriter sorted;
    write_progress(sorted, c.progress, ProgressKeyOrder::sorted);
    EXPECT_EQ(sorted.take_document(), c.sorted);
    // Both orders have to read back to the same progress, so a reader does not need to know which
    // one was written.
    for (const char* text : {c.text, c.sorted}) {
      const auto back = read(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
      EXPECT_EQ(*back, c.progress) << text;
    }
  }
}

// The progress has to take its indentation from the writer's current depth and leave the writer
// ready for the next key. The member after it shows both the comma and the return to the outer
// level.
TEST(ProgressJson, PrettyFormIndentsItsMembersInsideAnEnclosingRecord) {
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  writer.begin_object();
  writer.key("progress");
  write_progress(writer, Progress::count(3, std::nullopt));
  writer.key("after");
  writer.boolean(true);
  writer.end_object();
  EXPECT_EQ(writer.take_document(),
            "{\n  \"progress\": {\n    \"kind\": \"items\",\n    \"completed\": 3,\n    \"total\": null\n  },\n"
            "  \"after\": true\n}");
}

// Since kind may come last, the reader has to keep the other members until it is known. The names
// count, fraction and items give the same progress, and a missing total means the same as null.
// Unknown members are ignored even when repeated, as note is here.
TEST(ProgressJson, ReadsTheKindAnywhereAndItsAliases) {
  const struct {
    const char* text;
    Progress progress;
  } cases[] = {
      {R"({"completed":3,"kind":"items"})", Progress::count(3, std::nullopt)},
      {R"({"kind":"count","completed":3,"total":4})", Progress::count(3, 4)},
      {R"({"total":null,"kind":"fraction","completed":1})", Progress::count(1, std::nullopt)},
      {R"({"note":1,"kind":"items","note":[{"x":null}],"completed":7,"total":9,"other":"y"})", Progress::count(7, 9)},
      // Whatever else an indeterminate progress holds is not looked at.
      {R"({"completed":"x","kind":"indeterminate","total":-1,"completed":[]})", Progress::indeterminate()},
      {" {\n\"kind\" : \"indeterminate\" } ", Progress::indeterminate()},
  };
  for (const auto& c : cases) {
    const auto progress = read(c.text);
    ASSERT_TRUE(progress.has_value()) << c.text << ": " << progress.error();
    EXPECT_EQ(*progress, c.progress) << c.text;
  }
}

// Faults in the members are reported at the end of the object, not where they stand: 1.5 ends at
// column 31, but the error names column 32, the closing brace. The same holds for a repeated kind,
// given at column 45. Broken syntax, such as the trailing comma, is reported where it is met.
TEST(ProgressJson, RefusesWhatIsNotAProgressObject) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("items")", "invalid type: string \"items\", expected internally tagged enum Progress at line 1 column 7"},
      {R"(["items",1,null])", "invalid type: sequence, expected internally tagged enum Progress at line 1 column 16"},
      {"null", "invalid type: null, expected internally tagged enum Progress at line 1 column 4"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"completed":1,"total":2})", "missing field `kind` at line 1 column 25"},
      {R"({"kind":"items","kind":"items","completed":1})", "duplicate field `kind` at line 1 column 45"},
      {R"({"kind":"Items","completed":1})",
       "unknown variant `Items`, expected one of `indeterminate`, `count`, `fraction`, `items` at line 1 column 30"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"kind":"items"})", "missing field `completed` at line 1 column 16"},
      {R"({"kind":"items","completed":1,"completed":2})", "duplicate field `completed` at line 1 column 44"},
      {R"({"kind":"count","completed":1,"total":1,"total":null})", "duplicate field `total` at line 1 column 53"},
      {R"({"kind":"items","completed":null})", "invalid type: null, expected u64 at line 1 column 33"},
      {R"({"kind":"items","completed":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"({"kind":"items","completed":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 32"},
      {R"({"kind":"items","completed":1,"total":"2"})",
       "invalid type: string \"2\", expected u64 at line 1 column 42"},
      {R"({"kind":"items","completed":1,})", "trailing comma at line 1 column 31"},
  };
  for (const auto& c : cases) {
    const auto progress = read(c.text);
    ASSERT_FALSE(progress.has_value()) << c.text;
    EXPECT_EQ(progress.error(), c.error) << c.text;
  }
}

// A small record with a field on either side of the progress, so that a reader which consumes too
// much or too little disturbs its neighbour.
struct Holder {
  std::string before;
  Progress progress;
  std::uint64_t after = 0;
  friend bool operator==(const Holder&, const Holder&) = default;
};

platform::JsonResult<Holder> read_holder(platform::ValueSource& source) {
  // The field table is static, so it is built on the first call and reused. Each entry ties a JSON
  // name to a member and to the reader for its type, which is how read_progress gets called for a
  // nested value.
  static const auto fields = platform::RecordFields<Holder>(platform::struct_expecting("Holder"))
                                 .field("before", &Holder::before, platform::read_string)
                                 .field("progress", &Holder::progress, read_progress)
                                 .field("after", &Holder::after, platform::read_u64);
  return fields.read(source);
}

TEST(ProgressJson, ReadsAsAFieldOfAnEnclosingRecord) {
  // Here total precedes kind, so its value has to be held back inside the nested object as well,
  // and after must still be read as 9.
  const auto holder = platform::read_json_text(
      R"({"before":"a","progress":{"total":5,"kind":"items","completed":2},"after":9})", read_holder);
  ASSERT_TRUE(holder.has_value()) << holder.error().text();
  EXPECT_EQ(*holder, (Holder{"a", Progress::count(2, 5), 9}));

  const auto refused =
      platform::read_json_text(R"({"before":"a","progress":{"kind":"items"},"after":9})", read_holder);
  ASSERT_FALSE(refused.has_value());
  // Column 41 is the closing brace of the inner object, so positions count from the start of the
  // document and the error passes through the outer record unchanged.
  EXPECT_EQ(refused.error().text(), "missing field `completed` at line 1 column 41");
}

}  // namespace
}  // namespace event_json_test
}  // namespace tarvix::core
