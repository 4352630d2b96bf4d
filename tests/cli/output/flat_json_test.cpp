/*
 * Pins the exact bytes of flat JSON in its two forms: members streamed through a `JsonWriter`, and
 * members collected in a `JsonObject` and turned into text afterwards. `streamed` and `built` wrap
 * a callback's members in one object, so a test compares a whole document with a literal. The
 * streamed form keeps the order of the calls, while the value form sorts its keys, which is why
 * records with several members have two expected texts. The cases go from single numbers and
 * strings up to plate keys, diagnostics and nested settings, and include a path that cannot be
 * written.
 */
#include "cli/output/flat_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "core/domain/domain_json.hpp"
#include "core/settings/score_settings.hpp"
#include "core/settings/settings_json.hpp"

namespace tarvix::cli {
namespace flat_json_test {
namespace {

using platform::JsonObject;
using platform::JsonValue;
using platform::JsonWriter;

// JSON has no literal for an infinity or a NaN, so the cases below expect `null` for both.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One streamed object whose members `write_members` writes.
std::string streamed(const std::function<void(JsonWriter&)>& write_members) {
  // The object is opened and closed here, so a callback writes members and nothing else; one that
  // writes none gives "{}", which the invalid-path test relies on.
  JsonWriter writer = flat_json_writer();
  writer.begin_object();
  write_members(writer);
  writer.end_object();
  // The text is taken after `end_object`, when the document is complete.
  return writer.take_document();
}

// The callback may put its members in any order, since the text is made after it returns and the
// expected keys are in sorted order.
std::string built(const std::function<void(JsonObject&)>& put_members) {
  JsonObject object;
  put_members(object);
  return flat_json_value_text(object);
}

// The `std::nullopt` is the plate's detail, so texts made from this key hold `"detail":null`. The
// plate-key and diagnostics tests share it; a change here changes the literals in both.
const core::PlateKey kPlate{core::ConditionId{"c1"}, std::nullopt, core::SourcePlateId{"p1"}, core::BatchId{"b1"},
                            core::ReplicateId{"r1"}};

// The cases sit on both sides of each switch in layout: 1e15 is written out in full and 1e16 takes
// an exponent, 0.00001 is written out and 0.000001 becomes 1e-6. A whole number written out keeps
// ".0", and negative zero keeps its sign.
TEST(FlatJson, RealsTakeTheFlatLayoutInBothForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},           {-0.0, "-0.0"},        {2.0, "2.0"},
      {1e15, "1000000000000000.0"},                  {12.34, "12.34"},
      {0.5, "0.5"},           {0.05, "0.05"},        {0.00001, "0.00001"},
      {0.000001, "1e-6"},     {1e-12, "1e-12"},      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},     {-2.5e20, "-2.5e20"},  {123456789012345680.0, "1.2345678901234568e17"},
      {kNaN, "null"},         {kInf, "null"},        {-kInf, "null"},
  };
  // Each value goes through both forms against one expected text, so the two number layouts cannot
  // drift apart unnoticed. For 2.0 that text is {"x":2.0}.
  for (const auto& c : cases) {
    const std::string expected = std::string(R"({"x":)") + c.text + "}";
    EXPECT_EQ(streamed([&](JsonWriter& w) {
                w.key("x");
                w.number(c.value);
              }),
              expected)
        << c.text;
    EXPECT_EQ(built([&](JsonObject& o) { put_json_member(o, "x", c.value); }), expected) << c.text;
  }
  // An empty optional and an optional holding infinity both end as `null`, so a reader of the
  // document cannot tell them apart.
  EXPECT_EQ(built([](JsonObject& o) {
              put_json_member(o, "absent", platform::optional_json_value(std::optional<double>()));
              put_json_member(o, "infinite", platform::optional_json_value(std::optional(kInf)));
              put_json_member(o, "present", platform::optional_json_value(std::optional(2.0)));
            }),
            R"({"absent":null,"infinite":null,"present":2.0})");
}

