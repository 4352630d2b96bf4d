// Drives the built program's `qc` command on a small normalized dataset written by the test: the compact
// summary and the observations document with their key orders, settings and source hash, and the
// refusals that leave the output alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/native/dataset_cache.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "core/stored_dataset/stored_dataset_json.hpp"
#include "platform/json_reader.hpp"
#include "platform/sha256.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace qc_command_test {
namespace {

namespace fs = std::filesystem;
using tarvix::platform::JsonObject;
using tarvix::platform::JsonValue;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;
namespace core = tarvix::core;

// Two treatments on one source plate, three replicates each, 8 x 12 plates; the drug carries a detail.
// Values vary by position and replicate, and every plate misses one value.
core::DatasetData screen_data() {
  core::DatasetData data;
  data.phenotype = "size";
  int treatment = 0;
  for (const char* condition : {"control", "drug"}) {
    for (int replicate = 1; replicate <= 3; ++replicate) {
      core::Plate plate;
      // Only the second treatment, number 1, gets a detail, so the tests see both the absent and
      // the present form.
      plate.key = core::PlateKey{core::ConditionId{condition},
                                 treatment == 1 ? std::optional<std::string>("10uM") : std::nullopt,
                                 core::SourcePlateId{"p1"}, core::BatchId{"b1"},
                                 core::ReplicateId{"r" + std::to_string(replicate)}};
      plate.dimensions = core::PlateDimensions{8, 12};
      plate.phenotype = "size";
      for (int position = 0; position < 96; ++position) {
        // The position without a value differs from plate to plate: 10 + replicate + 3 * treatment
        // gives 11, 12 and 13 for the control and 14, 15 and 16 for the drug, so no two plates
        // lack the same place.
        if (position == 10 + replicate + 3 * treatment) {
          plate.values.emplace_back();
        } else {
          // The remainder lies between 0 and 22, so values stay between 100.5 and 123.5. Position
          // 0 of the control's r1 gives 100 + 13 % 23 + 0.5 = 113.5.
          plate.values.emplace_back(100.0 + (position * 7 + replicate * 13 + treatment * 5) % 23 + replicate * 0.5);
        }
      }
      data.plates.push_back(std::move(plate));
    }
    ++treatment;
  }
  return data;
}

// One screen stored four ways: at the normalized and the imported stage, each as a cache file and
// as JSON. Both stages start from the same plates, so a different outcome comes from the stage or
// the file form and not from the values.
struct Datasets {
  ScratchDir dir;
  std::string normalized_cache, normalized_json, imported_cache, imported_json;

  explicit Datasets(core::AnalysisProfile profile) {
    core::NormalizationConfig settings;
    settings.profile = profile;
    auto normalized = core::validate_normalized_dataset(screen_data(), settings, core::NormalizedOrigin::direct);
    // Assertions of the ASSERT kind return from the function and cannot be used in a constructor,
    // so failures here are recorded without stopping.
    EXPECT_TRUE(normalized.has_value());
    const core::StoredDataset stored = core::build_normalized_stored_dataset(*normalized, {});
    normalized_cache = (dir.path() / "normalized.tarvix").string();
    normalized_json = (dir.path() / "normalized.json").string();
    EXPECT_TRUE(core::write_dataset_cache(tarvix::platform::Location::outside(normalized_cache), stored, false).has_value());
    EXPECT_TRUE(core::write_stored_dataset_json(tarvix::platform::Location::outside(normalized_json), stored, false).has_value());

    const core::StoredDataset imported =
        core::build_imported_stored_dataset(core::ImportedDataset{screen_data()}, profile, std::nullopt, {});
    imported_cache = (dir.path() / "imported.tarvix").string();
    imported_json = (dir.path() / "imported.json").string();
    EXPECT_TRUE(core::write_dataset_cache(tarvix::platform::Location::outside(imported_cache), imported, false).has_value());
    EXPECT_TRUE(core::write_stored_dataset_json(tarvix::platform::Location::outside(imported_json), imported, false).has_value());
  }

