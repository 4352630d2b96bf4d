/*
 * Checks two ways of reading the same CBOR records: the stream readers, which pull items from a
 * CborDecoder, and the content readers, which walk a CborValue tree already held in memory. Small
 * builders make the trees, from_stream encodes a tree and runs a stream reader over its bytes, and
 * outcome turns a result into a string that is empty on success. Most tests are tables that give
 * one expected message per road for the same input. The in-memory road takes some forms the stream
 * refuses, such as arrays in field order and variants given by index, and the roads often word a
 * refusal differently.
 */
#include "core/qc_records/qc_field_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/qc_records/qc_component_read.hpp"
#include "core/qc_records/qc_field_cbor.hpp"
#include "tests/core/qc_records/cbor_tree.hpp"

namespace tarvix::core {
namespace qc_field_read_test {
namespace {

using platform::CborDecoder;
using platform::CborValue;

CborValue text(std::string_view value) { return CborValue::text(std::string(value)); }
CborValue bytes(std::string_view value) { return CborValue::bytes(std::string(value)); }
CborValue count(std::uint64_t value) { return CborValue::unsigned_integer(value); }
CborValue null() { return CborValue::null(); }
// Entries stay in the given order and a key may be repeated; the reordering and duplicate-key
// cases depend on both.
CborValue map(std::vector<platform::CborEntry> entries) { return CborValue::map(std::move(entries)); }
CborValue array(std::vector<CborValue> items) { return CborValue::array(std::move(items)); }

// Builds the five-key form of kPlate with only `detail` left to the caller, who can pass null,
// pass a text or erase the key afterwards. The other four values must stay in step with kPlate,
// which the results are compared with.
CborValue plate_map(CborValue detail) {
  return map({{text("condition"), text("drug")},
              {text("detail"), std::move(detail)},
              {text("source_plate"), text("p1")},
              {text("batch"), text("b1")},
              {text("replicate"), text("r1")}});
}

// The value expected from plate_map(null()): a null detail reads as std::nullopt, not as an empty
// string.
const PlateKey kPlate{ConditionId{"drug"}, std::nullopt, SourcePlateId{"p1"}, BatchId{"b1"}, ReplicateId{"r1"}};

// Folds a read into one comparable string: empty for success, the error message otherwise. A table
// row with "" therefore expects the read to succeed, and one EXPECT_EQ covers both results.
template <typename T>
std::string outcome(const platform::CborRead<T>& read) {
  return read ? std::string() : read.error().message();
}

// Encodes the tree and runs the reader over the bytes, so a single CborValue can be the input of
// both roads. The content readers take the tree itself and need no such step.
template <typename T>
platform::CborRead<T> from_stream(const CborValue& value, platform::CborRead<T> (*reader)(CborDecoder&)) {
  return testing::decode_bytes(testing::bytes_of(value), reader);
}

TEST(PlateKeyRead, DetailNullOrAbsentAndKeysInAnyOrder) {
  CborValue without_detail = plate_map(null());
  testing::erase_key(without_detail, "detail");
  CborValue reordered = plate_map(null());
  std::reverse(reordered.entries().begin(), reordered.entries().end());
  // The unknown key holds a map with an array inside, so skipping it means stepping over a nested
  // value and not just one item.
  testing::append_entry(reordered, "extra", map({{text("x"), array({})}}));
  CborValue empty_detail = plate_map(text(""));
  // An empty text is a value of its own: it has to come back as "" and must not be folded into the
  // absent detail.
  PlateKey with_empty = kPlate;
  with_empty.detail = "";

  const struct {
    const char* name;
    CborValue value;
    PlateKey expected;
  } cases[] = {{"null detail", plate_map(null()), kPlate},
               {"no detail", without_detail, kPlate},
               {"reordered with an extra key", reordered, kPlate},
               {"empty detail", empty_detail, with_empty}};
  for (const auto& c : cases) {
    const auto streamed = from_stream<PlateKey>(c.value, deserialize_plate_key_cbor);
    // ASSERT leaves the test before a failed read is dereferenced on the next line.
    ASSERT_TRUE(streamed) << c.name << ": " << streamed.error().text();
    EXPECT_EQ(*streamed, c.expected) << c.name;
    const auto held = deserialize_plate_key_content(c.value);
    ASSERT_TRUE(held) << c.name << ": " << held.error().text();
    EXPECT_EQ(*held, c.expected) << c.name;
  }
}

// Pairs each refused shape with its message per road. The stream wants a map and refuses a
// sequence by type, while the in-memory road also knows an array form and so complains about the
// length: 2 elements where PlateKey has 5.
TEST(PlateKeyRead, RefusalsOnBothRoads) {
  CborValue without_batch = plate_map(null());
  testing::erase_key(without_batch, "batch");
  CborValue condition_twice = plate_map(null());
  // The second condition is a number, which would be the wrong type for it. The expected duplicate
  // message shows that a repeated key is caught before its value is judged.
  testing::append_entry(condition_twice, "condition", count(1));
  const struct {
    const char* name;
    CborValue value;
    std::string stream;
    std::string memory;
  } cases[] = {
      {"no batch", without_batch, "missing field `batch`", "missing field `batch`"},
      {"condition twice", condition_twice, "duplicate field `condition`", "duplicate field `condition`"},
      {"short array", array({text("drug"), null()}), "invalid type: sequence, expected map",
       "invalid length 2, expected struct PlateKey with 5 elements"},
      {"text", text("drug"), "invalid type: string, expected map",
       "invalid type: string \"drug\", expected struct PlateKey"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(from_stream<PlateKey>(c.value, deserialize_plate_key_cbor)), c.stream) << c.name;
    EXPECT_EQ(outcome(deserialize_plate_key_content(c.value)), c.memory) << c.name;
  }
}

// Round trip from the writer to both readers. The first diagnostic has no path, plate or
// coordinate and the second has all three, so both states of the optional fields are covered;
// 65535 is the largest row a u16 can hold.
TEST(DiagnosticsRead, WrittenListsReadBackOnBothRoads) {
  const std::vector<Diagnostic> diagnostics = {
      new_warning_diagnostic(DiagnosticCode::PMM_ZERO, "x"),
      Diagnostic{DiagnosticCode::RUNTIME_RECOVERY, DiagnosticSeverity::error, "m", "a/b.txt", kPlate,
                 Coordinate{65535, 1}},
  };
  // The field writer appends the key and the list to an open map.
  platform::MemorySink sink;
  platform::CborEncoder encoder(sink);
  // The declared length of 1 is used up by the single `diagnostics` entry, so the sink then holds
  // one complete item that tree_of can parse.
  ASSERT_TRUE(encoder.begin_map(1));
  ASSERT_TRUE(serialize_diagnostics_cbor(encoder, diagnostics));
  CborValue written = testing::tree_of(sink.bytes);
  const CborValue list = testing::node_at(written, {"diagnostics"});
  const auto streamed = from_stream<std::vector<Diagnostic>>(list, deserialize_diagnostic_cbor);
  ASSERT_TRUE(streamed) << streamed.error().text();
  EXPECT_EQ(*streamed, diagnostics);
  const auto held = read_diagnostics_content(list);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(*held, diagnostics);
}

TEST(DiagnosticsRead, RecordFormsAndRefusals) {
  // The refusal quotes the whole list, so a renamed, added or reordered code must be changed here
  // too. There are 19 names, so valid indexes run from 0 to 18; the index cases below use 9, which
  // reads in memory, and 19, the first one out of range.
  const std::string all_codes =
      "`IGNORED_FILE`, `MALFORMED_FILE`, `MISSING_PHENOTYPE`, `DUPLICATE_COORDINATE`, `UNSUPPORTED_DIMENSIONS`, "
      "`COORDINATE_MISMATCH`, `MIXED_ZERO_MISSING`, `EDGE_TEST_UNDEFINED`, `EDGE_CORRECTION_SKIPPED`, `PMM_ZERO`, "
      "`EDGE_MEDIAN_ZERO`, `INSUFFICIENT_DATA`, `SCORE_IQR_ZERO`, `GENE_MAP_MISSING`, `INVALID_DENOMINATOR`, "
      "`CAPPED_OBSERVATION`, `COMPATIBILITY_ORACLE_REQUIRED`, `HISTORICAL_EQUAL_CLASS_FAILURE`, `RUNTIME_RECOVERY`";
  // {code PMM_ZERO, severity warning, message "x"} with `key` set to `value` (replaced or appended).
  auto diagnostic = [](std::string_view key = {}, CborValue value = CborValue::null()) {
    CborValue record =
        map({{text("code"), text("PMM_ZERO")}, {text("severity"), text("warning")}, {text("message"), text("x")}});
    // An empty key asks for the unedited record, and the value argument is then ignored.
    if (key.empty()) return record;
    // A null pointer means the key is absent. Replacing in place keeps the key single; appending
    // `code` or `severity` regardless would turn an edit into a duplicate-key case.
    if (CborValue* present = testing::entry_value(record, key)) {
      *present = std::move(value);
    } else {
      testing::append_entry(record, key, std::move(value));
    }
    return record;
  };
  CborValue no_severity = diagnostic();
  testing::erase_key(no_severity, "severity");
  CborValue no_message = diagnostic();
  testing::erase_key(no_message, "message");
  CborValue code_twice = diagnostic();
  testing::append_entry(code_twice, "code", text("PMM_ZERO"));
  // Only the key is given, so the default value, null, is appended under `path`.
  CborValue null_path_and_plate = diagnostic("path");
  testing::append_entry(null_path_and_plate, "plate", null());
  // In memory a byte string may stand for a text, so the message given as bytes reads there, but
  // the path must also be valid UTF-8: 0xC3 opens a two-byte sequence and "(" cannot continue it.
  // Rows stop at 65535, the u16 maximum, on both roads. An array needs code, severity and message;
  // the three optional fields after them may be left off, so 3 elements read, 2 are too few and 7
  // are more than the 6 fields.
  const struct {
    const char* name;
    CborValue element;
    std::string stream;  // "" reads
    std::string memory;
  } cases[] = {
      {"null path and plate", null_path_and_plate, "", ""},
      {"no severity", no_severity, "missing field `severity`", "missing field `severity`"},
      {"no message", no_message, "missing field `message`", "missing field `message`"},
      {"nothing", map({}), "missing field `code`", "missing field `code`"},
      {"code twice", code_twice, "duplicate field `code`", "duplicate field `code`"},
      {"code in lower case", diagnostic("code", text("pmm_zero")),
       "unknown variant `pmm_zero`, expected one of " + all_codes,
       "unknown variant `pmm_zero`, expected one of " + all_codes},
      {"code by index", diagnostic("code", map({{count(9), map({})}})),
       "invalid type: integer `9`, expected str or bytes", ""},
      {"code index 19", diagnostic("code", map({{count(19), map({})}})),
       "invalid type: integer `19`, expected str or bytes",
       "invalid value: integer `19`, expected variant index 0 <= i < 19"},
      {"severity Warning", diagnostic("severity", text("Warning")),
       "unknown variant `Warning`, expected one of `info`, `warning`, `error`",
       "unknown variant `Warning`, expected one of `info`, `warning`, `error`"},
      {"message as bytes", diagnostic("message", bytes("x")), "invalid type: bytes, expected string", ""},
      {"path not UTF-8", diagnostic("path", bytes("\xC3(")), "invalid type: bytes, expected string",
       "invalid value: byte array, expected path string"},
      {"row 65535", diagnostic("coordinate", map({{text("row"), count(65535)}, {text("column"), count(1)}})), "", ""},
      {"row 65536", diagnostic("coordinate", map({{text("row"), count(65536)}, {text("column"), count(1)}})),
       "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16"},
      {"column only", diagnostic("coordinate", map({{text("column"), count(1)}})), "missing field `row`",
       "missing field `row`"},
      {"array of three", array({text("PMM_ZERO"), text("warning"), text("x")}), "invalid type: sequence, expected map",
       ""},
      {"array of two", array({text("PMM_ZERO"), text("warning")}), "invalid type: sequence, expected map",
       "invalid length 2, expected struct Diagnostic with 6 elements"},
      {"array of seven", array({text("PMM_ZERO"), text("warning"), text("x"), null(), null(), null(), null()}),
       "invalid type: sequence, expected map", "invalid length 7, expected 6 elements in sequence"},
  };
  for (const auto& c : cases) {
    // Both readers take a list, so the element under test is wrapped in a list of one.
    const CborValue list = array({c.element});
    EXPECT_EQ(outcome(from_stream<std::vector<Diagnostic>>(list, deserialize_diagnostic_cbor)), c.stream) << c.name;
    EXPECT_EQ(outcome(read_diagnostics_content(list)), c.memory) << c.name;
  }
  // The table only shows that three elements read; this checks where they land, with code,
  // severity and message taken by position and the remaining fields left empty.
  const auto short_form = read_diagnostics_content(array({array({text("PMM_ZERO"), text("warning"), text("x")})}));
  ASSERT_TRUE(short_form);
  EXPECT_EQ(*short_form, std::vector{new_warning_diagnostic(DiagnosticCode::PMM_ZERO, "x")});
  EXPECT_EQ(outcome(read_diagnostics_content(map({}))), "invalid type: map, expected a sequence");
  EXPECT_EQ(outcome(from_stream<std::vector<Diagnostic>>(map({}), deserialize_diagnostic_cbor)),
            "invalid type: map, expected array");
}

TEST(EnumerationRead, DisabledReasonAndProfileForms) {
  using Reason = DisabledComponentReason;
  // An indefinite-length text: 0x7F opens it, 0x6D is one chunk of 13 bytes (0x60 + 13), which is
  // the length of the name, and 0xFF closes it.
  const std::string indefinite_profile = "\x7F\x6Dscientific_v1\xFF";
  // A variant is a text or a map with one key, whose value is the variant's content. The roads
  // differ on that content: the stream lets null pass as the unit, while in memory null is
  // refused. Two variants exist, so index 2 is the first one out of range in memory; the stream
  // takes no index at all.
  const struct {
    const char* name;
    std::string bytes;
    std::string stream;  // "" reads
    std::string memory;
  } reasons[] = {
      {"text", testing::bytes_of(text("user_requested")), "", ""},
      {"byte string", testing::bytes_of(bytes("user_requested")), "invalid type: bytes, expected enum",
       "invalid type: byte array, expected string or map"},
      {"integer", testing::bytes_of(count(1)), "invalid type: integer `1`, expected enum",
       "invalid type: integer `1`, expected string or map"},
      {"unknown", testing::bytes_of(text("user")),
       "unknown variant `user`, expected `user_requested` or `dependency_disabled`",
       "unknown variant `user`, expected `user_requested` or `dependency_disabled`"},
      {"map of two", testing::bytes_of(map({{text("user_requested"), map({})}, {text("x"), map({})}})),
       "invalid type: map, expected enum", "invalid value: map, expected map with a single key"},
      {"index 2", testing::bytes_of(map({{count(2), map({})}})), "invalid type: integer `2`, expected str or bytes",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"unit that is null", testing::bytes_of(map({{text("user_requested"), null()}})), "",
       "invalid type: null, expected unit"},
      {"variant key a float", testing::bytes_of(map({{CborValue::floating(1.5), map({})}})),
       "invalid type: floating point `1.5`, expected str or bytes",
       "invalid type: floating point `1.5`, expected variant identifier"},
  };
  for (const auto& c : reasons) {
    const auto streamed = testing::decode_bytes(c.bytes, [](CborDecoder& d) { return read_disabled_reason_cbor(d); });
    EXPECT_EQ(outcome(streamed), c.stream) << c.name;
    // The rows that read on the stream all spell user_requested, so one expected value serves
    // them.
    if (streamed) {
      EXPECT_EQ(*streamed, Reason::user_requested) << c.name;
    }
    const auto held = read_disabled_reason_content(testing::tree_of(c.bytes));
    EXPECT_EQ(outcome(held), c.memory) << c.name;
  }

  // Profile names are read from the stream only. 0xC6 is a tag in front of the name and is passed
  // over. The indefinite text is refused although its content is right, because the name has to be
  // one whole text.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } profiles[] = {
      {"tagged", "\xC6" + testing::bytes_of(text("scientific_v1")), ""},
      {"capitalised", testing::bytes_of(text("Scientific_v1")),
       "unknown variant `Scientific_v1`, expected one of `quorvane_compatible_v1`, `scientific_v1`, `scientific_v2`"},
      {"indefinite text", indefinite_profile, "invalid type: string, expected str or bytes"},
      {"one-entry map, value consumed", testing::bytes_of(map({{text("scientific_v1"), array({count(1)})}})), ""},
  };
  for (const auto& c : profiles) {
    const auto read = testing::decode_bytes(c.bytes, [&](CborDecoder& d) -> platform::CborRead<AnalysisProfile> {
      auto profile = read_analysis_profile_cbor(d);
      // Success must leave the decoder at the end of the item. In the map case this shows that the
      // array [1] behind the key was consumed, since otherwise the next read would start inside
      // it.
      if (profile) {
        EXPECT_EQ(d.offset(), c.bytes.size()) << c.name;
      }
      return profile;
    });
    EXPECT_EQ(outcome(read), c.message) << c.name;
    if (read) {
      EXPECT_EQ(*read, AnalysisProfile::scientific_v1) << c.name;
    }
  }
}

TEST(EnumerationRead, ProfileNameTakesANestingLevel) {
  // With no level left, even a bare name cannot be read.
  const std::string name = testing::bytes_of(text("scientific_v1"));
  // The decoder is set up by hand so that the test can choose its limits. The scratch space is
  // ample for a 13-character name, which leaves the nesting budget of 0 as the reason for the
  // refusal.
  platform::MemorySource source(name);
  CborDecoder decoder(source, platform::CborLimits{.scratch_bytes = 4096, .nesting_budget = 0});
  const auto read = read_analysis_profile_cbor(decoder);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), platform::CborDecodeError::Kind::recursion_limit);
}

