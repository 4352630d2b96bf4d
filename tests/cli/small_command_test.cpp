// Drives the built program's `small` command on a normalized dataset of four one-row plates: the
// result it writes under each kind of reference and settings form, and its refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/native/dataset_cache.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace small_command_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::expect_command_failure;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;
namespace core = tarvix::core;

// Builds a plate with one row and as many columns as there are values, all of them present. Source
// plate and batch are the same for every plate, so one gene map of four entries serves the whole
// screen.
core::Plate one_row_plate(std::string condition, std::optional<std::string> detail, std::string replicate,
                          std::vector<double> values) {
  core::Plate plate;
  plate.key = core::PlateKey{core::ConditionId{std::move(condition)}, std::move(detail), core::SourcePlateId{"SP1"},
                             core::BatchId{"B1"}, core::ReplicateId{std::move(replicate)}};
  plate.dimensions = core::PlateDimensions{1, static_cast<std::uint16_t>(values.size())};
  plate.phenotype = "size";
  for (const double value : values) plate.values.emplace_back(value);
  return plate;
}

// Columns 1 and 2 hold the wild type, 3 the gene g1, 4 the gene g2. Values are chosen so that every
// ratio is exact: against the wild type on its own plate, ctrl gives g1 2 and 1.5, g2 0.5 twice.
struct SmallScreen {
  ScratchDir dir;
  std::string dataset;
  std::string imported;
  std::string gene_map;

  SmallScreen() {
    core::DatasetData data;
    data.phenotype = "size";
    data.plates = {
        one_row_plate("ctrl", std::nullopt, "R1", {10, 10, 20, 5}),
        one_row_plate("ctrl", std::nullopt, "R2", {8, 8, 12, 4}),
        one_row_plate("drug", "x", "R1", {4, 4, 2, 4}),
        one_row_plate("drug", "x", "R2", {2, 2, 2, 1}),
    };
    // The dataset is put together directly, with no normalization step, so the stored values are
    // the ones listed above and the ratios stay exact. data is copied here because the imported
    // form below needs it again.
    core::NormalizedDataset normalized{data, {}, core::NormalizedOrigin::direct};
    dataset = (dir.path() / "normalized.tarvix").string();
    EXPECT_TRUE(core::write_dataset_cache(tarvix::platform::Location::outside(dataset), core::build_normalized_stored_dataset(normalized, {}), false));
    imported = (dir.path() / "imported.tarvix").string();
    const core::StoredDataset stored = core::build_imported_stored_dataset(
        core::ImportedDataset{data}, core::AnalysisProfile::quorvane_compatible_v1, std::nullopt, {});
    EXPECT_TRUE(core::write_dataset_cache(tarvix::platform::Location::outside(imported), stored, false));
    // The map has no condition or replicate column, so each entry names the gene of that place on
    // all four plates.
    gene_map = dir.write("genes.csv", "source_plate,row,column,gene\nSP1,1,1,WT\nSP1,1,2,WT\nSP1,1,3,g1\nSP1,1,4,g2\n")
                   .string();
  }

  std::string settings(const std::string& name, const std::string& text) const { return dir.write(name, text).string(); }
  std::string at(const std::string& name) const { return (dir.path() / name).string(); }
};

// The member of the result that follows `key` up to the next top-level key (or the end).
std::string member(const std::string& document, const std::string& key, const std::string& next_key) {
  // Works on the raw text so that key order and number spelling are compared too. It takes the
  // first occurrence of the key, so no earlier nested member may have the same name.
  const std::string open = "\"" + key + "\":";
  const auto begin = document.find(open);
  if (begin == std::string::npos) return "<absent>";
  const auto start = begin + open.size();
  // The last member ends before the document's closing brace, hence size() - 1, which needs a
  // document without a final newline. If next_key is not found, end is npos and substr runs to the
  // end of the text.
  const auto end = next_key.empty() ? document.size() - 1 : document.find(",\"" + next_key + "\":", start);
  return document.substr(start, end - start);
}

// What an empty settings object is echoed as, that is, the defaults of all four fields.
constexpr const char* kDefaultConfig =
    R"({"profile":"quorvane_compatible_v1","reference":{"wild_type":"WT"},"excluded_genes":[],"alpha":0.05})";