  // Builds a path only; the refusal test relies on nothing being created there.
  std::string at(const std::string& name) const { return (dir.path() / name).string(); }
};

// Hashes the file's bytes, so the cache and the JSON of one dataset have different hashes and a
// test must pass the very file that qc read.
std::string sha256_of(const std::string& path) {
  return tarvix::platform::sha256_hex(tarvix::testing::read_whole_file(path));
}

// Text that does not parse records a failure naming the path and yields a default value, so an
// empty result is not dereferenced.
JsonValue parsed_file(const std::string& path) {
  auto value = tarvix::platform::parse_json_value(tarvix::testing::read_whole_file(path));
  EXPECT_TRUE(value.has_value()) << path;
  return value ? *value : JsonValue();
}

// std::get throws std::bad_variant_access when the value is of another kind, which googletest
// reports as a failure of the test. The reference points into value, so the parsed document must
// outlive it.
const JsonObject& object_of(const JsonValue& value) { return std::get<JsonObject>(value.data); }
const tarvix::platform::JsonArray& array_of(const JsonValue& value) {
  return std::get<tarvix::platform::JsonArray>(value.data);
}

// The keys as the file gives them.
std::vector<std::string> keys_of(const JsonValue& value) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : object_of(value)) keys.push_back(key);
  return keys;
}

// Returns the first member of that name. An absent key records a failure and returns a reference
// to a static string, which stays valid after the return; treating that string as an object or
// array then throws.
const JsonValue& member(const JsonValue& value, std::string_view key) {
  for (const auto& [name, content] : object_of(value)) {
    if (name == key) return content;
  }
  static const JsonValue absent = std::string("<absent>");
  ADD_FAILURE() << "no member " << key;
  return absent;
}

// Every object at every depth has its keys in strictly ascending byte order.
void expect_sorted_keys(const JsonValue& value, const std::string& where) {
  if (value.is_array()) {
    for (const auto& element : array_of(value)) expect_sorted_keys(element, where + "[]");
  } else if (value.is_object()) {
    const auto keys = keys_of(value);
    // Strictly less also rules out a repeated key. The path in where grows with the depth, for
    // example .z.observations[].coordinate.
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]) << where;
    for (const auto& [key, content] : object_of(value)) expect_sorted_keys(content, where + "." + key);
  }
}

