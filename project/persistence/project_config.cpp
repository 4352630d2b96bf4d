/*
 * Turns a `ProjectConfig` into its JSON text and back, one section at a time, leaving the core's
 * sections to the core's own writers and readers. Writing runs through a single `JsonWriter` in a
 * fixed key order, and the first failure abandons the text. Reading is driven by static field
 * tables that pair each key with a member, a reader and a rule for its absence. The two sides are
 * kept in step by hand, so a key added or renamed in one must be changed in the other. Agreement
 * between settings is not checked on either path.
 */
#include "project/persistence/project_config.hpp"

#include <utility>

#include "core/settings/settings_read.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::project {

using platform::JsonResult;
using platform::JsonWriter;
using platform::ValueSource;

namespace {

using platform::FieldPresence::required;
// Differs from `defaulted` in the array form: either lets an object leave the key out, but an
// `optional` value must still have its place in an array, as null if unset, while trailing
// `defaulted` values may be missing.
constexpr auto optional = platform::FieldPresence::optional;
using platform::FieldPresence::defaulted;
constexpr auto read_optional_text = platform::read_optional<platform::read_string>;

// Writes null for an unset text instead of leaving the key out; `read_optional_text` turns that
// null back into an empty optional.
void write_optional_text(JsonWriter& writer, const std::optional<std::string>& text) {
  if (text)
    writer.string(*text);
  else
    writer.null();
}

void write_filename_preset(JsonWriter& writer, const std::optional<FilenamePreset>& preset) {
  if (preset)
    writer.string(core::settings_enum_text(*preset));
  else
    writer.null();
}

// Keys follow the field order of `read_prepare_request`. A path that cannot be written returns at
// once with the object still open, so the caller must give up the whole document, as
// `serialize_project_config_json` does.
Result<void> write_prepare_request(JsonWriter& writer, const PrepareRequest& request) {
  writer.begin_object();
  writer.key("manifest");
  if (request.manifest)
    TARVIX_TRY(writer.path(request.manifest->native()));
  else
    writer.null();
  writer.key("input");
  writer.begin_array();
  for (const auto& input : request.input) TARVIX_TRY(writer.path(input.native()));
  writer.end_array();
  writer.key("recursive");
  writer.boolean(request.recursive);
  writer.key("extension");
  writer.begin_array();
  for (const auto& extension : request.extension) writer.string(extension);
  writer.end_array();
  writer.key("filename_regex");
  write_optional_text(writer, request.filename_regex);
  writer.key("filename_preset");
  write_filename_preset(writer, request.filename_preset);
  writer.end_object();
  return {};
}

JsonResult<std::filesystem::path> read_path(ValueSource& source) {
  return std::filesystem::path(TARVIX_TRY(source.read_string()));
}

}  // namespace

// The profile is stored six times, once for the project and once in each of five sections, and
// `validate_project_config` compares them all. A new section with a profile of its own needs a
// line here, or changing the project's profile would leave it behind.
void set_project_profile(ProjectConfig& config, core::AnalysisProfile profile) {
  config.profile = profile;
  config.normalization.profile = profile;
  config.z_qc.profile = profile;
  config.plate_qc.profile = profile;
  config.scoring.profile = profile;
  config.comparison.profile = profile;
}

Result<std::string> serialize_project_config_json(const ProjectConfig& config) {
  JsonWriter writer({platform::JsonLayout::pretty, JsonNumberStyle::generic});
  writer.begin_object();
  writer.key("phenotype");
  writer.string(config.phenotype);
  writer.key("profile");
  writer.string(core::analysis_profile_file_text(config.profile));
  writer.key("filename_regex");
  write_optional_text(writer, config.filename_regex);
  writer.key("filename_preset");
  write_filename_preset(writer, config.filename_preset);
  // An unset request leaves its key out, unlike the file-name settings above, which are written as
  // null. Both forms read back as no request, because the field is `defaulted` and its reader
  // accepts null.
  if (config.prepare_request) {
    writer.key("prepare_request");
    TARVIX_TRY(write_prepare_request(writer, *config.prepare_request));
  }
  writer.key("import");
  core::write_roro_config_json(writer, config.import);
  writer.key("normalization");
  // This writer and the one for `z_qc` return a result that must be passed on; ignoring it would
  // let a setting that cannot be written go unreported.
  TARVIX_TRY(core::write_normalization_config_json(writer, config.normalization));
  writer.key("z_qc");
  TARVIX_TRY(core::write_z_qc_config_json(writer, config.z_qc));
  writer.key("plate_qc");
  core::write_plate_qc_config_json(writer, config.plate_qc);
  writer.key("qc_components");
  core::write_qc_component_config_json(writer, config.qc_components);
  writer.key("scoring");
  core::write_s_score_config_json(writer, config.scoring);
  writer.key("comparison");
  core::write_profile_config_json(writer, config.comparison);
  writer.key("comparison_mode");
  writer.string(core::settings_enum_text(config.comparison_mode));
  writer.key("reproducibility_seed");
  writer.unsigned_integer(config.reproducibility_seed);
  writer.key("threshold_decision_hash");
  write_optional_text(writer, config.threshold_decision_hash);
  writer.end_object();
  return writer.take_document();
}

