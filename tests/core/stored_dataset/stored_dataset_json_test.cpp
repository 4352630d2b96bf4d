/*
 * Tests the JSON form of a stored dataset, from the in-memory record to text and back, and then as
 * a file on disk. The `stage` tag selects between the imported and the normalized record. Faults
 * in the text or the tag are reported with a line and column, while faults found in the record
 * itself have none. Most reading tests start from one valid document and use edit to change a
 * small part, then compare either the record or the exact message. The file tests add the rules
 * for existing targets and for writes that fail.
 */
#include "core/stored_dataset/stored_dataset_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <limits>
#include <string>

#include "tests/support/dataset_samples.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace stored_dataset_json_test {
namespace {

using testing::full_external;
using testing::plate_of;
using testing::ScratchDir;

// Details, presence masks, plate provenance with and without a time, missing values, extreme numbers.
DatasetData varied_data() {
  // Two rows by three columns give six wells, so the indexes below run from 0 to 5 and the
  // presence mask needs six entries.
  Plate first = plate_of("compound", 2, 3);
  first.key.detail = "10 uM";
  first.values[1] = std::nullopt;
  first.values[2] = -0.0;
  first.values[3] = 1e16;
  // The smallest positive double, which a writer with too few digits or a reader that flushes tiny
  // numbers would lose.
  first.values[4] = 5e-324;
  // The sum is 0.30000000000000004, not 0.3, so it comes back equal only if all 17 significant
  // digits are written.
  first.values[5] = 0.1 + 0.2;
  first.coordinate_present = {true, false, true, true, true, true};
  first.provenance = Provenance{"/screens/plate-0001.csv", 4096, 1700000000};
  Plate second = plate_of("dmso", 1, 2);
  // An empty detail differs from an absent one, and the round trip must keep them apart.
  second.key.detail = "";
  second.provenance = Provenance{"p.csv", 12, std::nullopt};
  return DatasetData{"size", {first, second}};
}

// Builds an imported record whose optional parts, the import configuration and the external
// provenance, are both filled, so the round trip passes through them.
StoredDataset varied_imported() {
  RoroConfig config = default_roro_config();
  config.dimensions = PlateDimensions{16, 24};
  config.missing_tokens = {};
  config.coordinate_policy = CoordinatePolicy::per_plate;
  ArtifactProvenance provenance;
  provenance.parent_artifact_hash = "parent";
  provenance.external = full_external();
  // Texts that need escapes and the largest size.
  provenance.external->validation_warnings.push_back("a \"quoted\"\twarning \xC3\xA9");
  // A double cannot hold 18446744073709551615 exactly, so this value survives only if sizes stay
  // integers from the text to the record.
  provenance.external->sources[1].size = std::numeric_limits<std::uint64_t>::max();
  return build_imported_stored_dataset(ImportedDataset{varied_data()}, AnalysisProfile::scientific_v2, config,
                                       provenance);
}

// The builder is given no separate profile: the stored record takes it from the normalization
// settings. The seed is the largest 64-bit value, which would change if it passed through a
// double.
StoredDataset varied_normalized() {
  NormalizationConfig normalization;
  normalization.profile = AnalysisProfile::scientific_v1;
  normalization.numeric.random_seed = std::numeric_limits<std::uint64_t>::max();
  normalization.edge_alpha = 1e-20;
  normalization.max_value = 2.5;
  ArtifactProvenance provenance;
  provenance.exclusion_plan_hash = "plan";
  return build_normalized_stored_dataset(NormalizedDataset{varied_data(), normalization, NormalizedOrigin::curated},
                                         provenance);
}

// Returns the text even when writing failed. EXPECT is used because ASSERT cannot stand in a
// function that returns a value.
std::string written(const StoredDataset& stored) {
  platform::MemorySink sink;
  const auto result = write_stored_dataset_json(sink, stored);
  EXPECT_TRUE(result) << result.error().message();
  return sink.bytes;
}

Result<StoredDataset> read_text(std::string_view text) {
  platform::MemorySource source(text);
  return read_stored_dataset_json(source);
}

// The message of the failure of reading `text`, or "ok".
std::string outcome(std::string_view text) {
  const auto read = read_text(text);
  return read ? "ok" : read.error().message();
}

// `text` with the first `from` replaced by `to`; the test fails when `from` is not there.
std::string edit(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Calling replace with npos would throw, so a text that was not found is recorded as a failure
  // above and the input is returned unchanged.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(StoredDatasetJson, BothStagesReadBackToAnEqualRecord) {
  // Equality of the whole record is the check here, so a field that the writer or the reader
  // forgets shows up as soon as its value differs from the default.
  for (const StoredDataset& stored : {varied_imported(), varied_normalized()}) {
    const auto read = read_text(written(stored));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, stored);
  }
  // Empty lists, no settings, no plates.
  const StoredDataset bare = build_imported_stored_dataset(ImportedDataset{DatasetData{"", {}}},
                                                           AnalysisProfile::quorvane_compatible_v1, std::nullopt, {});
  EXPECT_EQ(read_text(written(bare)), bare);
}