TEST(FlatJson, ScalarsAndListsAreTheSameInBothForms) {
  const std::string text = "q\"b\\s\t\xC3\xA9\x01\b\f\n\r";
  const std::vector<std::string> aliases = {"row", "r"};
  // The two UTF-8 bytes stand in an ordinary literal between the raw ones, because a raw string
  // would keep \xC3 as four characters.
  const std::string expected =
      R"({"a":"q\"b\\s\t)"
      "\xC3\xA9"
      R"(\u0001\b\f\n\r","b":null,"c":true,"d":18446744073709551615,"e":4294967295,"f":65535,"g":[],)"
      R"("h":["row","r"],"i":"empty_and_na_n_tokens"})";
  EXPECT_EQ(streamed([&](JsonWriter& w) {
              write_text_member(w, "a", text);
              write_optional_text_member(w, "b", std::nullopt);
              write_bool_member(w, "c", true);
              // The largest 64-bit value must come out digit for digit; a detour through `double`
              // would round it to 18446744073709551616.
              write_unsigned_member(w, "d", std::numeric_limits<std::uint64_t>::max());
              write_unsigned_member(w, "e", std::numeric_limits<std::uint32_t>::max());
              write_unsigned_member(w, "f", std::numeric_limits<std::uint16_t>::max());
              // An empty list is written as [], unlike the absent text in "b", which is `null`.
              write_text_list_member(w, "g", {});
              write_text_list_member(w, "h", aliases);
              write_json_field_missing_policy(w, "i", core::MissingValuePolicy::empty_and_na_n_tokens);
            }),
            expected);
  // Put in reverse order: the value form sorts them back.
  EXPECT_EQ(built([&](JsonObject& o) {
              put_json_member(o, "i", core::json_enum(core::MissingValuePolicy::empty_and_na_n_tokens));
              put_json_member(o, "h", core::json_text_list(aliases));
              put_json_member(o, "g", core::json_text_list({}));
              // The braces widen the 16-bit limit without narrowing, so the value form prints
              // 65535 just as the streamed form does.
              put_json_member(o, "f", std::uint64_t{std::numeric_limits<std::uint16_t>::max()});
              put_json_member(o, "e", std::uint64_t{std::numeric_limits<std::uint32_t>::max()});
              put_json_member(o, "d", std::numeric_limits<std::uint64_t>::max());
              put_json_member(o, "c", true);
              put_json_member(o, "b", platform::optional_json_value(std::optional<std::string>()));
              put_json_member(o, "a", text);
            }),
            expected);
  // One shifted left by 64 is 18446744073709551616, one more than a 64-bit integer can hold, so
  // the elapsed time has to stay 128 bits wide up to its digits. The cast comes before the shift
  // because shifting a narrower integer by 64 is undefined.
  EXPECT_EQ(streamed([](JsonWriter& w) {
              write_json_field_elapsed_milliseconds(w, static_cast<unsigned __int128>(1) << 64);
            }),
            R"({"elapsed_milliseconds":18446744073709551616})");
}

// Keys compare as bytes: "Z" (0x5A) comes before "a" (0x61), "a" before the longer "ab", and the
// key starting with 0xC3 after the ASCII ones.
TEST(FlatJson, ValueObjectsKeepOneMemberPerKeyInByteOrder) {
  JsonObject object;
  put_json_member(object, "b", std::uint64_t{1});
  put_json_member(object, "\xC3\xA9", std::uint64_t{2});
  put_json_member(object, "ab", std::uint64_t{3});
  put_json_member(object, "a", std::uint64_t{4});
  put_json_member(object, "Z", std::uint64_t{5});
  // The second put under "b" replaces the number 1 with a string, so the key appears once, with
  // the later value.
  put_json_member(object, "b", std::string("later"));
  const std::string expected = "{\"Z\":5,\"a\":4,\"ab\":3,\"b\":\"later\",\"\xC3\xA9\":2}";
  EXPECT_EQ(flat_json_value_text(object), expected);
  // The object itself holds that order, so a writer that keeps the stored order (a pretty report) agrees.
  EXPECT_EQ(platform::json_value_text(object, {}, platform::JsonKeyOrder::stored), expected);
}