JsonResult<CompareMode> read_compare_mode(ValueSource& source) {
  return core::read_settings_enum<CompareMode>(source);
}

// Runs the same reader straight from a `JsonReader`, so the accepted values are defined once, in
// `read_compare_mode`. The other `_json` functions below pair up in the same way.
JsonResult<CompareMode> read_compare_mode_json(platform::JsonReader& reader) {
  return core::read_settings_json(reader, &read_compare_mode);
}

JsonResult<std::optional<FilenamePreset>> read_filename_preset(ValueSource& source) {
  return platform::read_optional<core::read_settings_enum<FilenamePreset>>(source);
}

JsonResult<std::optional<FilenamePreset>> read_filename_preset_json(platform::JsonReader& reader) {
  return core::read_settings_json(reader, &read_filename_preset);
}

JsonResult<std::optional<PrepareRequest>> read_prepare_request(ValueSource& source) {
  using R = PrepareRequest;
  // Built once, at the first call, and shared by later ones. The order of the `field` calls is the
  // order of the array form: `[null, ["plates"], true, ["csv"], null, null]` reads as no manifest,
  // one input folder, a recursive search, one extension and no file-name rule.
  static const auto fields =
      platform::RecordFields<R>(platform::struct_expecting("PrepareRequest"))
          .field("manifest", &R::manifest, platform::read_optional<read_path>, optional)
          .field("input", &R::input, platform::read_vector<read_path>, required)
          .field("recursive", &R::recursive, platform::read_bool, required)
          .field("extension", &R::extension, platform::read_vector<platform::read_string>, required)
          .field("filename_regex", &R::filename_regex, read_optional_text, optional)
          .field("filename_preset", &R::filename_preset, read_filename_preset, optional);
  // Null has to be tried before the record, since the field table takes only an object or an
  // array. It means no request at all, which is not the same as a request with empty lists.
  if (TARVIX_TRY(source.read_null())) return std::nullopt;
  return TARVIX_TRY(fields.read(source));
}

JsonResult<std::optional<PrepareRequest>> read_prepare_request_json(platform::JsonReader& reader) {
  return core::read_settings_json(reader, &read_prepare_request);
}

JsonResult<ProjectConfig> read_project_config(ValueSource& source) {
  using C = ProjectConfig;
  // With only `phenotype` and `profile` given, the rest keeps the member defaults, such as
  // `averaged` comparison and seed 0. A new setting belongs at the end and as `defaulted`: put
  // earlier, it would shift the values of existing arrays, and as `required` it would refuse files
  // written without it.
  static const auto fields =
      platform::RecordFields<C>(platform::struct_expecting("ProjectConfig"))
          .field("phenotype", &C::phenotype, platform::read_string, required)
          .field("profile", &C::profile, core::read_analysis_profile, required)
          .field("filename_regex", &C::filename_regex, read_optional_text, optional)
          .field("filename_preset", &C::filename_preset, read_filename_preset, defaulted)
          .field("prepare_request", &C::prepare_request, read_prepare_request, defaulted)
          .field("import", &C::import, core::read_roro_config, defaulted)
          .field("normalization", &C::normalization, core::read_normalization_config, defaulted)
          .field("z_qc", &C::z_qc, core::read_z_qc_config, defaulted)
          .field("plate_qc", &C::plate_qc, core::read_plate_qc_config, defaulted)
          .field("qc_components", &C::qc_components, core::read_qc_component_config, defaulted)
          .field("scoring", &C::scoring, core::read_sscore_config, defaulted)
          .field("comparison", &C::comparison, core::read_profile_config, defaulted)
          .field("comparison_mode", &C::comparison_mode, read_compare_mode, defaulted)
          .field("reproducibility_seed", &C::reproducibility_seed, platform::read_u64, defaulted)
          .field("threshold_decision_hash", &C::threshold_decision_hash, read_optional_text, defaulted);
  // A record read here may still contradict itself, for example with a section profile unlike the
  // project's; `load_project_config` passes it to `validate_project_config` before handing it on.
  return fields.read(source);
}

}  // namespace tarvix::project