// Fixes the exact bytes of the imported stage. Absent options are written as null, but an empty
// presence mask stays an empty array. A whole number keeps its fraction as `1.0`, and large or
// small ones use an exponent, as in `1e16` and `1.5e-7`.
TEST(StoredDatasetJson, WritesTheImportedStageCompactInFieldOrder) {
  Plate plate = plate_of("c", 1, 5);
  // The last well is present but holds NaN. JSON has no such number, so it is written as null, the
  // same as the missing second well.
  plate.values = {1.0, std::nullopt, 1e16, 1.5e-7, std::numeric_limits<double>::quiet_NaN()};
  plate.provenance = Provenance{"a.csv", 10, std::nullopt};
  ArtifactProvenance provenance;
  provenance.manifest_hash = "m";
  const StoredDataset stored = build_imported_stored_dataset(ImportedDataset{DatasetData{"size", {plate}}},
                                                             AnalysisProfile::quorvane_compatible_v1, std::nullopt,
                                                             provenance);
  const std::string text = written(stored);
  EXPECT_EQ(text,
            R"({"stage":"imported","creator_version":"0.1.0","profile":"quorvane_compatible_v1",)"
            R"("provenance":{"parent_artifact_hash":null,"manifest_hash":"m","exclusion_plan_hash":null,"external":null},)"
            R"("import_configuration":null,"dataset":{"data":{"phenotype":"size","plates":[{)"
            R"("key":{"condition":"c","detail":null,"source_plate":"p1","batch":"b1","replicate":"r1"},)"
            R"("dimensions":{"rows":1,"columns":5},"phenotype":"size","values":[1.0,null,1e16,1.5e-7,null],)"
            R"("coordinate_present":[],"provenance":{"source_path":"a.csv","source_size":10,"modified_unix_seconds":null}}]}}})");

  // The present NaN comes back as a missing value; everything else as written.
  const auto read = read_text(text);
  ASSERT_TRUE(read) << read.error().message();
  const Plate& back = std::get<StoredDataset::Imported>(read->value).dataset.data.plates.at(0);
  EXPECT_EQ(back.values[4], std::nullopt);
  // Comparing the bits is stricter than comparing the numbers, since it also tells apart values
  // that are equal as doubles, such as the two zeros.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*back.values[0]), std::bit_cast<std::uint64_t>(1.0));
}

// The key import_configuration is left out altogether here, while the imported stage writes it as
// null when there is none. The numbers in the expected text are the defaults of
// NormalizationConfig, so a change to a default will also break this test.
TEST(StoredDatasetJson, WritesTheNormalizedStageWithoutImportSettings) {
  NormalizationConfig normalization;
  normalization.profile = AnalysisProfile::scientific_v1;
  const StoredDataset stored = build_normalized_stored_dataset(
      NormalizedDataset{DatasetData{"size", {}}, normalization, NormalizedOrigin::direct}, {});
  EXPECT_EQ(written(stored),
            R"({"stage":"normalized","creator_version":"0.1.0","profile":"scientific_v1",)"
            R"("provenance":{"parent_artifact_hash":null,"manifest_hash":null,"exclusion_plan_hash":null,"external":null},)"
            R"("dataset":{"data":{"phenotype":"size","plates":[]},"normalization":{"profile":"scientific_v1",)"
            R"("numeric":{"variance_divisor":"population","missing_value_policy":"empty_and_na_n_tokens",)"
            R"("summation_method":"neumaier","absolute_tolerance":1e-12,"relative_tolerance":1e-10,"random_seed":0},)"
            R"("zero_policy":"mixed_replicate_zeros_are_missing","edge_effect_method":"historical_mann_whitney",)"
            R"("edge_alpha":0.05,"edge_intersection":"published_precedence","undefined_edge":"skip_correction",)"
            R"("max_value":null},"origin":"direct"}})");
}