TEST(FlatJson, PlateKeysWriteAnAbsentDetailAsNull) {
  // A copy gets the detail, so `kPlate` keeps its absent one for the other case.
  core::PlateKey detailed = kPlate;
  detailed.detail = "10uM";
  const struct {
    // The cases hold pointers; both keys outlive the loop that reads them.
    const core::PlateKey* key;
    const char* streamed;
    const char* built;
  } cases[] = {
      {&kPlate, R"({"plate":{"condition":"c1","detail":null,"source_plate":"p1","batch":"b1","replicate":"r1"}})",
       R"({"plate":{"batch":"b1","condition":"c1","detail":null,"replicate":"r1","source_plate":"p1"}})"},
      {&detailed, R"({"plate":{"condition":"c1","detail":"10uM","source_plate":"p1","batch":"b1","replicate":"r1"}})",
       R"({"plate":{"batch":"b1","condition":"c1","detail":"10uM","replicate":"r1","source_plate":"p1"}})"},
  };
  // An absent detail is written as `null` and not left out, so both keys have the same five
  // members. The streamed order is condition, detail, source plate, batch, replicate.
  for (const auto& c : cases) {
    EXPECT_EQ(streamed([&](JsonWriter& w) { write_json_field_plate_key(w, "plate", *c.key); }), c.streamed);
    EXPECT_EQ(built([&](JsonObject& o) { put_json_member(o, "plate", core::plate_key_to_json_value(*c.key)); }), c.built);
  }
}

// A diagnostic treats absence differently from a plate key: the first one, with three empty
// optionals, ends after its message. The plate inside the second still shows its own absent detail
// as `null`.
TEST(FlatJson, DiagnosticsLeaveOutAbsentPathPlateAndCoordinate) {
  const std::vector<core::Diagnostic> diagnostics = {
      {core::DiagnosticCode::IGNORED_FILE, core::DiagnosticSeverity::info, "skipped", {}, {}, {}},
      {core::DiagnosticCode::RUNTIME_RECOVERY, core::DiagnosticSeverity::error, "m", std::string("d/p.txt"), kPlate,
       core::Coordinate{3, 12}},
  };
  // `ASSERT_TRUE` needs a function returning void and leaves just the lambda when it fails; the
  // test goes on to compare the text that was written.
  const auto written = streamed([&](JsonWriter& w) { ASSERT_TRUE(write_json_field_diagnostics(w, diagnostics)); });
  EXPECT_EQ(written,
            R"({"diagnostics":[{"code":"IGNORED_FILE","severity":"info","message":"skipped"},)"
            R"({"code":"RUNTIME_RECOVERY","severity":"error","message":"m","path":"d/p.txt",)"
            R"("plate":{"condition":"c1","detail":null,"source_plate":"p1","batch":"b1","replicate":"r1"},)"
            R"("coordinate":{"row":3,"column":12}}]})");
  // Building the value can fail, so the result is tested before the list is moved out of it.
  // Sorting reaches the inner objects too: "column" comes before "row" in the coordinate.
  const auto value = built([&](JsonObject& o) {
    auto listed = core::diagnostics_to_json_value(diagnostics);
    ASSERT_TRUE(listed);
    put_json_member(o, "diagnostics", *std::move(listed));
  });
  EXPECT_EQ(value,
            R"({"diagnostics":[{"code":"IGNORED_FILE","message":"skipped","severity":"info"},)"
            R"({"code":"RUNTIME_RECOVERY","coordinate":{"column":12,"row":3},"message":"m","path":"d/p.txt",)"
            R"("plate":{"batch":"b1","condition":"c1","detail":null,"replicate":"r1","source_plate":"p1"},)"
            R"("severity":"error"}]})");
}

