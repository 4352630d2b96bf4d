// Drives the built program through the dataset road (import, normalize, score, inspect, pipeline) on
// a small screen written by each test: what each command writes, hashes and reports, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/sha256.hpp"
#include "tests/support/sample_screen.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace flat_commands_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

std::string sha256_of(const fs::path& path) { return tarvix::platform::sha256_hex(tarvix::testing::read_whole_file(path)); }

// A colony size that varies by position and plate, with a brighter edge band and a few gaps.
std::string colony_size(int plate, int row, int column) {
  const bool edge = row == 1 || row == 8 || column == 1 || column == 12;
  const int base = 400 + ((row * 37 + column * 61 + plate * 17) % 97);
  return std::to_string(edge ? base + 60 : base) + "." + std::to_string((row + column + plate) % 10);
}

// Two conditions on two source plates in one batch, two replicates each: eight 8 x 12 plates.
struct Screen {
  static constexpr int kPlates = 8;
  ScratchDir dir;
  fs::path manifest;

  Screen() {
    std::string manifest_text = "path,condition,source_plate,batch,replicate\n";
    int plate = 0;
    for (const char* condition : {"control", "drug"}) {
      for (const char* source : {"SP1", "SP2"}) {
        for (const char* replicate : {"R1", "R2"}) {
          const std::string name = std::string("plates/") + condition + "_" + source + "_" + replicate + ".tsv";
          dir.write(name, plate_file(plate++));
          manifest_text += name + "," + condition + "," + source + ",B1," + replicate + "\n";
        }
      }
    }
    manifest = dir.write("manifest.csv", manifest_text);
  }

  static std::string plate_file(int plate) {
    std::string text = "row\tcolumn\tsize\n";
    for (int row = 1; row <= 8; ++row) {
      for (int column = 1; column <= 12; ++column) {
        const bool missing = (row * 12 + column + plate) % 41 == 0;
        text += std::to_string(row) + "\t" + std::to_string(column) + "\t" +
                (missing ? "NA" : colony_size(plate, row, column)) + "\n";
      }
    }
    return text;
  }

  fs::path at(const fs::path& relative) const { return dir.path() / relative; }
  std::string path_text(const fs::path& relative) const { return at(relative).string(); }
};

Finished tarvix(std::vector<std::string> words) { return run_tarvix(std::move(words)); }

void expect_success(const Finished& run, const std::string& err) {
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, err);
  EXPECT_EQ(run.out, "");
}

void expect_failure(const Finished& run, const std::string& message) {
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, message + "\n");
  EXPECT_EQ(run.out, "");
}

// The value of one member of the inspect report, as printed (top-level members are indented by two).
std::string report_member(const std::string& report, const std::string& key) {
  const std::string marker = "\n  \"" + key + "\": ";
  const auto start = report.find(marker);
  if (start == std::string::npos) return "<absent>";
  const auto begin = start + marker.size();
  auto end = report.find('\n', begin);
  std::string value = report.substr(begin, end - begin);
  if (value.ends_with(",")) value.pop_back();
  return value;
}

TEST(FlatRoad, ImportNormalizeScoreWithHashesAndStatusLines) {
  Screen screen;
  const std::string imported = screen.path_text("imported.tarvix");
  expect_success(tarvix({"--output-format", "jsonl", "import", screen.manifest.string(), "size", imported}),
                 "{\"data\":{\"diagnostics\":1,\"plates\":8},\"message\":\"import complete\"}\n");

  const Finished import_report = tarvix({"inspect", imported});
  ASSERT_EQ(import_report.code, 0) << import_report.err;
  EXPECT_EQ(import_report.err, "");
  EXPECT_EQ(report_member(import_report.out, "stage"), "\"imported\"");
  EXPECT_EQ(report_member(import_report.out, "profile"), "\"quorvane_compatible_v1\"");
  EXPECT_EQ(report_member(import_report.out, "plates"), "8");
  EXPECT_EQ(report_member(import_report.out, "observations"), "768");
  EXPECT_EQ(report_member(import_report.out, "parent_hash"), "null");
  EXPECT_EQ(report_member(import_report.out, "normalization"), "null");
  EXPECT_NE(import_report.out.find("\"manifest_hash\": \"" + sha256_of(screen.manifest) + "\""), std::string::npos);
  EXPECT_NE(import_report.out.find("\"coordinate_policy\": \"intersection\""), std::string::npos);
  EXPECT_NE(import_report.out.find("\"strict\": true"), std::string::npos);
  EXPECT_NE(import_report.out.find("  \"dimensions\": [\n    [\n      8,\n      12\n    ]\n  ],\n"), std::string::npos)
      << import_report.out;
  EXPECT_TRUE(import_report.out.starts_with("{\n  \"dimensions\"")) << import_report.out;
  EXPECT_TRUE(import_report.out.ends_with("\n}\n"));

  const std::string normalized = screen.path_text("normalized.tarvix");
  expect_success(tarvix({"normalize", imported, normalized}), "normalization complete\n");
  const Finished normalized_report = tarvix({"inspect", normalized});
  EXPECT_EQ(report_member(normalized_report.out, "stage"), "\"normalized\"");
  EXPECT_EQ(report_member(normalized_report.out, "origin"), "\"direct\"");
  EXPECT_EQ(report_member(normalized_report.out, "parent_hash"), "\"" + sha256_of(imported) + "\"");
  EXPECT_EQ(report_member(normalized_report.out, "import_configuration"), "null");
  EXPECT_NE(normalized_report.out.find("\"manifest_hash\": null"), std::string::npos);
  EXPECT_NE(normalized_report.out.find("\"edge_alpha\": 0.05"), std::string::npos);

  const std::string scores = screen.path_text("scores.csv");
  expect_success(tarvix({"--output-format", "jsonl", "score", normalized, scores}), "");
  const std::string table = screen.dir.read("scores.csv");
  EXPECT_GT(std::count(table.begin(), table.end(), '\n'), 8 * 12);
  EXPECT_TRUE(screen.dir.temporaries().empty());
}