void expect_silent_success(const Finished& run) {
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

using Keys = std::vector<std::string>;

TEST(QcCommand, SummaryStreamsEachRecordInFieldOrder) {
  const Datasets datasets(core::AnalysisProfile::scientific_v1);
  // Each input goes with one format, so two runs cover both file forms and both formats without
  // trying all four combinations.
  const std::pair<std::string, std::string> runs[] = {{datasets.normalized_cache, "human"},
                                                       {datasets.normalized_json, "jsonl"}};
  for (const auto& [input, format] : runs) {
    const std::string output = datasets.at("summary-" + format + ".json");
    expect_silent_success(run_tarvix({"--output-format", format, "qc", input, output}));
    const std::string text = tarvix::testing::read_whole_file(output);
    EXPECT_TRUE(text.starts_with("{\"plate_normality\":")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("]}")) << "nothing after the document";
    // Searching the raw text fixes the order of the settings' keys and the spelling of numbers
    // such as 1.4, and requires source_hash to follow directly after plate_configuration.
    EXPECT_NE(text.find(R"("z_configuration":{"profile":"scientific_v1","threshold":1.4,"grouping":"within_batch"},)"
                        R"("plate_configuration":{"profile":"scientific_v1","exact_limit":200,)"
                        R"("continuity_correction":true,"minimum_sample":2},"source_hash":")" +
                        sha256_of(input) + "\""),
              std::string::npos)
        << "settings objects and the hash of the file read, " << input;

    const JsonValue summary = parsed_file(output);
    EXPECT_EQ(keys_of(summary), (Keys{"plate_normality", "replicate_mean_p", "condition_variance", "diagnostics",
                                      "z_configuration", "plate_configuration", "source_hash",
                                      "threshold_suggestions"}));
    const auto& plates = array_of(member(summary, "plate_normality"));
    // Two treatments with three replicates each. The assertion is fatal because plates[0] is read
    // next.
    ASSERT_EQ(plates.size(), 6u);
    // No assessment under this profile: the key is left out, never null.
    EXPECT_EQ(keys_of(plates[0]), (Keys{"plate", "expected", "missing", "smaller", "bigger", "normal", "percent_normal"}));
    EXPECT_EQ(keys_of(member(plates[0], "plate")), (Keys{"condition", "detail", "source_plate", "batch", "replicate"}));
    EXPECT_TRUE(member(member(plates[0], "plate"), "detail").is_null());
    // All 96 places count as expected, including the single one without a value.
    EXPECT_EQ(member(plates[0], "expected"), JsonValue(std::uint64_t{96}));
    EXPECT_EQ(member(plates[0], "missing"), JsonValue(std::uint64_t{1}));

    const auto& replicates = array_of(member(summary, "replicate_mean_p"));
    ASSERT_EQ(replicates.size(), 6u);
    EXPECT_EQ(keys_of(replicates[0]), (Keys{"plate", "comparisons", "mean_u", "mean_p"}));
    // Three replicates of one treatment: r1 is compared with r2 and r3.
    EXPECT_EQ(member(replicates[0], "comparisons"), JsonValue(std::uint64_t{2}));

    // A condition row leaves an absent detail out, unlike a plate key.
    const auto& conditions = array_of(member(summary, "condition_variance"));
    ASSERT_EQ(conditions.size(), 2u);
    EXPECT_EQ(keys_of(conditions[0]),
              (Keys{"condition", "batch", "mean_u_variance", "mean_p_variance", "direct_variance"}));
    EXPECT_EQ(keys_of(conditions[1]),
              (Keys{"condition", "detail", "batch", "mean_u_variance", "mean_p_variance", "direct_variance"}));
    EXPECT_EQ(member(conditions[1], "detail"), JsonValue(std::string("10uM")));

    const auto& suggestions = array_of(member(summary, "threshold_suggestions"));
    ASSERT_FALSE(suggestions.empty());
    for (const auto& suggestion : suggestions) EXPECT_EQ(keys_of(suggestion), (Keys{"metric", "fraction", "threshold"}));
  }
}