TEST(StoredDatasetJson, WritesExternalProvenanceInFieldOrder) {
  ArtifactProvenance provenance;
  provenance.external = full_external();
  // Cutting the lists down to one entry keeps the expected text short. The warnings are emptied to
  // show that an empty list is still written, and a recovered setting appears as an array of two
  // texts.
  provenance.external->sources.resize(1);
  provenance.external->recovered_settings.resize(1);
  provenance.external->validation_warnings.clear();
  platform::JsonWriter writer;
  write_artifact_provenance(writer, provenance);
  EXPECT_EQ(writer.take_document(),
            R"({"parent_artifact_hash":null,"manifest_hash":null,"exclusion_plan_hash":null,"external":{)"
            R"("contract":{"adapter_schema":"quorvane-adapter","adapter_version":3,"reference_version":"reference 2024.1",)"
            R"("contract_hash":"contract-hash-0123456789"},"sources":[{"canonical_path":"/data/screens/plate-a.csv",)"
            R"("sha256":"a1b2c3d4e5f6a7b8c9d0","size":1234}],"canonical_content_hash":"content-hash-abcdefabcdef",)"
            R"("recovered_settings":[["phenotype","colony size"]],"unrecoverable_settings":["edge correction threshold",""],)"
            R"("validation_warnings":[],"imported_unix_seconds":1700000000,"tarvix_executable_sha256":"executable-sha256-ffffffff",)"
            R"("tarvix_source_identity":"git:0123abcd"}})");
}

// Leaves out the optional keys detail, coordinate_present and provenance, so a document made from
// it also tests their defaults.
const std::string kPlate =
    R"({"key":{"condition":"c","source_plate":"p","batch":"b","replicate":"r"},"dimensions":{"rows":1,"columns":2},)"
    R"("phenotype":"size","values":[1,null]})";
// Must stay below kPlate. Both strings are built at start-up in the order of their definitions,
// and this one copies the other.
const std::string kImported = R"({"stage":"imported","creator_version":"0.1.0","profile":"scientific_v1",)"
                              R"("provenance":{},"dataset":{"data":{"phenotype":"size","plates":[)" +
                              kPlate + "]}}}";

// Spells out by hand the record that kImported describes, without the builder, so that the reader
// is compared with independent values. The two must be changed together.
StoredDataset base_imported() {
  Plate plate;
  plate.key = PlateKey{ConditionId{"c"}, std::nullopt, SourcePlateId{"p"}, BatchId{"b"}, ReplicateId{"r"}};
  plate.dimensions = PlateDimensions{1, 2};
  plate.phenotype = "size";
  plate.values = {1.0, std::nullopt};
  return StoredDataset{StoredDataset::Imported{"0.1.0", AnalysisProfile::scientific_v1, {}, std::nullopt,
                                              ImportedDataset{DatasetData{"size", {plate}}}}};
}