TEST(FlatRoad, JsonExportsReadBackAndCarryTheirOwnHashes) {
  Screen screen;
  const std::string imported = screen.path_text("imported.JSON");
  expect_success(tarvix({"import", screen.manifest.string(), "size", imported, "--export-json", "--lenient"}),
                 "import complete\n");
  const std::string imported_json = screen.dir.read("imported.JSON");
  EXPECT_TRUE(imported_json.starts_with("{\"stage\":\"imported\",\"creator_version\":\"0.1.0\","
                                        "\"profile\":\"quorvane_compatible_v1\",\"provenance\":{"
                                        "\"parent_artifact_hash\":null,\"manifest_hash\":\"" +
                                        sha256_of(screen.manifest) + "\""));
  EXPECT_NE(imported_json.find("\"strict\":false"), std::string::npos);
  EXPECT_TRUE(imported_json.ends_with("}}"));

  const std::string normalized = screen.path_text("normalized.json");
  expect_success(tarvix({"normalize", imported, normalized, "--export-json"}), "normalization complete\n");
  EXPECT_NE(screen.dir.read("normalized.json").find("\"parent_artifact_hash\":\"" + sha256_of(imported) + "\""),
            std::string::npos);

  const std::string report = screen.path_text("scores.json");
  expect_success(tarvix({"score", normalized, report, "--export-json"}), "");
  const std::string text = screen.dir.read("scores.json");
  EXPECT_TRUE(text.starts_with("{\"scores\":[{\"condition\":\"control\",\"source_plate\":\"SP1\","
                               "\"coordinate\":{\"row\":1,\"column\":1},\"score\":"))
      << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("\"config\":{\"profile\":\"quorvane_compatible_v1\",\"iqr_scale\":true}}"));
  EXPECT_EQ(text.find("\"detail\""), std::string::npos);
  EXPECT_EQ(text.find("NaN"), std::string::npos);
}

TEST(FlatRoad, ExplicitProfilesWinWithOneWarning) {
  Screen screen;
  const std::string imported = screen.path_text("imported.tarvix");
  ASSERT_EQ(tarvix({"import", screen.manifest.string(), "size", imported}).code, 0);
  const fs::path settings = screen.dir.write("norm.TOML", "profile = \"scientific_v2\"\n");
  const std::string normalized = screen.path_text("normalized.tarvix");
  expect_success(tarvix({"--output-format", "jsonl", "normalize", imported, normalized, "--config", settings.string()}),
                 "warning: explicit normalization profile differs from the imported artifact profile\n"
                 "{\"data\":{\"plates\":8},\"message\":\"normalization complete\"}\n");
  EXPECT_EQ(report_member(tarvix({"inspect", normalized}).out, "profile"), "\"scientific_v2\"");

  const fs::path same = screen.dir.write("same.json", R"({"profile":"scientific_v2","iqr_scale":false})");
  const fs::path other = screen.dir.write("other.cfg", R"({"profile":"scientific_v1"})");
  expect_success(tarvix({"score", normalized, screen.path_text("a.json"), "--export-json", "--config", same.string()}),
                 "");
  EXPECT_TRUE(screen.dir.read("a.json").ends_with(R"("config":{"profile":"scientific_v2","iqr_scale":false}})"));
  expect_success(tarvix({"score", normalized, screen.path_text("b.json"), "--export-json", "--config", other.string()}),
                 "warning: explicit scoring profile differs from the normalized artifact profile\n");
  EXPECT_TRUE(screen.dir.read("b.json").ends_with(R"("config":{"profile":"scientific_v1","iqr_scale":true}})"));
}

