/*
 * Covers the way from a settings path to a settings record: choosing the format from the file
 * name, reading the whole text, and parsing it with a limit on nesting. Failures to get the text
 * are I/O errors that carry the path, while failures to parse it are serialization errors with a
 * position. The tests that need files build their own folder under the system's temporary
 * directory and remove it at the end.
 */
#include "core/settings/settings_file.hpp"

#include "core/settings/score_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarvix::core {
namespace settings_file_test {
namespace {

// Only the last extension of the file name counts, so `dir.toml/run` and `run.toml.json` are JSON.
// A name that merely starts with its single dot, such as `.toml`, has no extension, but `..toml`
// has one after the stem `.`. Anything that is not TOML falls back to JSON.
TEST(SettingsFile, ExtensionTomlInAnyAsciiCaseChoosesToml) {
  const struct {
    const char* path;
    SettingsFormat format;
  } cases[] = {
      {"run.toml", SettingsFormat::toml},
      {"run.TOML", SettingsFormat::toml},
      {"dir.json/run.Toml", SettingsFormat::toml},
      {"..toml", SettingsFormat::toml},
      {"run.json", SettingsFormat::json},
      {"run.cfg", SettingsFormat::json},
      {"run.conf", SettingsFormat::json},
      {"run", SettingsFormat::json},
      {".toml", SettingsFormat::json},
      {"settings/.toml", SettingsFormat::json},
      {"dir.toml/run", SettingsFormat::json},
      {"run.toml.json", SettingsFormat::json},
      {"run.tom", SettingsFormat::json},
      {"run.tomll", SettingsFormat::json},
      {"run.", SettingsFormat::json},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_file_format(platform::Location::outside(c.path)), c.format) << c.path;
}

TEST(SettingsFile, ReadsWholeUtf8TextAndReportsIoFailuresWithThePath) {
  const auto folder = std::filesystem::temp_directory_path() / "tarvix-settings-file-test";
  // A failed ASSERT leaves the test before the removal at its end, so a folder from an earlier run
  // may still be here.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string big(200000, 'x');
  std::ofstream(folder / "ok.json") << "{\"phenotype\":\"\xc3\xa9\"}" << big;
  // The byte E9 followed by a quote is not valid UTF-8. It must be reported as an I/O error with
  // the path, just like a missing file or a folder.
  std::ofstream(folder / "latin1.json") << "{\"phenotype\":\"\xe9\"}";

  const auto text = read_settings_text(platform::Location::outside(folder / "ok.json"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"phenotype\":\"\xc3\xa9\"}" + big);

  for (const auto& path : {folder / "latin1.json", folder / "missing.json", folder}) {
    const auto result = read_settings_text(platform::Location::outside(path));
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().kind(), ErrorKind::Io) << path;
    EXPECT_EQ(result.error().path(), path.native());
    EXPECT_TRUE(result.error().message().starts_with("I/O error at " + path.native() + ": ")) << result.error().message();
  }
  std::filesystem::remove_all(folder);
}

// Skipping an unknown key must not skip the depth limit. In JSON the object is level 1, so 126
// brackets reach level 127 and fit. The next bracket is refused: `{"unknown":` takes 11 columns,
// and 11 + 127 gives column 138. In TOML `unknown = ` takes 10, which gives column 137.
TEST(SettingsFile, DeepNestingIsRefusedUnderUnknownKeysInBothFormats) {
  const auto folder = std::filesystem::temp_directory_path() / "tarvix-settings-depth-test";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::string dotted_header = "[x";
  // Makes a header of 10,000 keys. Key n stands at column 2n, so the refusal at column 254 falls
  // on the 127th key.
  for (int level = 1; level < 10'000; ++level) dotted_header += ".x";
  const struct {
    const char* name;
    std::string text;
    std::string begins;  // empty: read well
  } cases[] = {
      {"fits.json", "{\"iqr_scale\":false,\"unknown\":" + std::string(126, '[') + std::string(126, ']') + "}", ""},
      {"deep.json", "{\"unknown\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
       "serialization error: recursion limit exceeded at line 1 column 138"},
      {"fits.toml", "iqr_scale = false\nunknown = " + std::string(126, '[') + std::string(126, ']') + "\n", ""},
      {"deep.toml", "unknown = " + std::string(200'000, '[') + std::string(200'000, ']') + "\n",
       "serialization error: TOML parse error at line 1, column 137\n"},
      {"header.toml", dotted_header + "]\n", "serialization error: TOML parse error at line 1, column 254\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(folder / c.name) << c.text;
    const auto settings = load_settings_file(folder / c.name, &read_sscore_config);
    if (c.begins.empty()) {
      ASSERT_TRUE(settings) << c.name << ": " << settings.error().message();
      // The fitting files set iqr_scale to false, against its default of true, which shows that
      // the record was really filled.
      EXPECT_FALSE(settings->iqr_scale) << c.name;
      continue;
    }
    ASSERT_FALSE(settings) << c.name;
    // Only the start is compared, since a TOML report goes on with further lines after the
    // position.
    EXPECT_EQ(settings.error().message().substr(0, c.begins.size()), c.begins) << c.name;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace settings_file_test
}  // namespace tarvix::core