TEST(SmallCommand, RelatesGenesToTheWildTypeSilently) {
  SmallScreen screen;
  const std::string config = screen.settings("small.json", "{}");
  // The fixture makes no out directory itself, and both passes write to the same path, so the
  // second one needs --force. The text checked below comes from the jsonl pass.
  const std::string output = screen.at("out/result.json");
  for (const char* format : {"human", "jsonl"}) {
    const Finished run = run_tarvix({"--output-format", format, "--force", "small", screen.dataset, screen.gene_map,
                                     config, output});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
  }
  const std::string written = screen.dir.read("out/result.json");
  // detail is inserted as JSON text, so the caller passes null bare or a string with its quotes.
  const auto plate = [](const char* condition, const char* detail, const char* replicate) {
    return std::string(R"({"condition":")") + condition + R"(","detail":)" + detail +
           R"(,"source_plate":"SP1","batch":"B1","replicate":")" + replicate + R"("})";
  };
  const std::string c1 = plate("ctrl", "null", "R1"), c2 = plate("ctrl", "null", "R2");
  const std::string d1 = plate("drug", R"("x")", "R1"), d2 = plate("drug", R"("x")", "R2");
  // The wild type has no aggregate ratio of its own.
  EXPECT_EQ(member(written, "aggregate_ratios", "observation_ratios"),
            "[{\"plate\":" + c1 + R"(,"gene":"g1","ratio":2.0},{"plate":)" + c1 + R"(,"gene":"g2","ratio":0.5},)" +
                "{\"plate\":" + c2 + R"(,"gene":"g1","ratio":1.5},{"plate":)" + c2 + R"(,"gene":"g2","ratio":0.5},)" +
                "{\"plate\":" + d1 + R"(,"gene":"g1","ratio":0.5},{"plate":)" + d1 + R"(,"gene":"g2","ratio":1.0},)" +
                "{\"plate\":" + d2 + R"(,"gene":"g1","ratio":1.0},{"plate":)" + d2 + R"(,"gene":"g2","ratio":0.5}])");
  const std::string observations = member(written, "observation_ratios", "inference");
  // Here each well has a record, the wild type's included, whose ratio is 10 / 10 = 1.
  EXPECT_TRUE(observations.starts_with("[{\"plate\":" + c1 + R"(,"gene":"WT","coordinate":{"row":1,"column":1},)" +
                                       R"("ratio":1.0},{"plate":)" + c1 +
                                       R"(,"gene":"WT","coordinate":{"row":1,"column":2},"ratio":1.0},{"plate":)" +
                                       c1 + R"(,"gene":"g1","coordinate":{"row":1,"column":3},"ratio":2.0},)"))
      << observations;
  EXPECT_TRUE(observations.ends_with(R"("gene":"g2","coordinate":{"row":1,"column":4},"ratio":0.5}])")) << observations;

  // One group set per treatment in label order (the rendered pair first), its groups the genes in byte
  // order; each pair with the wild type involves the reference. ctrl: WT {1,1,1,1}, g1 {2,1.5}, g2
  // {0.5,0.5} give F = 0.796875 / 0.025; drug: WT {1,1,1,1}, g1 {0.5,1}, g2 {1,0.5} give 0.0625 / 0.05.
  const std::string inference = member(written, "inference", "diagnostics");
  // For ctrl the within-group squares sum to 0.125 over 8 - 3 = 5 degrees of freedom, giving
  // 0.025; the between-group sum 1.59375 over 3 - 1 = 2 gives 0.796875, and the quotient is
  // 31.875. The drug set comes first because the byte [ sorts before c.
  EXPECT_TRUE(inference.starts_with(R"([{"key":"[\"drug\",\"x\"]","labels":["WT","g1","g2"],"anova_f":1.25,)"))
      << inference;
  EXPECT_NE(inference.find(R"(]},{"key":"ctrl","labels":["WT","g1","g2"],"anova_f":31.875,)"), std::string::npos)
      << inference;
  // Two wild-type wells on each of two plates give 4 observations, and one well per gene on each
  // plate gives 2.
  EXPECT_NE(inference.find(R"("first_n":4,"second_n":2,"involves_reference":true},{"first":"WT","second":"g2",)"),
            std::string::npos)
      << inference;
  EXPECT_NE(inference.find(R"({"first":"g1","second":"g2",)"), std::string::npos) << inference;
  EXPECT_NE(inference.find(R"("first_n":2,"second_n":2,"involves_reference":false})"), std::string::npos) << inference;

  EXPECT_EQ(member(written, "diagnostics", "config"),
            R"([{"code":"COMPATIBILITY_ORACLE_REQUIRED","severity":"warning",)"
            R"("message":"historical small-screen inference requires oracle validation"}])");
  EXPECT_EQ(member(written, "config", ""), kDefaultConfig);
  // One brace closes config and one the document; nothing follows, which member relies on for the
  // last key.
  EXPECT_TRUE(written.ends_with("}}")) << written;
}

TEST(SmallCommand, ReadsSettingsAsTomlOrJsonByExtensionAndEchoesThem) {
  SmallScreen screen;
  // TOML is recognized by an upper-case extension too, while .cfg, no extension and the bare name
  // .toml, which has none either, are read as JSON. Settings may also be an array in the order
  // profile, reference, excluded genes, alpha, with trailing fields left at their defaults.
  // Unknown keys such as note and comment are ignored, and excluded genes are echoed sorted and
  // without duplicates: g2, WT, g2 becomes WT, g2.
  const struct {
    std::string file;
    std::string text;
    std::string config;
  } cases[] = {
      {"s.TOML", "alpha = 0.1\nreference = { control_condition = \"ctrl\" }\nnote = [1]\n",
       R"({"profile":"quorvane_compatible_v1","reference":{"control_condition":"ctrl"},)"
       R"("excluded_genes":[],"alpha":0.1})"},
      {"s.json", R"({"comment":"ignored","excluded_genes":["g2","WT","g2"]})",
       R"({"profile":"quorvane_compatible_v1","reference":{"wild_type":"WT"},)"
       R"("excluded_genes":["WT","g2"],"alpha":0.05})"},
      {"s.cfg", R"(["scientific_v1"])",
       R"({"profile":"scientific_v1","reference":{"wild_type":"WT"},"excluded_genes":[],"alpha":0.05})"},
      {"settings", R"([ "scientific_v2", {"control_treatment": ["drug", "x"]}, [], 0.5 ])",
       R"({"profile":"scientific_v2","reference":{"control_treatment":{"condition":"drug","detail":"x"}},)"
       R"("excluded_genes":[],"alpha":0.5})"},
      {".toml", R"({"reference":{"control_treatment":{"condition":"ctrl"}},"alpha":0.01})",
       R"({"profile":"quorvane_compatible_v1","reference":{"control_treatment":{"condition":"ctrl"}},)"
       R"("excluded_genes":[],"alpha":0.01})"},
  };
  for (const auto& c : cases) {
    const std::string output = screen.at(c.file + ".out");
    const Finished run = run_tarvix({"small", screen.dataset, screen.gene_map, screen.settings(c.file, c.text), output});
    ASSERT_EQ(run.code, 0) << c.file << ": " << run.err;
    EXPECT_EQ(member(tarvix::testing::read_whole_file(output), "config", ""), c.config) << c.file;
  }

  // Against a control condition, one group set per gene whose groups are the treatments in label
  // order, the detailed treatment rendered as a pair.
  const std::string control = tarvix::testing::read_whole_file(screen.at("s.TOML.out"));
  EXPECT_NE(control.find(R"({"key":"g1","labels":["[\"drug\",\"x\"]","ctrl"],)"), std::string::npos) << control;
  // Excluded genes leave every list; the profile beyond the historical one adds no warning.
  const std::string excluded = tarvix::testing::read_whole_file(screen.at("s.json.out"));
  EXPECT_EQ(excluded.find(R"("gene":"g2")"), std::string::npos) << excluded;
  // The run succeeds even though the excluded list names the reference gene itself.
  EXPECT_EQ(excluded.find(R"("gene":"WT")"), std::string::npos) << excluded;
  EXPECT_EQ(member(tarvix::testing::read_whole_file(screen.at("s.cfg.out")), "diagnostics", "config"), "[]");
}

TEST(SmallCommand, RefusalsWriteNothing) {
  SmallScreen screen;
  const std::string good = screen.settings("good.json", "{}");
  const std::string output = screen.at("result.json");
  const std::string absent = screen.at("absent.json");
  // output is captured, so a single check after the loops shows that none of these commands
  // created it.
  const auto small = [&](const std::string& dataset, const std::string& gene_map, const std::string& config) {
    return std::vector<std::string>{"small", dataset, gene_map, config, output};
  };
  // The settings files are written while this table is built. Columns count from one: in the
  // duplicate case the second key occupies columns 14 to 20 and the report names its closing
  // quote; in {} {} column 4 is the second opening brace. In the latin1 case the byte e9 starts a
  // three-byte UTF-8 sequence, but a quote follows, so the text is not valid UTF-8. An alpha of 1
  // shows that the upper bound is excluded.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {small(screen.dataset, screen.gene_map, screen.settings("twice.json", R"({"alpha":0.1,"alpha":0.2})")),
       "serialization error: duplicate field `alpha` at line 1 column 20"},
      {small(screen.dataset, screen.gene_map, screen.settings("bare.json", R"({"reference":"wild_type"})")),
       "serialization error: invalid type: unit variant, expected newtype variant at line 1 column 25"},
      {small(screen.dataset, screen.gene_map,
             screen.settings("five.json", R"(["scientific_v1",{"wild_type":"WT"},[],0.1,1])")),
       "serialization error: trailing characters at line 1 column 44"},
      {small(screen.dataset, screen.gene_map, screen.settings("after.json", "{} {}")),
       "serialization error: trailing characters at line 1 column 4"},
      {small(screen.dataset, screen.gene_map, screen.settings("alpha.json", R"({"alpha":1})")),
       "invalid configuration: alpha must lie strictly between zero and one"},
      {small(screen.dataset, screen.gene_map, absent), "I/O error at " + absent + ": No such file or directory"},
      {small(screen.dataset, screen.gene_map, screen.settings("latin1.json", "{\"comment\":\"caf\xe9\"}")),
       "I/O error at " + screen.at("latin1.json") + ": Invalid or incomplete multibyte or wide character"},
      // The data is read first: a missing gene map or a dataset of the wrong stage hides the missing settings.
      {small(screen.dataset, screen.at("absent.csv"), absent),
       "parse error at " + screen.at("absent.csv") + ": No such file or directory"},
      {small(screen.imported, screen.gene_map, absent),
       "invalid configuration: expected a normalized dataset; run `tarvix normalize` first"},
  };
  for (const auto& c : cases) expect_command_failure(run_tarvix(c.words), c.message);

  // The TOML reader's own report, as a serialization error.
  for (const char* text : {"alpha = \n", "alpha = \"high\"\n"}) {
    // One text breaks the syntax and one gives alpha the wrong type. Only the prefix is compared,
    // because the rest is the reader's own wording.
    const Finished run = run_tarvix(small(screen.dataset, screen.gene_map, screen.settings("bad.toml", text)));
    EXPECT_EQ(run.code, 1) << text;
    EXPECT_TRUE(run.err.starts_with("serialization error: ")) << run.err;
  }
  EXPECT_FALSE(fs::exists(output));

  // An existing output is refused after the inference ran and keeps its content; --force replaces it.
  screen.dir.write("result.json", "keep me");
  // The settings are valid, so the existing file is the only ground for refusal.
  expect_command_failure(run_tarvix(small(screen.dataset, screen.gene_map, good)),
                         "I/O error at " + output + ": output exists");
  EXPECT_EQ(screen.dir.read("result.json"), "keep me");
  ASSERT_EQ(run_tarvix({"--force", "small", screen.dataset, screen.gene_map, good, output}).code, 0);
  EXPECT_TRUE(screen.dir.read("result.json").starts_with(R"({"aggregate_ratios":[)"));
  EXPECT_TRUE(screen.dir.temporaries().empty());
}

// An alpha whose critical value double precision cannot reach: the command succeeds, the limits are
// null and a warning names each pair.
TEST(SmallCommand, WarnsOfLimitsBeyondDoublePrecision) {
  SmallScreen screen;
  const std::string output = screen.at("tiny.json");
  // The settings name ends in .in and so is read as JSON; it also has to differ from the output
  // name tiny.json in the same directory.
  const Finished run =
      run_tarvix({"small", screen.dataset, screen.gene_map, screen.settings("tiny.json.in", R"({"alpha":1e-15})"), output});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string written = screen.dir.read("tiny.json");
  const std::string inference = member(written, "inference", "diagnostics");
  EXPECT_NE(inference.find(R"("confidence_low":null,"confidence_high":null)"), std::string::npos) << inference;
  // Looks for a lower limit printed as a negative number, which no pair may have once its limits
  // are undefined.
  EXPECT_EQ(inference.find(R"("confidence_low":-)"), std::string::npos) << inference;
  const std::string diagnostics = member(written, "diagnostics", "config");
  EXPECT_NE(diagnostics.find(R"({"code":"INSUFFICIENT_DATA","severity":"warning","message":"Tukey-Kramer confidence )"
                             R"(limits undefined for ctrl: WT vs g1: the critical value lies beyond double precision"})"),
            std::string::npos)
      << diagnostics;
  // g1 vs g2 does not involve the reference, so pairs among the other genes are warned about too.
  // The backslashes in the raw string are the escapes of the JSON text.
  EXPECT_NE(diagnostics.find(R"(undefined for [\"drug\",\"x\"]: g1 vs g2: the critical)"), std::string::npos)
      << diagnostics;
}

}  // namespace
}  // namespace small_command_test