TEST(MannWhitneyContent, InMemoryForms) {
  // One value per field, in the order of MannWhitneyResult. The third and fifth are integers on
  // purpose: in memory an integer is accepted for a floating point field, so 7 becomes 7.0.
  const std::vector<CborValue> fields = {count(3),
                                         count(4),
                                         count(7),
                                         CborValue::floating(5.0),
                                         count(7),
                                         CborValue::floating(0.5),
                                         text("two_sided"),
                                         map({{text("exact"), map({})}}),
                                         CborValue::boolean(false),
                                         CborValue::boolean(true)};
  const auto as_array = read_mann_whitney_result_content(array(fields));
  ASSERT_TRUE(as_array) << as_array.error().text();
  EXPECT_EQ(*as_array, (MannWhitneyResult{3, 4, 7.0, 5.0, 7.0, 0.5, MannWhitneyAlternative::two_sided,
                                          MannWhitneyMethod::exact, false, true}));

  // One element fewer and one more than the 10 fields. The two refusals are worded differently:
  // too few names the struct, too many names only the count.
  std::vector<CborValue> nine(fields.begin(), fields.end() - 1);
  std::vector<CborValue> eleven = fields;
  eleven.push_back(null());
  EXPECT_EQ(outcome(read_mann_whitney_result_content(array(nine))),
            "invalid length 9, expected struct MannWhitneyResult with 10 elements");
  EXPECT_EQ(outcome(read_mann_whitney_result_content(array(eleven))),
            "invalid length 11, expected 10 elements in sequence");
  std::vector<CborValue> capital = fields;
  // Position 7 is the method, which this test also gives as a one-key map, as a capitalised text
  // and as bytes.
  capital[7] = text("Exact");
  EXPECT_EQ(outcome(read_mann_whitney_result_content(array(capital))),
            "unknown variant `Exact`, expected `exact` or `asymptotic`");
  std::vector<CborValue> method_bytes = fields;
  method_bytes[7] = bytes("exact");
  EXPECT_EQ(outcome(read_mann_whitney_result_content(array(method_bytes))),
            "invalid type: byte array, expected string or map");

  // Field indexes as keys: 2 names mean_u, 7 names nothing and its value is never looked at.
  const CborValue replicate = map(
      {{text("plate"), plate_map(null())}, {count(1), count(2)}, {count(2), count(9)}, {count(7), text("ignored")}});
  // Text and index keys may be mixed in one map. Key 1 sets the comparisons to 2, key 2 turns the
  // integer 9 into 9.0, and the last field has no key and stays empty.
  const auto replicates = read_replicate_summaries_content(array({replicate}));
  ASSERT_TRUE(replicates) << replicates.error().text();
  EXPECT_EQ(*replicates, (std::vector{ReplicateQcSummary{kPlate, 2, 9.0, std::nullopt}}));
  // The second n_a is a text, yet the duplicate is what gets reported, so the repeated key is
  // caught before its value is read.
  const CborValue n_a_twice = map({{text("n_a"), count(1)}, {text("n_a"), text("bad")}});
  EXPECT_EQ(outcome(read_mann_whitney_result_content(n_a_twice)), "duplicate field `n_a`");
  // CBOR stores a negative number as -1 - n, so an argument of 0 is the integer -1. As a key it is
  // no field index and is refused, unlike an unknown positive index, which is skipped.
  EXPECT_EQ(outcome(read_mann_whitney_result_content(map({{CborValue::negative_integer(0), count(1)}}))),
            "invalid type: integer `-1`, expected field identifier");
  EXPECT_EQ(outcome(read_replicate_summaries_content(array(
                {map({{text("plate"), plate_map(null())}, {text("comparisons"), CborValue::negative_integer(0)}})}))),
            "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace qc_field_read_test
}  // namespace tarvix::core