TEST(FlatRoad, RefusalsNameTheProblem) {
  Screen screen;
  const std::string imported = screen.path_text("imported.tarvix");
  const std::string imported_json = screen.path_text("imported.json");
  const std::string normalized = screen.path_text("normalized.tarvix");
  const std::string normalized_json = screen.path_text("normalized.json");
  ASSERT_EQ(tarvix({"import", screen.manifest.string(), "size", imported}).code, 0);
  ASSERT_EQ(tarvix({"import", screen.manifest.string(), "size", imported_json, "--export-json"}).code, 0);
  ASSERT_EQ(tarvix({"normalize", imported, normalized}).code, 0);
  ASSERT_EQ(tarvix({"normalize", imported, normalized_json, "--export-json"}).code, 0);
  const std::string absent = screen.path_text("absent.csv");
  const std::string out = screen.path_text("out");

  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"import", absent, "size", out + ".json"},
       "invalid configuration: output must use .tarvix; slow JSON export requires --export-json and a .json path"},
      {{"import", absent, "size", out + ".tarvix", "--export-json"},
       "invalid configuration: --export-json requires a .json output path"},
      {{"score", normalized, out + ".tarvix"},
       "invalid configuration: output must use .csv; slow JSON export requires --export-json and a .json path"},
      {{"import", screen.manifest.string(), "size", out + ".tarvix", "--threads", "0"},
       "invalid configuration: threads must be positive"},
      {{"normalize", normalized_json, out + ".tarvix"}, "invalid configuration: expected imported JSON, found normalized JSON"},
      {{"normalize", normalized, out + ".tarvix"},
       "invalid configuration: expected an imported dataset, but the artifact is normalized; use the original imported "
       "artifact"},
      {{"score", imported_json, out + ".csv"}, "invalid configuration: expected normalized JSON; run normalize first"},
      {{"score", imported, out + ".csv"},
       "invalid configuration: expected a normalized dataset; run `tarvix normalize` first"},
      {{"inspect", imported_json},
       "serialization error: not a Tarvix dataset cache or unsupported cache version; re-import the source data"},
  };
  for (const auto& c : cases) expect_failure(tarvix(c.words), c.message);
  EXPECT_FALSE(fs::exists(out + ".tarvix"));
  EXPECT_FALSE(fs::exists(out + ".csv"));
}

// A project's own records are no datasets: inspect says what each is and which command reads it, from
// its header alone.
TEST(FlatRoad, InspectSaysWhatAProjectRecordIs) {
  ScratchDir dir;
  const struct {
    const char* name;
    std::string bytes;
    std::string what;
  } cases[] = {
      {"plates.tarvixt", std::string("TARVIXT\x01", 8) + std::string(8, '\0') + "\x80",
       "a Tarvix table (.tarvixt), not a dataset cache; tarvix big export table turns it into CSV or TSV"},
      {"profiles.tarvixp", std::string("TARVIXP\0\x01", 9) + std::string(7, '\0'),
       "a Tarvix profile cache (.tarvixp), not a dataset cache; tarvix big export profiles writes its gene profiles"},
  };
  for (const auto& c : cases) {
    const fs::path record = dir.write(c.name, c.bytes);
    expect_failure(tarvix({"inspect", record.string()}), "serialization error: " + record.string() + " is " + c.what);
  }
}

TEST(FlatRoad, AnExistingOutputIsReplacedOnlyWithForce) {
  Screen screen;
  const std::string imported = screen.path_text("imported.tarvix");
  ASSERT_EQ(tarvix({"import", screen.manifest.string(), "size", imported}).code, 0);
  const std::string normalized = screen.path_text("normalized.tarvix");
  ASSERT_EQ(tarvix({"normalize", imported, normalized}).code, 0);

  const struct {
    std::string command;
    std::vector<std::string> words;  // without the output
    std::string output;
  } cases[] = {
      {"import", {"import", screen.manifest.string(), "size"}, "taken.tarvix"},
      {"normalize", {"normalize", imported}, "taken.tarvix"},
      {"score", {"score", normalized}, "taken.csv"},
  };
  for (const auto& c : cases) {
    const fs::path target = screen.dir.write(c.output, "keep me");
    auto words = c.words;
    words.push_back(target.string());
    expect_failure(tarvix(words), "I/O error at " + target.string() + ": output exists");
    EXPECT_EQ(screen.dir.read(c.output), "keep me") << c.command;
    words.insert(words.begin(), "--force");
    EXPECT_EQ(tarvix(words).code, 0) << c.command;
    EXPECT_NE(screen.dir.read(c.output), "keep me") << c.command;
  }
  EXPECT_TRUE(screen.dir.temporaries().empty());
}