// The byte 0xFF cannot occur in UTF-8. The check has to come before the key is written, because a
// key without a value would leave a broken document.
TEST(FlatJson, APathThatIsNotUtf8FailsTheWriteBeforeItsKey) {
  const std::string bad = "out/\xFF.json";
  const std::string expected = "serialization error: path contains invalid UTF-8 characters";

  // After the refusal the writer can still close its object, and the text holds the good path
  // alone, with its two-byte letter unescaped.
  EXPECT_EQ(streamed([&](JsonWriter& w) {
              ASSERT_TRUE(write_path_member(w, "good", "out/r\xC3\xA9sultat.json"));
              EXPECT_EQ(write_path_member(w, "bad", bad).error().message(), expected);
            }),
            "{\"good\":\"out/r\xC3\xA9sultat.json\"}");
  EXPECT_EQ(platform::check_json_path(bad).error().message(), expected);

  // The bad path is in the second diagnostic, yet the result is "{}": the failure leaves neither
  // the key nor the valid first entry behind.
  const std::vector<core::Diagnostic> diagnostics = {
      {core::DiagnosticCode::IGNORED_FILE, core::DiagnosticSeverity::info, "fine", {}, {}, {}},
      {core::DiagnosticCode::MALFORMED_FILE, core::DiagnosticSeverity::warning, "m", bad, {}, {}},
  };
  EXPECT_EQ(streamed([&](JsonWriter& w) {
              EXPECT_EQ(write_json_field_diagnostics(w, diagnostics).error().message(), expected);
            }),
            "{}");
  // The value form refuses the same list with the same message, so a caller sees one error
  // whichever form it uses.
  EXPECT_EQ(core::diagnostics_to_json_value(diagnostics).error().message(), expected);
}