// Each text differs from kImported in form only and must give the same record. The number 1 may be
// written as `1.0` or `10e-1`, and white space around the document is allowed. In the array form
// the tag comes first, followed by the five fields in their order. The dataset there is an array
// holding just its data, which in turn holds the phenotype and the list of plates.
TEST(StoredDatasetJson, ReadsEveryAcceptedFormOfTheSameRecord) {
  const std::string cases[] = {
      kImported,
      // The tag anywhere; optional keys null; unknown keys at every level whatever their value.
      edit(edit(kImported, R"("stage":"imported",)", ""), R"("dataset":)", R"("stage":"imported","dataset":)"),
      edit(kImported, R"("provenance":{})", R"("provenance":{"comment":[1,{}]},"import_configuration":null)"),
      edit(kImported, R"("data":)", R"("normalization":{"profile":"scientific_v2"},"origin":"curated","data":)"),
      edit(kImported, R"("condition":"c")", R"("condition":"c","detail":null,"comment":null)"),
      edit(kImported, R"("values":[1,null])", R"("values":[1.0,null],"provenance":null)"),
      edit(kImported, R"("values":[1,null])", R"("values":[10e-1,null],"coordinate_present":[])"),
      edit(kImported, R"({"stage")", R"( {"comment":"x","stage")") + " \n\t\r ",
      // Array forms, and the profile and provenance in their other forms.
      edit(kImported, R"("provenance":{})", R"("provenance":[null,null,null,null])"),
      edit(kImported, R"("profile":"scientific_v1")", R"("profile":{"scientific_v1":null})"),
      R"(["imported","0.1.0","scientific_v1",{},null,[["size",[[["c",null,"p","b","r"],[1,2],"size",[1,null],[],null]]]]])",
  };
  for (const std::string& text : cases) {
    const auto read = read_text(text);
    ASSERT_TRUE(read) << text << "\n" << read.error().message();
    EXPECT_EQ(*read, base_imported()) << text;
  }
}

TEST(StoredDatasetJson, ReadsOptionalPlateFieldsAndSettings) {
  // The inner edit gives three values and three presence flags, and the outer one raises the
  // columns to 3 to match. The modification time is left out and must be read as absent.
  const auto read = read_text(edit(
      edit(kImported, R"("values":[1,null])",
           R"("values":[1,2.5,null],"coordinate_present":[true,false,true],)"
           R"("provenance":{"source_path":"a.csv","source_size":18446744073709551615})"),
      R"("columns":2)", R"("columns":3)"));
  ASSERT_TRUE(read) << read.error().message();
  const Plate& plate = std::get<StoredDataset::Imported>(read->value).dataset.data.plates.at(0);
  EXPECT_EQ(plate.values, (std::vector<std::optional<double>>{1.0, 2.5, std::nullopt}));
  EXPECT_EQ(plate.coordinate_present, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(plate.provenance, (Provenance{"a.csv", std::numeric_limits<std::uint64_t>::max(), std::nullopt}));

  // An empty object means the default configuration, which is not the same as the key being null
  // or missing: those leave no configuration at all.
  const auto configured = read_text(edit(kImported, R"("provenance":{})", R"("provenance":{},"import_configuration":{})"));
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_EQ(std::get<StoredDataset::Imported>(configured->value).import_configuration, default_roro_config());
}

// The file's profile and the one in its normalization settings differ, and both are kept as
// written. The creator version is not compared with the current one either. An
// import_configuration has no place in this stage and is skipped like an unknown key, so its
// wrongly typed phenotype does no harm.
TEST(StoredDatasetJson, ReadsANormalizedFileWithoutComparingItsProfiles) {
  const auto read = read_text(
      R"({"creator_version":"9.9","profile":"scientific_v2","provenance":{"manifest_hash":"m"},)"
      R"("import_configuration":{"phenotype":5},"stage":"normalized","dataset":{"origin":{"curated":null},)"
      R"("normalization":{"profile":"scientific_v1"},"data":{"phenotype":"size","plates":[]}}})");
  ASSERT_TRUE(read) << read.error().message();
  const auto& normalized = std::get<StoredDataset::Normalized>(read->value);
  EXPECT_EQ(normalized.creator_version, "9.9");
  EXPECT_EQ(normalized.profile, AnalysisProfile::scientific_v2);
  EXPECT_EQ(normalized.provenance.manifest_hash, "m");
  EXPECT_EQ(normalized.dataset.normalization.profile, AnalysisProfile::scientific_v1);
  EXPECT_EQ(normalized.dataset.origin, NormalizedOrigin::curated);
}

TEST(StoredDatasetJson, RefusesTheTextAndTheTagWithAPosition) {
  const std::string serialization = "serialization error: ";
  // The nesting rows start with 24 characters. The document is level 1, so the 127th bracket would
  // be level 128 and is refused at column 24 + 127 = 151. With 126 brackets the depth is fine, and
  // reading goes on to the end of the text at 24 + 252 + 1 = 277.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{}", "missing field `stage` at line 1 column 2"},
      {"{\n  \"comment\": 1\n}", "missing field `stage` at line 3 column 1"},
      {edit(kImported, "\"imported\"", "\"Imported\""),
       "unknown variant `Imported`, expected `imported` or `normalized` at line 1 column 19"},
      {edit(kImported, "\"imported\"", "1"), "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {edit(kImported, R"("creator_version")", R"("stage":"imported","creator_version")"),
       "duplicate field `stage` at line 1 column 28"},
      {"5", "invalid type: integer `5`, expected internally tagged enum StoredDataset at line 1 column 1"},
      {"\"imported\"", "invalid type: string \"imported\", expected internally tagged enum StoredDataset at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"stage":"imported",)", "EOF while parsing a value at line 1 column 20"},
      {R"({"stage":"imported","x":[1,]})", "trailing comma at line 1 column 28"},
      {kImported + " x", "trailing characters at line 1 column " + std::to_string(kImported.size() + 2)},
      {kImported + "{}", "trailing characters at line 1 column " + std::to_string(kImported.size() + 1)},
      {"[]", "missing field `stage` at line 1 column 2"},
      // The document object is the first of 127 levels allowed, also inside an ignored key.
      {R"({"stage":"imported","x":)" + std::string(127, '['), "recursion limit exceeded at line 1 column 151"},
      {R"({"stage":"imported","x":)" + std::string(126, '[') + std::string(126, ']') + ",",
       "EOF while parsing a value at line 1 column 277"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), serialization + c.message) << c.text;
}