TEST(FlatRoad, AnOutputNamingAFolderIsRefusedBeforeAnythingIsCreated) {
  Screen screen;
  const std::string imported = screen.path_text("imported.tarvix");
  ASSERT_EQ(tarvix({"import", screen.manifest.string(), "size", imported}).code, 0);
  const std::string normalized = screen.path_text("normalized.tarvix");
  ASSERT_EQ(tarvix({"normalize", imported, normalized}).code, 0);
  fs::create_directories(screen.at("folder.tarvix"));
  fs::create_directories(screen.at("folder.csv"));

  const struct {
    std::vector<std::string> words;  // without the output
    std::string output;
  } cases[] = {
      {{"import", screen.manifest.string(), "size"}, "new.tarvix/"},
      {{"import", screen.manifest.string(), "size"}, "folder.tarvix"},
      {{"import", screen.manifest.string(), "size", "--export-json"}, "new.json/"},
      {{"normalize", imported}, "new.tarvix/"},
      {{"normalize", imported}, "folder.tarvix"},
      {{"score", normalized}, "new.csv/"},
      {{"score", normalized}, "folder.csv"},
  };
  for (const auto& c : cases) {
    for (const bool force : {false, true}) {
      auto words = c.words;
      words.push_back(screen.path_text(c.output));
      if (force) words.insert(words.begin(), "--force");
      expect_failure(tarvix(words), "I/O error at " + screen.path_text(c.output) + ": Is a directory");
    }
  }
  EXPECT_FALSE(fs::exists(screen.at("new.tarvix")));
  EXPECT_FALSE(fs::exists(screen.at("new.json")));
  EXPECT_FALSE(fs::exists(screen.at("new.csv")));
  EXPECT_TRUE(fs::is_empty(screen.at("folder.tarvix")));
  EXPECT_TRUE(fs::is_empty(screen.at("folder.csv")));
  EXPECT_TRUE(screen.dir.temporaries().empty());
}

// ---- pipeline --------------------------------------------------------------------------------------

constexpr std::array<const char*, 6> kHashedFiles = {"import.tarvix",        "normalization.tarvix",
                                                     "import-metadata.json", "normalization-metadata.json",
                                                     "scores.csv",           "score-metadata.json"};

std::string json_config(const Screen& screen, const std::string& output, const std::string& extra = "") {
  return "{\"manifest\":\"" + screen.manifest.string() +
         "\",\"import\":{\"phenotype\":\"size\",\"coordinate_policy\":\"intersection\"},\"normalization\":{" + extra +
         "},\"score\":{},\"output_directory\":\"" + screen.path_text(output) + "\"";
}

