/*
 * Reads the configuration of a pipeline run, turns it back into a generic value and decides
 * whether the run may start. One field table serves streamed JSON, TOML values and whole files,
 * and it hands each nested record to that record's own reader. Reading is more lenient than
 * running: a thread count of 0 reads, and check_run_settings judges it afterwards. Both checks
 * stop at their first failure, so their order decides which message the user sees.
 */
#include "core/settings/run_config.hpp"

#include "core/settings/settings_file.hpp"
#include "core/settings/settings_json.hpp"
#include "core/settings/settings_read.hpp"

namespace tarvix::core {

using platform::JsonObject;
using platform::JsonValue;

namespace {

// The link itself is looked up, not its target, so a dangling symbolic link still counts as taken.
// A name inside a folder that does not exist yet gives false.
bool name_taken(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

// The system reads a path only up to a NUL byte: the run would use another file than the one written.
platform::JsonResult<std::string> read_path_text(platform::ValueSource& source) {
  std::string text = TARVIX_TRY(platform::read_string(source));
  if (text.find('\0') == std::string::npos) return text;
  return std::unexpected(source.locate(
      platform::invalid_value_error(platform::describe_json_value(JsonValue(std::move(text))), "a path without a NUL byte")));
}

}  // namespace

platform::JsonResult<RunConfig> read_run_config(platform::ValueSource& source) {
  // Built on the first call and reused by later ones. The order of the calls is the field order
  // that the array form follows; `threads` stands last so that an array of five values can leave
  // it out.
  static const auto fields =
      platform::RecordFields<RunConfig>(platform::struct_expecting("RunConfig"))
          .field("manifest", &RunConfig::manifest, read_path_text)
          .field("import", &RunConfig::import, read_roro_config)
          .field("normalization", &RunConfig::normalization, read_normalization_config)
          .field("score", &RunConfig::score, read_sscore_config)
          .field("output_directory", &RunConfig::output_directory, read_path_text)
          .field("threads", &RunConfig::threads, platform::read_optional<platform::read_usize>,
                 platform::FieldPresence::defaulted);
  return fields.read(source);
}

platform::JsonResult<RunConfig> read_run_config_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_run_config);
}

platform::JsonResult<RunConfig> read_run_config_toml(const platform::TomlValue& value) {
  return read_settings_toml(value, &read_run_config);
}

Result<RunConfig> load_run_config(const std::filesystem::path& path) { return load_settings_file(path, &read_run_config); }

Result<JsonValue> run_config_to_json_value(const RunConfig& config) {
  // The only part that can fail, so it is settled before the object is put together.
  auto normalization = serialize_normalization_config_value(config.normalization);
  if (!normalization) return std::unexpected(normalization.error());
  // Sorting reaches the nested records too. At this level the result runs import, manifest,
  // normalization, output_directory, score, threads, whatever order is written here.
  return sorted_json_value(JsonObject{
      {"manifest", json_text(config.manifest)},
      {"import", roro_config_to_json_value(config.import)},
      {"normalization", *std::move(normalization)},
      {"score", serialize_s_score_config_value(config.score)},
      {"output_directory", json_text(config.output_directory)},
      {"threads", config.threads ? json_count(*config.threads) : JsonValue()},
  });
}

Result<void> check_run_settings(const RunConfig& config) {
  TARVIX_TRY(check_import_values(config.import));
  TARVIX_TRY(check_import_limits_storable(config.import.limits));
  TARVIX_TRY(check_import_threads(config.threads));
  TARVIX_TRY(check_normalization_settings(config.normalization));
  return check_s_score_settings(config.score);
}

// The two checks that need no disk access come first. `force` lifts only the search for existing
// files; the profiles, the folder name and the settings are checked either way.
Result<void> check_pipeline_run(const RunConfig& config, bool force) {
  if (config.normalization.profile != config.score.profile)
    return std::unexpected(
        CoreError::invalid_configuration("pipeline normalization and scoring profiles must match"));
  // An empty name would have the bundle looked up in the working folder, and fail only after the import.
  if (config.output_directory.empty())
    return std::unexpected(CoreError::invalid_configuration("output_directory cannot be empty"));
  if (!force) {
    const std::filesystem::path folder(config.output_directory);
    // One taken name is enough to refuse, so a folder holding only scores.csv blocks the run just
    // as a complete bundle does.
    for (const std::string_view name : pipeline_bundle_file_names) {
      if (name_taken(folder / name))
        return std::unexpected(CoreError::invalid_configuration(
            "pipeline output already exists; use --force to replace the complete bundle"));
    }
  }
  return check_run_settings(config);
}

}  // namespace tarvix::core
