/*
 * Turns project settings into JSON values per stage and hashes them at two levels: one value for
 * the whole stage, and one for each result component. Both levels switch over the stage separately
 * but share the same section serializers and the same hashing step, so a setting added to a stage
 * has to be considered in both switches. The dependency table is constant and repeats the
 * component names by hand. The deviation list stands apart from the hashes and compares resolved
 * settings with the project's profile.
 */
#include "project/persistence/effective_configuration.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/settings/analysis_profile.hpp"
#include "core/settings/settings_json.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "project/persistence/canonical_json.hpp"

namespace tarvix::project {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;

namespace {

// JSON text has to be UTF-8 while a native path may hold any bytes, so the path is checked before
// it becomes a value.
Result<JsonValue> path_value(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return std::unexpected(CoreError::serialization(std::string(kPathNotUtf8Message)));
  return JsonValue(path.native());
}

JsonValue optional_text(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(); }

JsonValue filename_preset_value(const std::optional<FilenamePreset>& preset) {
  return preset ? core::json_enum(*preset) : JsonValue();
}

// An absent request gives a default value rather than an object with empty members, which keeps
// "no request recorded" distinct from a request without inputs. The first path that fails the
// UTF-8 check ends the conversion with its error.
Result<JsonValue> prepare_request_value(const std::optional<PrepareRequest>& request) {
  if (!request) return JsonValue();
  JsonArray input;
  for (const auto& path : request->input) input.push_back(TARVIX_TRY(path_value(path)));
  JsonValue manifest;
  if (request->manifest) manifest = TARVIX_TRY(path_value(*request->manifest));
  return JsonValue(JsonObject{
      {"manifest", std::move(manifest)},
      {"input", std::move(input)},
      {"recursive", request->recursive},
      {"extension", core::json_text_list(request->extension)},
      {"filename_regex", optional_text(request->filename_regex)},
      {"filename_preset", filename_preset_value(request->filename_preset)},
  });
}

// The four sections the QC of the normalize and thresholds stages runs with.
Result<JsonObject> quality_control_members(const ProjectConfig& config) {
  JsonValue normalization = TARVIX_TRY(core::serialize_normalization_config_value(config.normalization));
  JsonValue z_qc = TARVIX_TRY(core::z_qc_config_to_json_value(config.z_qc));
  return JsonObject{
      {"normalization", std::move(normalization)},
      {"z_qc", std::move(z_qc)},
      {"plate_qc", core::plate_qc_config_to_json_value(config.plate_qc)},
      {"qc_components", core::qc_components_to_json_value(config.qc_components)},
  };
}

// Stage and component hashes both come through here; changing the text form would change every
// hash at once.
std::string hash_of(const JsonValue& value) { return platform::sha256_hex(canonical_json_text(value)); }

// For components hashed by their switch alone: a changed parameter elsewhere leaves this hash as
// it is and reaches the component only through what it is derived from.
JsonValue enabled_only(bool enabled) { return JsonObject{{"enabled", enabled}}; }

// The components of `stage` with the values their hashes digest, in the table's order.
Result<std::vector<std::pair<std::string, JsonValue>>> component_values(const ProjectConfig& config,
                                                                         ProjectStage stage) {
  const auto& qc = config.qc_components;
  std::vector<std::pair<std::string, JsonValue>> components;
  switch (stage) {
    case ProjectStage::prepare: break;
    case ProjectStage::normalize: {
      // The two conversions that can fail run first, so an error returns before any component is
      // added.
      JsonValue normalization = TARVIX_TRY(core::serialize_normalization_config_value(config.normalization));
      JsonValue z_qc = TARVIX_TRY(core::z_qc_config_to_json_value(config.z_qc));
      components.emplace_back("normalized_data", std::move(normalization));
      // The switch is hashed beside the configuration, so turning the component off changes its
      // hash even when no parameter changes.
      components.emplace_back("z_normality", JsonObject{{"config", std::move(z_qc)}, {"enabled", qc.z_normality}});
      components.emplace_back("plate_mann_whitney", JsonObject{{"config", core::plate_qc_config_to_json_value(config.plate_qc)},
                                                               {"enabled", qc.plate_mann_whitney}});
      components.emplace_back("condition_mw_variance", enabled_only(qc.condition_mw_variance));
      components.emplace_back("direct_variance", enabled_only(qc.direct_variance));
      break;
    }
    case ProjectStage::thresholds: {
      JsonValue normalization = TARVIX_TRY(core::serialize_normalization_config_value(config.normalization));
      // Holds all the QC switches, so flipping any one of them changes this hash. The z_qc and
      // plate_qc parameters are not among the values of this stage's components, though they do
      // enter the stage hash.
      components.emplace_back("threshold_decision", JsonObject{{"identity", optional_text(config.threshold_decision_hash)},
                                                               {"components", core::qc_components_to_json_value(qc)}});
      components.emplace_back("curated_normalization", std::move(normalization));
      components.emplace_back("reproducibility", JsonObject{{"seed", config.reproducibility_seed},
                                                            {"bootstrap_resamples", kBootstrapResamples}});
      break;
    }
    case ProjectStage::score:
      components.emplace_back("scores_and_profiles", core::serialize_s_score_config_value(config.scoring));
      break;
    case ProjectStage::compare:
      // The mode sits beside the configuration, so switching between averaged and non-averaged
      // comparison changes the hash by itself.
      components.emplace_back("comparison", JsonObject{{"config", core::comparison_config_to_json_value(config.comparison)},
                                                       {"mode", core::json_enum(config.comparison_mode)}});
      break;
  }
  return components;
}

std::string_view text_of(bool value) { return value ? "true" : "false"; }

}  // namespace

Result<JsonValue> effective_configuration_for_stage(const ProjectConfig& config, ProjectStage stage) {
  JsonObject members;
  switch (stage) {
    case ProjectStage::prepare: {
      JsonValue prepare_request = TARVIX_TRY(prepare_request_value(config.prepare_request));
      members = {
          {"phenotype", config.phenotype},
          {"profile", analysis_profile_to_json_value(config.profile)},
          {"filename_regex", optional_text(config.filename_regex)},
          {"filename_preset", filename_preset_value(config.filename_preset)},
          {"prepare_request", std::move(prepare_request)},
          {"import", core::roro_config_to_json_value(config.import)},
      };
      break;
    }
    case ProjectStage::normalize: members = TARVIX_TRY(quality_control_members(config)); break;
    case ProjectStage::thresholds:
      // Starts from the same four sections as normalize, so a change to any of them changes the
      // hashes of both stages.
      members = TARVIX_TRY(quality_control_members(config));
      members.emplace_back("reproducibility_seed", config.reproducibility_seed);
      members.emplace_back("bootstrap_resamples", kBootstrapResamples);
      members.emplace_back("threshold_decision_hash", optional_text(config.threshold_decision_hash));
      break;
    case ProjectStage::score: members = {{"scoring", core::serialize_s_score_config_value(config.scoring)}}; break;
    case ProjectStage::compare:
      members = {{"comparison", core::comparison_config_to_json_value(config.comparison)},
                 {"comparison_mode", core::json_enum(config.comparison_mode)}};
      break;
  }
  // The members above are listed in reading order, with z_qc before plate_qc for example; sorting
  // here lets cases append members anywhere.
  return core::sorted_json_value(std::move(members));
}

Result<std::string> stage_configuration_hash(const ProjectConfig& config, ProjectStage stage) {
  return hash_of(TARVIX_TRY(effective_configuration_for_stage(config, stage)));
}

Result<std::map<std::string, std::string>> compute_component_configuration_hashes(const ProjectConfig& config,
                                                                                  ProjectStage stage) {
  std::map<std::string, std::string> hashes;
  const auto components = TARVIX_TRY(component_values(config, stage));
  // Names are unique within a stage; a repeated one would overwrite the earlier hash. The map
  // orders by name, so the order in which the components were built is not kept.
  for (const auto& [name, value] : components) hashes[name] = hash_of(value);
  return hashes;
}

// The keys must match the component names built for the same stage above. The names on the right
// may belong to an earlier stage, as normalized_data does for score, or to an input that is no
// component, such as gene_map.
std::map<std::string, std::vector<std::string>> component_dependencies_for_stage(ProjectStage stage) {
  switch (stage) {
    case ProjectStage::prepare: return {};
    case ProjectStage::normalize:
      return {{"normalized_data", {"imported_data"}},
              {"z_normality", {"normalized_data"}},
              {"plate_mann_whitney", {"normalized_data"}},
              {"condition_mw_variance", {"plate_mann_whitney"}},
              {"direct_variance", {"normalized_data"}}};
    case ProjectStage::thresholds:
      return {{"threshold_decision", {"enabled_qc_components"}},
              {"curated_normalization", {"imported_data", "threshold_decision"}},
              {"reproducibility", {"normalized_data", "curated_normalization"}}};
    case ProjectStage::score: return {{"scores_and_profiles", {"normalized_data", "curated_normalization", "gene_map"}}};
    case ProjectStage::compare: return {{"comparison", {"scores_and_profiles", "cluster_map"}}};
  }
  // Every case returns, so this is reached only by a value that is none of the listed stages.
  fault("unknown project stage");
}

std::vector<std::string> list_compatibility_deviations(const ProjectConfig& config) {
  std::vector<std::string> deviations;
  // What the project's profile prescribes, and what the sections' own profiles give a fix left unset.
  const core::ProfileFixDefaults project = core::profile_fix_defaults(config.profile);
  const core::ProfileFixDefaults z_qc = core::profile_fix_defaults(config.z_qc.profile);
  const core::ProfileFixDefaults scoring = core::profile_fix_defaults(config.scoring.profile);
  // `unset_value` stands in for a fix that is not set. A fix set to false where true is prescribed
  // yields "{name}=false"; one set to the prescribed value yields nothing.
  const auto check = [&](std::string_view name, std::optional<bool> fix, bool unset_value, bool prescribed) {
    const bool resolved = fix.value_or(unset_value);
    if (resolved != prescribed) deviations.push_back(fmt::format("{}={}", name, text_of(resolved)));
  };
  // Here and in the next four checks the project's own value serves as both fallback and
  // prescription, so an unset fix can never count as a deviation.
  check("z_qc.check_all_replicates", config.z_qc.check_all_replicates, project.check_all_replicates,
        project.check_all_replicates);
  check("z_qc.use_available_replicates", config.z_qc.use_available_replicates, project.use_available_replicates,
        project.use_available_replicates);
  check("z_qc.respect_batch_grouping", config.z_qc.respect_batch_grouping, project.respect_batch_grouping,
        project.respect_batch_grouping);
  check("plate_qc.retain_untestable_replicates", config.plate_qc.retain_untestable_replicates,
        project.retain_untestable_replicates, project.retain_untestable_replicates);
  check("scoring.count_available_replicates", config.scoring.count_available_replicates,
        project.count_available_replicates, project.count_available_replicates);
  // From here an unset fix falls back to the profile of its own section, so it is reported when
  // that profile gives another value than the project's.
  check("z_qc.report_unassessed_z", config.z_qc.report_unassessed_z, z_qc.report_unassessed_z,
        project.report_unassessed_z);
  check("z_qc.require_informative_z", config.z_qc.require_informative_z, z_qc.require_informative_z,
        project.require_informative_z);

  // If the percentage is unset, the z_qc profile gives 50 and the project's prescribes 80, the
  // list gets "z_qc.minimum_z_coverage_percent=50".
  const std::uint64_t coverage = config.z_qc.minimum_z_coverage_percent.value_or(z_qc.minimum_z_coverage_percent);
  if (coverage != project.minimum_z_coverage_percent)
    deviations.push_back(fmt::format("z_qc.minimum_z_coverage_percent={}", coverage));
  const std::uint64_t replicates =
      config.scoring.minimum_experimental_replicates.value_or(scoring.minimum_experimental_replicates);
  if (replicates != project.minimum_experimental_replicates)
    deviations.push_back(fmt::format("scoring.minimum_experimental_replicates={}", replicates));

  // This and the disabled components below are reported whatever the profile, since no prescribed
  // value is consulted.
  if (config.normalization.edge_effect_method == core::EdgeEffectMethod::disabled_no_correction)
    deviations.push_back("normalization.edge_effect_method=disabled_no_correction");
  const std::pair<std::string_view, bool> components[] = {
      {"z_normality", config.qc_components.z_normality},
      {"plate_mann_whitney", config.qc_components.plate_mann_whitney},
      {"condition_mw_variance", config.qc_components.condition_mw_variance},
      {"direct_variance", config.qc_components.direct_variance}};
  for (const auto& [component, enabled] : components)
    if (!enabled) deviations.push_back(fmt::format("qc.{}=disabled", component));
  return deviations;
}

}  // namespace tarvix::project