TEST(Pipeline, WritesTheBundleWithTheHashesOfItsFiles) {
  Screen screen;
  const fs::path config = screen.dir.write("run.toml", "manifest = \"" + screen.manifest.string() +
                                                           "\"\noutput_directory = \"" + screen.path_text("bundle") +
                                                           "\"\nthreads = 2\n[import]\nphenotype = \"size\"\n"
                                                           "[normalization]\n[score]\n");
  const Finished run = tarvix({"--output-format", "jsonl", "pipeline", config.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  // The status object follows the warning lines of the historical S-score conventions.
  EXPECT_TRUE(run.err.starts_with("warning: COMPATIBILITY_ORACLE_REQUIRED: historical S-score conventions require "
                                  "oracle validation\n{\"data\":{\"plates\":8,\"scores\":"))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("},\"message\":\"pipeline complete\"}\n"));

  const std::string manifest = screen.dir.read("bundle/manifest.json");
  std::string hashes = "\"output_hashes\":[";
  for (const char* name : kHashedFiles) {
    const fs::path file = screen.at("bundle") / name;
    hashes += std::string(hashes.ends_with("[") ? "" : ",") + "[\"" + file.string() + "\",\"" + sha256_of(file) + "\"]";
  }
  EXPECT_NE(manifest.find(hashes + "],\"compatibility_oracle_passed\":false}"), std::string::npos) << manifest;
  EXPECT_TRUE(manifest.starts_with("{\"tarvix_version\":\"0.1.0\",\"git_commit\":null,"
                                   "\"behavior_profile\":\"QuorvaneCompatibleV1\",\"configuration\":{\"import\":{"));
  EXPECT_NE(manifest.find("\"selected_phenotype\":\"size\",\"plate_count\":8,\"dimensions\":[[8,12]],"
                          "\"random_seed\":0,\"started_unix_seconds\":"),
            std::string::npos);
  EXPECT_NE(manifest.find(",\"threads\":2},\"input_manifest_hash\":\""), std::string::npos);
  EXPECT_NE(manifest.find("\"error_count\":0,"), std::string::npos);

  const Finished normalized = tarvix({"inspect", screen.path_text("bundle/normalization.tarvix")});
  EXPECT_EQ(report_member(normalized.out, "parent_hash"), "\"" + sha256_of(screen.at("bundle/import.tarvix")) + "\"");
  EXPECT_NE(normalized.out.find("\"manifest_hash\": \"" + sha256_of(screen.manifest) + "\""), std::string::npos);
  // Only the phenotype given: the strict coordinate policy of the defaults, which adds no warning.
  EXPECT_EQ(screen.dir.read("bundle/import-metadata.json"), "{\"diagnostics\":[]}");
  EXPECT_TRUE(screen.dir.read("bundle/normalization-metadata.json").starts_with("{\"config\":{\"edge_alpha\":0.05,"));
  EXPECT_TRUE(screen.dir.read("bundle/score-metadata.json").starts_with(
      "{\"config\":{\"iqr_scale\":true,\"profile\":\"quorvane_compatible_v1\"},\"diagnostics\":["));
}

// The warnings the run counts are shown before the status line, as plain warning lines in both formats:
// the first ten, then how many more there are and where they are all listed.
TEST(Pipeline, ShowsTheWarningsItCountsBeforeItsStatusLine) {
  ScratchDir dir;
  const fs::path bundle = dir.path() / "bundle";
  const fs::path config =
      dir.write("run.json", "{\"manifest\":\"" + (tarvix::testing::sample_screen_folder() / "manifest.csv").string() +
                                "\",\"import\":{\"phenotype\":\"size\"},\"normalization\":{},\"score\":{},"
                                "\"output_directory\":\"" + bundle.string() + "\"}");
  for (const char* format : {"human", "jsonl"}) {
    SCOPED_TRACE(format);
    const Finished run = tarvix({"--force", "--output-format", format, "pipeline", config.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    // The sample screen's 33 warnings: zeros beside non-zero replicates made missing, the first ones
    // shown, and the historical S-score conventions.
    EXPECT_NE(tarvix::testing::read_whole_file(bundle / "manifest.json").find("\"warning_count\":33,"),
              std::string::npos);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < run.err.size();) {
      const std::size_t end = run.err.find('\n', at);
      lines.push_back(run.err.substr(at, end - at));
      at = end == std::string::npos ? run.err.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 12u) << run.err;
    for (std::size_t i = 0; i < 10; ++i)
      EXPECT_TRUE(lines[i].starts_with("warning: MIXED_ZERO_MISSING: zero was reclassified as missing because another "
                                       "replicate is non-zero on PlateKey { condition: ConditionId(")) << lines[i];
    EXPECT_EQ(lines[10], "warning: 23 more warnings are not shown; all of them are listed under \"diagnostics\" in " +
                             (bundle / "import-metadata.json").string() + ", " +
                             (bundle / "normalization-metadata.json").string() + " and " +
                             (bundle / "score-metadata.json").string());
    EXPECT_TRUE(lines[11] == "pipeline complete" || lines[11].ends_with("\"message\":\"pipeline complete\"}"))
        << lines[11];
  }
}

TEST(Pipeline, ThreadCountsGiveIdenticalBundles) {
  Screen screen;
  for (const char* threads : {"1", "8"}) {
    const fs::path config =
        screen.dir.write(std::string("run") + threads + ".json",
                         json_config(screen, std::string("bundle") + threads, "") + ",\"threads\":" + threads + "}");
    ASSERT_EQ(tarvix({"pipeline", config.string()}).code, 0);
  }
  for (const char* name : kHashedFiles) {
    EXPECT_EQ(screen.dir.read(fs::path("bundle1") / name), screen.dir.read(fs::path("bundle8") / name)) << name;
  }
}

// Above the machine's processors the import still runs on as many threads as asked (the pool's own
// tests count them), and the library that runs them adds nothing to standard error.
TEST(Pipeline, ThreadsBeyondTheMachineLeaveOnlyTheProgramsOwnLines) {
  Screen screen;
  const std::string threads = std::to_string(std::max(16u, 2 * std::thread::hardware_concurrency()));
  expect_success(tarvix({"import", screen.manifest.string(), "size", screen.path_text("imported.tarvix"), "--threads",
                         threads}),
                 "import complete\n");
  const fs::path config = screen.dir.write("run.json", json_config(screen, "bundle") + ",\"threads\":" + threads + "}");
  expect_success(tarvix({"pipeline", config.string()}),
                 "warning: COORDINATE_MISMATCH: intersection policy removed 0 observations\n"
                 "warning: COMPATIBILITY_ORACLE_REQUIRED: historical S-score conventions require oracle validation\n"
                 "pipeline complete\n");
}

TEST(Pipeline, RefusesBeforeReadingAnyInput) {
  Screen screen;
  const fs::path mismatch = screen.dir.write(
      "mismatch.json", json_config(screen, "fresh", "\"profile\":\"scientific_v1\"") + "}");
  expect_failure(tarvix({"pipeline", mismatch.string()}),
                 "invalid configuration: pipeline normalization and scoring profiles must match");
  EXPECT_FALSE(fs::exists(screen.at("fresh")));

  screen.dir.write("taken/manifest.json", "old");
  const fs::path taken = screen.dir.write("taken.json", json_config(screen, "taken") + "}");
  expect_failure(tarvix({"pipeline", taken.string()}),
                 "invalid configuration: pipeline output already exists; use --force to replace the complete bundle");
  EXPECT_EQ(screen.dir.read("taken/manifest.json"), "old");
  EXPECT_EQ(tarvix({"--force", "pipeline", taken.string()}).code, 0);
  EXPECT_NE(screen.dir.read("taken/manifest.json"), "old");

  const fs::path missing = screen.dir.write("missing.json", R"({"manifest":"m"})");
  expect_failure(tarvix({"pipeline", missing.string()}), "serialization error: missing field `import` at line 1 column 16");
}

// Settings that a later step would refuse end the run before the manifest is read or anything is
// written: the manifest named here does not exist, so any reading would fail with its I/O error.
TEST(Pipeline, RefusesSettingsOfEveryStepBeforeReadingOrWriting) {
  Screen screen;
  const std::string absent = screen.path_text("absent.csv");
  const auto config = [&](const std::string& import, const std::string& normalization, const std::string& score,
                          const std::string& output, const std::string& threads) {
    return "{\"manifest\":\"" + absent + "\",\"import\":{" + import + "},\"normalization\":{" + normalization +
           "},\"score\":{" + score + "},\"output_directory\":\"" + output + "\",\"threads\":" + threads + "}";
  };
  const std::string bundle = screen.path_text("bundle");
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {config(R"("phenotype":"")", "", "", bundle, "null"), "phenotype cannot be empty"},
      {config(R"("limits":{"max_columns":2})", "", "", bundle, "null"), "import limits are too small"},
      {config(R"("limits":{"max_files":4294967296})", "", "", bundle, "null"),
       "import limit max_files must not exceed 4294967295"},
      {config(R"("limits":{"max_rows":18446744073709551615})", "", "", bundle, "null"),
       "import limit max_rows must not exceed 4294967295"},
      {config("", "", "", bundle, "0"), "threads must be positive"},
      {config("", R"("edge_alpha":-1)", "", bundle, "null"), "edge_alpha must be in [0,1]"},
      {config("", "", R"("minimum_experimental_replicates":0)", bundle, "null"),
       "minimum experimental replication must be at least 1 (historical eligibility); use 2 or more to require "
       "replication"},
      {config("", "", "", "", "null"), "output_directory cannot be empty"},
      // The profile check keeps its place in front of the others.
      {config(R"("phenotype":"")", R"("profile":"scientific_v1","edge_alpha":-1)", "", "", "0"),
       "pipeline normalization and scoring profiles must match"},
  };
  for (const auto& c : cases) {
    const fs::path file = screen.dir.write("run.json", c.text);
    expect_failure(tarvix({"pipeline", file.string()}), std::string("invalid configuration: ") + c.message);
    EXPECT_FALSE(fs::exists(screen.at("bundle"))) << c.text;
  }

  // Nothing was written, so the corrected run needs no --force.
  const fs::path refused = screen.dir.write("refused.json", json_config(screen, "bundle", R"("edge_alpha":-1)") + "}");
  expect_failure(tarvix({"pipeline", refused.string()}), "invalid configuration: edge_alpha must be in [0,1]");
  EXPECT_FALSE(fs::exists(screen.at("bundle")));
  const fs::path corrected = screen.dir.write("corrected.json", json_config(screen, "bundle", R"("edge_alpha":0.01)") + "}");
  const Finished run = tarvix({"pipeline", corrected.string()});
  EXPECT_EQ(run.code, 0) << run.err;
}

TEST(Pipeline, AForcedRunThatFailsLeavesNoManifest) {
  Screen screen;
  const fs::path good = screen.dir.write("good.json", json_config(screen, "bundle") + "}");
  ASSERT_EQ(tarvix({"pipeline", good.string()}).code, 0);
  // A folder in the place of the normalized cache fails its write, after the imported cache was replaced.
  fs::remove(screen.at("bundle/normalization.tarvix"));
  screen.dir.write("bundle/normalization.tarvix/keep", "x");
  const Finished run = tarvix({"--force", "pipeline", good.string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_FALSE(fs::exists(screen.at("bundle/manifest.json")));
  EXPECT_TRUE(fs::exists(screen.at("bundle/import.tarvix")));
}

// The import cache and its metadata are written while the screen is normalized, yet each step's
// failure is still the one reported and nothing of a later step appears: a blocked cache leaves no
// metadata, blocked metadata no normalized cache, a failed normalization both of them. The same holds
// for the normalized cache and its metadata, written side by side while the screen is scored.
TEST(Pipeline, AFailedStepIsReportedInItsTurnAndNothingLaterIsWritten) {
  const auto all_missing = [](Screen& screen) {
    std::string text = "row\tcolumn\tsize\n";
    for (int row = 1; row <= 8; ++row)
      for (int column = 1; column <= 12; ++column) text += std::to_string(row) + "\t" + std::to_string(column) + "\tNA\n";
    for (const auto& entry : fs::directory_iterator(screen.at("plates")))
      screen.dir.write(fs::path("plates") / entry.path().filename(), text);
  };
  const struct {
    const char* blocked;  // a folder in the place of this bundle file
    bool no_values;
    const char* message;  // after the bundle folder
    std::vector<std::string> left;
  } cases[] = {
      {"import.tarvix", false, "/import.tarvix: Is a directory", {"import.tarvix"}},
      {"import-metadata.json", false, "/import-metadata.json: Is a directory", {"import-metadata.json", "import.tarvix"}},
      // Both fail: the earlier step's error is the one reported.
      {"import-metadata.json", true, "/import-metadata.json: Is a directory", {"import-metadata.json", "import.tarvix"}},
      {nullptr, true, "", {"import-metadata.json", "import.tarvix"}},
      {"normalization.tarvix",
       false,
       "/normalization.tarvix: Is a directory",
       {"import-metadata.json", "import.tarvix", "normalization.tarvix"}},
      {"normalization-metadata.json",
       false,
       "/normalization-metadata.json: Is a directory",
       {"import-metadata.json", "import.tarvix", "normalization-metadata.json", "normalization.tarvix"}},
  };
  for (const auto& c : cases) {
    Screen screen;
    if (c.no_values) all_missing(screen);
    if (c.blocked) screen.dir.write(fs::path("bundle") / c.blocked / "keep", "x");
    const fs::path config = screen.dir.write("run.json", json_config(screen, "bundle") + "}");
    const std::string message =
        c.blocked ? "I/O error at " + screen.path_text("bundle") + c.message
                  : std::string("undefined statistic: dataset reference median is undefined");
    expect_failure(tarvix({"--force", "pipeline", config.string()}), message);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(screen.at("bundle"))) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << message;
    if (c.blocked) {
      EXPECT_EQ(screen.dir.read(fs::path("bundle") / c.blocked / "keep"), "x");
    }
    EXPECT_TRUE(screen.dir.temporaries().empty()) << message;
  }
}

// A plate that cannot be normalized is named by the file it was imported from, on both flat roads.
TEST(Pipeline, APlateThatCannotBeNormalizedIsNamedByItsFile) {
  Screen screen;
  std::string one_value = "row\tcolumn\tsize\n";
  for (int row = 1; row <= 8; ++row)
    for (int column = 1; column <= 12; ++column)
      one_value += std::to_string(row) + "\t" + std::to_string(column) + (row == 4 && column == 5 ? "\t500\n" : "\tNA\n");
  const fs::path plate = screen.dir.write("plates/control_SP1_R1.tsv", one_value);
  const std::string message =
      "insufficient data: plate PlateKey { condition: ConditionId(\"control\"), detail: None, source_plate: "
      "SourcePlateId(\"SP1\"), batch: BatchId(\"B1\"), replicate: ReplicateId(\"R1\") } has fewer than two valid "
      "interior values in plate file " +
      fs::canonical(plate).string();

  const std::string imported = screen.path_text("imported.tarvix");
  ASSERT_EQ(tarvix({"import", screen.manifest.string(), "size", imported}).code, 0);
  expect_failure(tarvix({"normalize", imported, screen.path_text("normalized.tarvix")}), message);
  const fs::path config = screen.dir.write("run.json", json_config(screen, "bundle") + "}");
  expect_failure(tarvix({"pipeline", config.string()}), message);
}

// A plate of the given size whose every cell holds a number but the one at (row, column), which holds
// `cell`.
std::string plate_with_cell(int rows, int columns, int row, int column, const std::string& cell) {
  std::string text = "row\tcolumn\tsize\n";
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= columns; ++c)
      text += std::to_string(r) + "\t" + std::to_string(c) + "\t" +
              (r == row && c == column ? cell : colony_size(0, r, c)) + "\n";
  return text;
}

// The plate a strict import fails on is the first of the manifest's failing plates, whatever the
// thread count, and the line before the error names it and quotes the cell's text.
TEST(FlatImportFailure, AnInvalidPhenotypeIsPrecededByItsFileAndTheTextFound) {
  Screen screen;
  const fs::path first = screen.dir.write("plates/control_SP2_R1.tsv", plate_with_cell(8, 12, 2, 7, " 5 \"kg\" "));
  screen.dir.write("plates/drug_SP2_R2.tsv", plate_with_cell(8, 12, 1, 1, "later"));
  const std::string expected = "in plate file " + fs::canonical(first).string() + ": found \"5 \\\"kg\\\"\"\n" +
                               "parse error at " + first.string() + ": invalid phenotype at (2,7)\n";
  const std::string imported = screen.path_text("imported.tarvix");
  const struct {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {{"import", screen.manifest.string(), "size", imported, "--threads", "1"}, 1, expected},
      {{"import", screen.manifest.string(), "size", imported, "--threads", "8"}, 1, expected},
      {{"--output-format", "jsonl", "import", screen.manifest.string(), "size", imported}, 1, expected},
      {{"pipeline", screen.dir.write("one.json", json_config(screen, "bundle1") + ",\"threads\":1}").string()}, 1, expected},
      {{"pipeline", screen.dir.write("eight.json", json_config(screen, "bundle8") + ",\"threads\":8}").string()}, 1, expected},
      // A lenient import keeps the failure as a diagnostic and says nothing more.
      {{"import", screen.manifest.string(), "size", imported, "--lenient"}, 0, "import complete\n"},
  };
  for (const auto& c : cases) {
    const Finished run = tarvix(c.words);
    EXPECT_EQ(run.code, c.code) << c.words.back();
    EXPECT_EQ(run.err, c.err) << c.words.back();
    EXPECT_EQ(run.out, "");
  }
}

// Plates of several sizes: the lines before the inconsistent-dimensions error name, for each size, the
// first plate of that size in manifest order and how many of the plates share it.
TEST(FlatImportFailure, InconsistentDimensionsArePrecededByAPlateOfEachSize) {
  Screen screen;
  const fs::path large = screen.dir.write("plates/control_SP2_R1.tsv", plate_with_cell(16, 24, 1, 1, "1"));
  const fs::path largest = screen.dir.write("plates/drug_SP1_R1.tsv", plate_with_cell(32, 48, 1, 1, "1"));
  const fs::path first = screen.dir.path() / "plates/control_SP1_R1.tsv";
  const std::string expected =
      "in plate file " + fs::canonical(first).string() + ": found (8, 12), the size of 6 of 8 plates\n" +
      "in plate file " + fs::canonical(large).string() + ": found (16, 24), the size of 1 of 8 plates\n" +
      "in plate file " + fs::canonical(largest).string() + ": found (32, 48), the size of 1 of 8 plates\n" +
      "coordinate error: inconsistent plate dimensions: {(8, 12), (16, 24), (32, 48)}\n";
  const std::string imported = screen.path_text("imported.tarvix");
  const struct {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {{"import", screen.manifest.string(), "size", imported, "--threads", "1"}, 1, expected},
      {{"import", screen.manifest.string(), "size", imported, "--threads", "8", "--coordinate-policy", "strict"}, 1,
       expected},
      {{"pipeline", screen.dir.write("run.json", json_config(screen, "bundle") + "}").string()}, 1, expected},
      // Plates of several sizes are no failure under per_plate.
      {{"import", screen.manifest.string(), "size", imported, "--coordinate-policy", "per-plate"}, 0,
       "import complete\n"},
  };
  for (const auto& c : cases) {
    const Finished run = tarvix(c.words);
    EXPECT_EQ(run.code, c.code) << c.words.back();
    EXPECT_EQ(run.err, c.err) << c.words.back();
    EXPECT_EQ(run.out, "");
  }
}

TEST(Pipeline, CountsErrorDiagnosticsApartFromWarnings) {
  Screen screen;
  screen.dir.write("plates/drug_SP2_R2.tsv", "no coordinates here\n1\t2\n");
  const fs::path config = screen.dir.write(
      "lenient.json", "{\"manifest\":\"" + screen.manifest.string() +
                          "\",\"import\":{\"phenotype\":\"size\",\"strict\":false},\"normalization\":{},"
                          "\"score\":{},\"output_directory\":\"" + screen.path_text("bundle") + "\"}");
  const Finished run = tarvix({"pipeline", config.string()});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string manifest = screen.dir.read("bundle/manifest.json");
  EXPECT_NE(manifest.find("\"plate_count\":7,"), std::string::npos);
  EXPECT_NE(manifest.find("\"error_count\":1,"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace flat_commands_test