TEST(QcCommand, ObservationsDocumentHasSortedKeysAndTheSameSourceHash) {
  const Datasets datasets(core::AnalysisProfile::scientific_v1);
  const std::string full = datasets.at("full.json"), summary = datasets.at("summary.json");
  expect_silent_success(run_tarvix({"qc", "--include-observations", datasets.normalized_cache, full}));
  expect_silent_success(run_tarvix({"qc", datasets.normalized_cache, summary}));

  const JsonValue document = parsed_file(full);
  EXPECT_EQ(keys_of(document), (Keys{"condition", "plate", "source_hash", "z"}));
  expect_sorted_keys(document, "");
  EXPECT_EQ(member(document, "source_hash"), JsonValue(sha256_of(datasets.normalized_cache)));
  // Both document forms must identify the same input, so the hash may not depend on the flag.
  EXPECT_EQ(member(document, "source_hash"), member(parsed_file(summary), "source_hash"));

  const JsonValue& z = member(document, "z");
  EXPECT_EQ(keys_of(z), (Keys{"diagnostics", "observations", "plates"}));
  const auto& observations = array_of(member(z, "observations"));
  ASSERT_EQ(observations.size(), 6u * 96u);
  // Plate r1 of the control misses position 11 (row 1, column 12): its z is null, never left out.
  const JsonValue& missing = observations[11];
  EXPECT_EQ(keys_of(missing), (Keys{"class", "coordinate", "plate", "z"}));
  EXPECT_EQ(member(missing, "class"), JsonValue(std::string("missing")));
  EXPECT_TRUE(member(missing, "z").is_null());
  EXPECT_EQ(keys_of(member(missing, "coordinate")), (Keys{"column", "row"}));
  EXPECT_EQ(member(member(missing, "coordinate"), "column"), JsonValue(std::uint64_t{12}));
  EXPECT_EQ(keys_of(member(missing, "plate")), (Keys{"batch", "condition", "detail", "replicate", "source_plate"}));

  const JsonValue& plate = member(document, "plate");
  EXPECT_EQ(keys_of(plate), (Keys{"diagnostics", "pairs", "replicates"}));
  const auto& pairs = array_of(member(plate, "pairs"));
  // Pairs are formed within a treatment: r1 with r2, r1 with r3 and r2 with r3, three for each of
  // two treatments.
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(keys_of(member(pairs[0], "statistic")),
            (Keys{"alternative", "continuity_correction", "method", "n_a", "n_b", "p_value", "reported_u", "ties", "u_a",
                  "u_b"}));
  // A plate drops only its own missing value, 96 - 1 = 95. Dropping the places that either plate
  // lacks would leave 94, since the two gaps differ.
  EXPECT_EQ(member(member(pairs[0], "statistic"), "n_a"), JsonValue(std::uint64_t{95}));

  // The control has no detail, so its row lacks that key here as in the summary, while the plate
  // keys above still carry it.
  const auto& rows = array_of(member(member(document, "condition"), "summaries"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(keys_of(rows[0]), (Keys{"batch", "condition", "direct_variance", "mean_p_variance", "mean_u_variance"}));
}

TEST(QcCommand, RefusalsLeaveTheOutputAsItWas) {
  const Datasets datasets(core::AnalysisProfile::quorvane_compatible_v1);
  const std::string output = datasets.at("out.json");
  // The imported stage is refused in both file forms, with a wording that depends on the form.
  const struct {
    std::string input;
    std::string message;
  } stages[] = {
      {datasets.imported_json, "invalid configuration: expected normalized JSON; run normalize first"},
      {datasets.imported_cache, "invalid configuration: expected a normalized dataset; run `tarvix normalize` first"},
  };
  for (const auto& c : stages) {
    for (const char* observations : {"", "--include-observations"}) {
      std::vector<std::string> words{"qc", c.input, output};
      // The flag is added only when there is one; an empty word would be passed on as an argument.
      if (*observations != '\0') words.push_back(observations);
      const Finished run = run_tarvix(words);
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err, c.message + "\n");
      EXPECT_FALSE(fs::exists(output));
    }
  }

  for (const char* observations : {"", "--include-observations"}) {
    // Written anew on each pass, because the forced run at the end of the previous pass has
    // replaced the content.
    const fs::path taken = datasets.dir.write("taken.json", "keep me");
    std::vector<std::string> words{"qc", datasets.normalized_cache, taken.string()};
    if (*observations != '\0') words.push_back(observations);
    const Finished refused = run_tarvix(words);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "I/O error at " + taken.string() + ": output exists\n");
    EXPECT_EQ(datasets.dir.read("taken.json"), "keep me");
    // The same words plus the flag, so permission to overwrite is the sole difference from the
    // refused run.
    words.push_back("--force");
    expect_silent_success(run_tarvix(words));
    EXPECT_TRUE(datasets.dir.read("taken.json").starts_with("{\"")) << observations;
  }
  // Covers the refused and the forced runs alike: neither may leave a temporary file.
  EXPECT_TRUE(datasets.dir.temporaries().empty());
}

}  // namespace
}  // namespace qc_command_test
