#include "core/settings/run_config.hpp"

#include "core/settings/settings_json.hpp"

namespace tarvix::core {

using platform::JsonObject;
using platform::JsonValue;

namespace {

bool name_taken(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

Result<JsonValue> run_config_to_json_value(const RunConfig& config) {
  auto normalization = serialize_normalization_config_value(config.normalization);
  if (!normalization) return std::unexpected(normalization.error());
  return sorted_json_value(JsonObject{
      {"manifest", json_text(config.manifest)},
      {"import", roro_config_to_json_value(config.import)},
      {"normalization", *std::move(normalization)},
      {"score", serialize_s_score_config_value(config.score)},
      {"output_directory", json_text(config.output_directory)},
      {"threads", config.threads ? json_count(*config.threads) : JsonValue()},
  });
}

Result<void> check_pipeline_run(const RunConfig& config, bool force) {
  if (config.normalization.profile != config.score.profile)
    return std::unexpected(
        CoreError::invalid_configuration("pipeline normalization and scoring profiles must match"));
  if (force) return {};
  const std::filesystem::path folder(config.output_directory);
  for (const std::string_view name : pipeline_bundle_file_names) {
    if (name_taken(folder / name))
      return std::unexpected(CoreError::invalid_configuration(
          "pipeline output already exists; use --force to replace the complete bundle"));
  }
  return {};
}

}  // namespace tarvix::core
