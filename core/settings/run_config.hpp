// The run configuration of the flat pipeline: manifest, import, normalization and S-score settings,
// the bundle folder and an optional import thread count; its generic value and the checks made
// before the pipeline touches anything but the configuration.
// Thread-safety: plain value; stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/import_settings.hpp"
#include "core/settings/normalization_settings.hpp"
#include "core/settings/score_settings.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/toml.hpp"

namespace tarvix::core {

struct RunConfig {
  std::string manifest{};  // used as written: relative to the working directory, never to the file's folder
  RoroConfig import{};
  NormalizationConfig normalization{};
  SScoreConfig score{};
  std::string output_directory{};  // used as written
  std::optional<std::uint64_t> threads{};  // import workers; 0 reads and is refused by the import

  friend bool operator==(const RunConfig&, const RunConfig&) = default;
};

// Readers: the five keys but `threads` must be present (the first missing one in field order is
// named); `threads` left out or null is absent. A JSON array holds five or six values.
platform::JsonResult<RunConfig> read_run_config(platform::ValueSource& source);
platform::JsonResult<RunConfig> read_run_config_json(platform::JsonReader& reader);
platform::JsonResult<RunConfig> read_run_config_toml(const platform::TomlValue& value);
// The configuration file: TOML when its extension is "toml" in any ASCII case, JSON otherwise.
Result<RunConfig> load_run_config(const std::filesystem::path& path);

// The six entries with the nested records in their generic forms and `threads` null when absent,
// keys in byte order. A non-finite number of the normalization settings fails with InternalInvariant.
Result<platform::JsonValue> run_config_to_json_value(const RunConfig& config);

// The files of a pipeline bundle, in the order their presence is looked up.
inline constexpr std::array<std::string_view, 7> pipeline_bundle_file_names = {
    "import.tarvix",  "normalization.tarvix", "import-metadata.json", "normalization-metadata.json",
    "scores.csv",     "score-metadata.json",  "manifest.json",
};

// Every setting that a step of the run would refuse, each with the message of the step that uses it,
// so that a run which would fail on its settings stops before it reads the manifest or writes
// anything: the import's phenotype, its limits (also those too large to be stored with the imported
// dataset) and thread count, then the normalization and the S-score settings.
Result<void> check_run_settings(const RunConfig& config);

// Before the manifest is read: the normalization and scoring profiles compared exactly, an empty
// `output_directory`, then, unless forced, no bundle file (or anything else under its name) already
// in the output folder, and last check_run_settings.
Result<void> check_pipeline_run(const RunConfig& config, bool force);

}  // namespace tarvix::core
