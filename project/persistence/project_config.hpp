// The project file "tarvix.json": the record it holds (`ProjectConfig` with its `PrepareRequest`),
// the pretty JSON text it is written as, and the readers of the parts the settings records of the
// core do not cover (comparison mode, file-name preset, prepare request, the record itself).
//
// Written form: two spaces of indentation per level, one key per line, keys in declaration order,
// no line end after the final brace. Reals take the program's one JSON number notation (shortest
// digits that read back; plain for decimal exponents -5..15 with a whole number keeping ".0", else
// "1e-12" / "1e+16"). A real that is NaN or infinite cannot be written (InternalInvariant naming the
// setting), so no file appears that its own reader would refuse; a path that is not UTF-8 fails with
// "path contains invalid UTF-8 characters". On failure no text is returned.
//
// Readers take a record as an object (keys in any order, unknown keys skipped, a known key given
// twice refused with "duplicate field `{}`") or as an array of its values in field order; they
// consume exactly one JSON value and report failures at the reader's position.
// Thread-safety: plain values; stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/analysis_profile.hpp"
#include "core/settings/import_settings.hpp"
#include "core/settings/inference_settings.hpp"
#include "core/settings/normalization_settings.hpp"
#include "core/settings/qc_settings.hpp"
#include "core/settings/score_settings.hpp"
#include "core/settings/settings_enum.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"

namespace tarvix::project {

// Whether gene profiles are compared on replicate averages or on every replicate.
enum class CompareMode : std::uint8_t { averaged, non_averaged };

// The built-in file-name grammars of plate-file discovery.
enum class FilenamePreset : std::uint8_t { pao1_batch4, quorvane_big };

}  // namespace tarvix::project

template <>
struct tarvix::core::SettingsEnumTexts<tarvix::project::CompareMode> {
  static constexpr std::array<std::string_view, 2> file = {"averaged", "non_averaged"};
};
template <>
struct tarvix::core::SettingsEnumTexts<tarvix::project::FilenamePreset> {
  static constexpr std::array<std::string_view, 2> file = {"pao1_batch4", "quorvane_big"};
};

namespace tarvix::project {

// How the prepare stage finds plate files.
struct PrepareRequest {
  std::optional<std::filesystem::path> manifest{};
  std::vector<std::filesystem::path> input{};
  bool recursive = false;
  std::vector<std::string> extension{};
  std::optional<std::string> filename_regex{};
  std::optional<FilenamePreset> filename_preset{};

  friend bool operator==(const PrepareRequest&, const PrepareRequest&) = default;
};

// Every setting of a project. The defaults are what an absent key of the file reads as.
struct ProjectConfig {
  std::string phenotype{};
  core::AnalysisProfile profile = core::AnalysisProfile::quorvane_compatible_v1;
  std::optional<std::string> filename_regex{};
  std::optional<FilenamePreset> filename_preset{};
  std::optional<PrepareRequest> prepare_request{};
  core::RoroConfig import = core::default_roro_config();
  core::NormalizationConfig normalization{};
  core::ZQcConfig z_qc{};
  core::PlateQcConfig plate_qc{};
  core::QcComponentConfig qc_components{};
  core::SScoreConfig scoring{};
  core::ProfileConfig comparison{};
  CompareMode comparison_mode = CompareMode::averaged;
  std::uint64_t reproducibility_seed = 0;
  std::optional<std::string> threshold_decision_hash{};  // SHA-256 hex of the approved decision file

  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

// Sets the project's profile and the profile of every section that carries one (the project file is
// valid only when they agree).
void set_project_profile(ProjectConfig& config, core::AnalysisProfile profile);

// The whole content of "tarvix.json".
Result<std::string> serialize_project_config_json(const ProjectConfig& config);

// "averaged" or "non_averaged" (or a one-key object of either with a null value).
platform::JsonResult<CompareMode> read_compare_mode(platform::ValueSource& source);
platform::JsonResult<CompareMode> read_compare_mode_json(platform::JsonReader& reader);
// Null (not set) or one of the preset names.
platform::JsonResult<std::optional<FilenamePreset>> read_filename_preset(platform::ValueSource& source);
platform::JsonResult<std::optional<FilenamePreset>> read_filename_preset_json(platform::JsonReader& reader);
// Null (no request) or the request; `input`, `recursive` and `extension` are required, and the array
// form must hold all six values.
platform::JsonResult<std::optional<PrepareRequest>> read_prepare_request(platform::ValueSource& source);
platform::JsonResult<std::optional<PrepareRequest>> read_prepare_request_json(platform::JsonReader& reader);

// The whole record: `phenotype` and `profile` are required, every other key falls back to its
// default; the array form needs at least its first three values. Nothing is validated here.
platform::JsonResult<ProjectConfig> read_project_config(platform::ValueSource& source);

}  // namespace tarvix::project