// The order of checks matters when several things are wrong. Values are read as they come, and
// absent keys are looked for at the end of a record. So the broken dataset in
// `{"stage":"normalized","dataset":{}}` is reported before the missing creator_version.
TEST(StoredDatasetJson, RefusesTheRecordWithoutAPosition) {
  const std::string serialization = "serialization error: ";
  // Replacing this part lets a row add further plate keys after the values without writing out the
  // whole document.
  const std::string plate_values = R"("values":[1,null])";
  // Array lengths do not count the tag: `["imported"]` has length 0 and needs 5. An array that is
  // too short names the record it was meant for, while one that is too long only states the number
  // of elements. For integers, 8.0 is refused although it is whole, and 65536 is one more than a
  // u16 can hold.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      // Missing, repeated and null fields; the first missing one in field order is named.
      {R"({"stage":"imported"})", "missing field `creator_version`"},
      {R"({"stage":"normalized","dataset":{"data":{"phenotype":"","plates":[]},"normalization":{},"origin":"direct"}})",
       "missing field `creator_version`"},
      // Values are read in document order, so a broken record before a missing field is named first.
      {R"({"stage":"normalized","dataset":{}})", "missing field `data`"},
      {edit(kImported, R"("provenance":{},)", ""), "missing field `provenance`"},
      {edit(kImported, R"("data":)", R"("data":{"phenotype":"","plates":[]},"data":)"), "duplicate field `data`"},
      {kImported.substr(0, kImported.size() - 1) + R"(,"dataset":{}})", "duplicate field `dataset`"},
      {edit(kImported, R"("creator_version":"0.1.0")", R"("creator_version":null)"),
       "invalid type: null, expected a string"},
      {edit(kImported, plate_values, R"("values":[1,null],"coordinate_present":null)"),
       "invalid type: null, expected a sequence"},
      {edit(kImported, plate_values, R"("values":[1,"2"])"), "invalid type: string \"2\", expected f64"},
      // Integer fields take integer tokens within their range only.
      {edit(kImported, R"("rows":1)", R"("rows":8.0)"), "invalid type: floating point `8.0`, expected u16"},
      {edit(kImported, R"("rows":1)", R"("rows":65536)"), "invalid value: integer `65536`, expected u16"},
      {edit(kImported, plate_values, R"("values":[1,null],"provenance":{"source_path":"a","source_size":-1})"),
       "invalid value: integer `-1`, expected u64"},
      // Enumerations.
      {edit(kImported, "\"scientific_v1\"", "\"Scientific_v1\""),
       "unknown variant `Scientific_v1`, expected one of `quorvane_compatible_v1`, `scientific_v1`, `scientific_v2`"},
      {R"({"stage":"normalized","creator_version":"","profile":"scientific_v1","provenance":{},)"
       R"("dataset":{"data":{"phenotype":"","plates":[]},"normalization":{},"origin":"raw"}})",
       "unknown variant `raw`, expected `direct` or `curated`"},
      // Array forms of the wrong length.
      {R"(["imported"])", "invalid length 0, expected struct variant StoredDataset::Imported with 5 elements"},
      {R"(["normalized","","scientific_v1",{}])", "invalid length 3, expected struct variant StoredDataset::Normalized with 4 elements"},
      {R"(["normalized","","scientific_v1",{},[["",[]],{},"direct"],0])", "invalid length 5, expected 4 elements in sequence"},
      {edit(kImported, R"("provenance":{})", R"("provenance":[null,null,null])"),
       "invalid length 3, expected struct ArtifactProvenance with 4 elements"},
      {edit(kImported, R"("plates":[)" + kPlate, R"("plates":[5)"), "invalid type: integer `5`, expected struct Plate"},
      {edit(kImported, R"({"condition":"c","source_plate":"p","batch":"b","replicate":"r"})", R"(["c",null,"p","b"])"),
       "invalid length 4, expected struct PlateKey with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), serialization + c.message) << c.text;
}

TEST(StoredDatasetJson, ReadsExternalProvenanceInEveryFormAndRefusesItsFaults) {
  // The adapter version is the largest 32-bit value, so the rows below can pass the limit by
  // adding one. The two sources use the object form and the array form side by side in one list,
  // and the trailing `comment` must be ignored.
  const std::string external =
      R"({"contract":{"adapter_schema":"s","adapter_version":4294967295,"reference_version":"v","contract_hash":"h"},)"
      R"("sources":[{"canonical_path":"/a","sha256":"x","size":1},["/b","y",2]],"canonical_content_hash":"c",)"
      R"("recovered_settings":[["k","v"]],"unrecoverable_settings":["u"],"validation_warnings":[],)"
      R"("imported_unix_seconds":7,"tarvix_executable_sha256":"e","tarvix_source_identity":"i","comment":[1,2]})";
  // Puts the given provenance text into the otherwise valid document, so a failure can only come
  // from the provenance.
  const auto document = [](const std::string& provenance) {
    return edit(kImported, R"("provenance":{})", R"("provenance":)" + provenance);
  };

  // Here external comes before manifest_hash, the reverse of the order in which they are written,
  // and the result must not depend on it.
  const auto read = read_text(document(R"({"external":)" + external + R"(,"manifest_hash":"m"})"));
  ASSERT_TRUE(read) << read.error().message();
  const ArtifactProvenance& provenance = read->provenance();
  EXPECT_EQ(provenance.manifest_hash, "m");
  ASSERT_TRUE(provenance.external);
  EXPECT_EQ(provenance.external->contract.adapter_version, 4294967295u);
  EXPECT_EQ(provenance.external->sources,
            (std::vector<ExternalSourceIdentity>{{"/a", "x", 1}, {"/b", "y", 2}}));
  EXPECT_EQ(provenance.external->recovered_settings, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
  EXPECT_EQ(provenance.external->tarvix_source_identity, "i");

  // The array form of the whole record reads the same.
  const auto from_array = read_text(document(
      R"([null,"m",null,[["s",4294967295,"v","h"],[{"canonical_path":"/a","sha256":"x","size":1},["/b","y",2]],"c",)"
      R"([["k","v"]],["u"],[],7,"e","i"]])"));
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_EQ(from_array->provenance(), provenance);
  // An external part of null equals an absent one, so the whole provenance is the default.
  EXPECT_EQ(read_text(document(R"({"external":null})"))->provenance(), ArtifactProvenance{});

  const std::string serialization = "serialization error: ";
  // Recovered settings must be a list of pairs. An object is refused even though it could hold the
  // same keys and values, and so are pairs with one or three texts. The version 4294967296 is one
  // above the 32-bit limit.
  const struct {
    std::string provenance;
    std::string message;
  } cases[] = {
      {R"({"external":{}})", "missing field `contract`"},
      {R"({"external":)" + edit(external, R"(,"tarvix_source_identity":"i")", "") + "}",
       "missing field `tarvix_source_identity`"},
      {R"({"manifest_hash":"a","manifest_hash":"b"})", "duplicate field `manifest_hash`"},
      {R"({"manifest_hash":5})", "invalid type: integer `5`, expected a string"},
      {R"({"external":)" + edit(external, "4294967295", "4294967296") + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"external":)" + edit(external, "4294967295", "-1") + "}", "invalid value: integer `-1`, expected u32"},
      {R"({"external":)" + edit(external, R"([["k","v"]])", R"({"k":"v"})") + "}",
       "invalid type: map, expected a sequence"},
      {R"({"external":)" + edit(external, R"([["k","v"]])", R"([["k","v","w"]])") + "}",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"external":)" + edit(external, R"([["k","v"]])", R"([["k"]])") + "}",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"external":)" + edit(external, R"(["/b","y",2])", R"(["/b","y"])") + "}",
       "invalid length 2, expected struct ExternalSourceIdentity with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(document(c.provenance)), serialization + c.message) << c.provenance;

  // A blank identity is read; the check refuses it later.
  const auto blank = read_text(document(R"({"external":)" + edit(external, R"("tarvix_source_identity":"i")", R"("tarvix_source_identity":" ")") + "}"));
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_FALSE(validate_external_artifact_provenance(blank->provenance()));
}

// Fails on every write, as a full disk would, so the writer meets the error at its first output.
class FailingSink final : public platform::ByteSink {
 public:
  std::error_code write(std::span<const std::uint8_t>) override { return std::make_error_code(std::errc::no_space_on_device); }
};

// Fails on the first read without delivering a byte, so the error cannot be mistaken for an early
// end of the text.
class FailingSource final : public platform::ByteSource {
 public:
  std::expected<std::size_t, std::error_code> read_some(std::uint8_t*, std::size_t) override {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
};

// A bare stream has no path to name, so its failures are serialization errors carrying the
// system's message. The file functions tested below name the target in an I/O error instead.
TEST(StoredDatasetJson, StreamFailuresAreSerializationErrors) {
  FailingSink sink;
  const auto write = write_stored_dataset_json(sink, varied_imported());
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(write.error().message(), "serialization error: " + std::make_error_code(std::errc::no_space_on_device).message());

  FailingSource source;
  const auto read = read_stored_dataset_json(source);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "serialization error: " + std::make_error_code(std::errc::io_error).message());
}

TEST(StoredDatasetJsonFile, RefusesAnExistingTargetUnlessReplacing) {
  ScratchDir dir;
  // Neither `deep` nor `er` exists yet, so the write has to create the parent folders.
  const std::string target = (dir.path() / "deep" / "er" / "out.json").string();
  ASSERT_TRUE(write_stored_dataset_json(platform::Location::outside(target), varied_normalized(), false));
  EXPECT_EQ(dir.read("deep/er/out.json"), written(varied_normalized()));

  // The last argument allows replacing. Without it an existing target is refused, and the file
  // must still hold the first record afterwards. A different record is used so that an overwrite
  // would show.
  const auto refused = write_stored_dataset_json(platform::Location::outside(target), varied_imported(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error at " + target + ": output exists");
  EXPECT_EQ(dir.read("deep/er/out.json"), written(varied_normalized()));

  ASSERT_TRUE(write_stored_dataset_json(platform::Location::outside(target), varied_imported(), true));
  EXPECT_EQ(dir.read("deep/er/out.json"), written(varied_imported()));
  // Neither the refused write nor the two that succeeded may leave a temporary file in the folder.
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(StoredDatasetJsonFile, APathThatIsNotUtf8LeavesTheTargetAsItWas) {
  ScratchDir dir;
  const std::string target = dir.write("out.json", "old").string();
  StoredDataset stored = varied_imported();
  // The byte FF never occurs in UTF-8. It sits in the second plate, after a whole plate that can
  // be written, so the output may already be under way when the error is met.
  std::get<StoredDataset::Imported>(stored.value).dataset.data.plates[1].provenance->source_path = "bad\xFF.csv";
  // Replacing is allowed here, so the refusal can only come from the path. The old content must
  // survive, because a failed write may not touch the target even when it was permitted to replace
  // it.
  const auto failed = write_stored_dataset_json(platform::Location::outside(target), stored, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "serialization error: path contains invalid UTF-8 characters");
  EXPECT_EQ(dir.read("out.json"), "old");
  EXPECT_TRUE(dir.temporaries().empty());
}

}  // namespace
}  // namespace stored_dataset_json_test
}  // namespace tarvix::core