TEST(FlatJson, SettingsRecordsNestInBothForms) {
  // The aliases are emptied and one missing token is set, so the expected texts need not repeat
  // the default lists. The limits and policies in those texts do come from `default_roro_config`,
  // and a changed default shows up here.
  core::RoroConfig import = core::default_roro_config();
  import.row_aliases.clear();
  import.column_aliases.clear();
  import.missing_tokens = {"NA"};
  // These two optionals are left out of the text when absent, where an absent import configuration
  // or dimensions is written as `null`. `fixed_score` sets both, so its text has four members
  // instead of two.
  core::SScoreConfig open_score;  // both optional fields absent
  core::SScoreConfig fixed_score;
  fixed_score.count_available_replicates = false;
  fixed_score.minimum_experimental_replicates = 3;

  // "dimensions" and "import_configuration" are each written twice, with `null` and with a value.
  // The streamed form keeps both, since it does not merge repeated keys as a `JsonObject` does.
  EXPECT_EQ(streamed([&](JsonWriter& w) {
              write_json_field_stage(w, "imported");
              write_json_field_profile(w, core::AnalysisProfile::scientific_v2);
              write_json_field_import_configuration(w, std::nullopt);
              write_json_field_dimensions(w, std::nullopt);
              write_json_field_dimensions(w, core::PlateDimensions{16, 24});
              write_json_field_coordinate(w, core::Coordinate{3, 12});
              write_json_field_coordinate_policy(w, core::CoordinatePolicy::union_missing);
              write_json_field_undefined_edge(w, core::UndefinedEdgePolicy::fail);
              write_json_field_edge_intersection(w, core::EdgeIntersection::geometric_blend);
              // This writer produces the value alone, so the caller writes the key first; the
              // `write_json_field_` functions write their own.
              w.key("score");
              core::write_s_score_config_json(w, open_score);
              write_json_field_import_configuration(w, import);
            }),
            R"({"stage":"imported","profile":"scientific_v2","import_configuration":null,"dimensions":null,)"
            R"("dimensions":{"rows":16,"columns":24},"coordinate":{"row":3,"column":12},)"
            R"("coordinate_policy":"union_missing","undefined_edge":"fail","edge_intersection":"geometric_blend",)"
            R"("score":{"profile":"quorvane_compatible_v1","iqr_scale":true},)"
            R"("import_configuration":{"phenotype":"size","row_aliases":[],"column_aliases":[],"missing_tokens":["NA"],)"
            R"("dimensions":null,"coordinate_policy":"strict","missing_policy":"empty_and_na_n_tokens","strict":true,)"
            R"("limits":{"max_files":20000,"max_file_bytes":16777216,"max_rows":2000,"max_columns":256}}})");

  // Serializing the normalization settings can fail, so it is done and asserted here, before the
  // callback dereferences the result.
  const auto normalization = core::serialize_normalization_config_value(core::NormalizationConfig{});
  ASSERT_TRUE(normalization);
  // The members go in unsorted and come out sorted at each depth. The import limits appear twice,
  // inside "import" and at the top level, with the same text.
  EXPECT_EQ(built([&](JsonObject& o) {
              put_json_member(o, "score", core::serialize_s_score_config_value(open_score));
              put_json_member(o, "fixed_score", core::serialize_s_score_config_value(fixed_score));
              put_json_member(o, "normalization", *normalization);
              put_json_member(o, "import", core::roro_config_to_json_value(import));
              put_json_member(o, "coordinate", core::coordinate_to_json_value(core::Coordinate{3, 12}));
              // The two profile members take different routes, `serialize_analysis_profile_value`
              // here and `json_enum` on the next line, and both give the plain name as a string.
              put_json_member(o, "behavior", serialize_analysis_profile_value(core::AnalysisProfile::scientific_v1));
              put_json_member(o, "profile", core::json_enum(core::AnalysisProfile::scientific_v2));
              put_json_member(o, "kind", std::string("qc"));
              put_json_member(o, "condition", std::string("c1"));
              put_json_member(o, "batch", std::string("b1"));
              put_json_member(o, "limits", core::import_limits_to_json_value(import.limits));
              put_json_member(o, "coordinate_policy", core::json_enum(core::CoordinatePolicy::per_plate));
              put_json_member(o, "undefined_edge", core::json_enum(core::UndefinedEdgePolicy::skip_correction));
              put_json_member(o, "edge_intersection", core::json_enum(core::EdgeIntersection::nearest_boundary));
              put_json_member(o, "threads", platform::optional_json_value(std::optional<std::uint64_t>()));
            }),
            R"({"batch":"b1","behavior":"scientific_v1","condition":"c1","coordinate":{"column":12,"row":3},)"
            R"("coordinate_policy":"per_plate","edge_intersection":"nearest_boundary",)"
            R"("fixed_score":{"count_available_replicates":false,"iqr_scale":true,"minimum_experimental_replicates":3,)"
            R"("profile":"quorvane_compatible_v1"},)"
            R"("import":{"column_aliases":[],"coordinate_policy":"strict","dimensions":null,)"
            R"("limits":{"max_columns":256,"max_file_bytes":16777216,"max_files":20000,"max_rows":2000},)"
            R"("missing_policy":"empty_and_na_n_tokens","missing_tokens":["NA"],"phenotype":"size","row_aliases":[],)"
            R"("strict":true},"kind":"qc",)"
            R"("limits":{"max_columns":256,"max_file_bytes":16777216,"max_files":20000,"max_rows":2000},)"
            R"("normalization":{"edge_alpha":0.05,"edge_effect_method":"historical_mann_whitney",)"
            R"("edge_intersection":"published_precedence","max_value":null,"numeric":{"absolute_tolerance":1e-12,)"
            R"("missing_value_policy":"empty_and_na_n_tokens","random_seed":0,"relative_tolerance":1e-10,)"
            R"("summation_method":"neumaier","variance_divisor":"population"},"profile":"quorvane_compatible_v1",)"
            R"("undefined_edge":"skip_correction","zero_policy":"mixed_replicate_zeros_are_missing"},)"
            R"("profile":"scientific_v2","score":{"iqr_scale":true,"profile":"quorvane_compatible_v1"},)"
            R"("threads":null,"undefined_edge":"skip_correction"})");
}

}  // namespace
}  // namespace flat_json_test
}  // namespace tarvix::cli
