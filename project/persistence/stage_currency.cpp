#include "project/persistence/stage_currency.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/analysis/hashing.hpp"
#include "platform/json_reader.hpp"
#include "platform/project_door.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"
#include "platform/workers.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/canonical_json.hpp"
#include "project/persistence/decoded_by_content.hpp"
#include "project/persistence/effective_configuration.hpp"
#include "project/persistence/file_stamps.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/record_files.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/runtime/message_path.hpp"

namespace tarvix::project {


namespace {

// The schema gate: a top-level object whose "schema_version" is the unsigned integer 2.
bool holds_current_schema(const platform::JsonValue& value) {
  const auto* object = std::get_if<platform::JsonObject>(&value.data);
  if (object == nullptr) return false;
  const auto member = std::find_if(object->begin(), object->end(),
                                   [](const platform::JsonMember& m) { return m.first == "schema_version"; });
  if (member == object->end()) return false;
  const auto* version = std::get_if<std::uint64_t>(&member->second.data);
  return version != nullptr && *version == kStageManifestSchemaVersion;
}

// Where a stage's external inputs begin among its recorded inputs: after the records it declares,
// prepare and normalize record every plate file they read, thresholds the decision file given to apply
// after its own decision file. No other stage reads anything from outside the project.
std::optional<std::size_t> first_external_input(ProjectStage stage) {
  const std::size_t declared = stage_definition(stage).records.size();
  if (stage == ProjectStage::prepare || stage == ProjectStage::normalize) return declared;
  if (stage == ProjectStage::thresholds) return declared + 1;
  return std::nullopt;
}

RecordedPathKind input_kind(ProjectStage stage, std::size_t index) {
  const auto external = first_external_input(stage);
  return external && index >= *external ? RecordedPathKind::external_input : RecordedPathKind::project_file;
}

// The corrupt-record refusal when `recorded` leads outside the project; nothing for any other outcome.
Result<void> refuse_leading_out(const RecordedPaths& paths, std::string_view recorded,
                                RecordedPathKind kind = RecordedPathKind::project_file) {
  const auto located = paths.locate(recorded, kind);
  if (!located && located.error().kind() == ErrorKind::InvalidConfiguration) return std::unexpected(located.error());
  return {};
}

// Refuses a manifest that records any path leading outside the project, by its file lists or by its
// stamps. It runs when the manifest is loaded for a judgement, so whatever judges the stage afterwards,
// by stamps or by content, a corrupt record is never merely stale. A stage left unexamined because an
// earlier one is not complete is loaded without it: a corrupt record of a later stage never stands in
// the way of rerunning the earlier ones. Other failures to resolve a path are left to the file checks,
// which count them as changed or report them.
Result<void> check_recorded_paths(const RecordedPaths& paths, ProjectStage stage, const StageManifest& manifest) {
  for (std::size_t i = 0; i < manifest.inputs.size(); ++i)
    TARVIX_TRY(refuse_leading_out(paths, manifest.inputs[i].first, input_kind(stage, i)));
  for (std::size_t i = 0; i < manifest.input_metadata.size(); ++i)
    TARVIX_TRY(refuse_leading_out(paths, manifest.input_metadata[i].path, input_kind(stage, i)));
  for (const auto& output : manifest.outputs) TARVIX_TRY(refuse_leading_out(paths, output.first));
  for (const auto& stamp : manifest.output_metadata) TARVIX_TRY(refuse_leading_out(paths, stamp.path));
  return {};
}

// Whether the recorded file still has the recorded content. Only regular files are read, so a
// recorded FIFO or device can never hold the check up; anything that cannot be looked at counts as
// changed.
Result<bool> content_matches(const RecordedPaths& paths, const RecordedFile& recorded, RecordedPathKind kind) {
  const auto located = paths.locate(recorded.first, kind);
  if (!located) {
    if (located.error().kind() == ErrorKind::Io) return false;
    return std::unexpected(located.error());
  }
  if (!*located) return false;
  const auto status = platform::status_through_door(**located, true);
  if (!status || !S_ISREG(status->st_mode)) return false;
  const std::string digest = TARVIX_TRY(core::hash_file_sha256(**located));
  return digest == recorded.second;
}

// The manifests decoded lately: one per stage, and those a command just replaced.
DecodedByContent<StageManifest, 8>& decoded_manifests() {
  static DecodedByContent<StageManifest, 8> decoded;
  return decoded;
}

Result<StageManifest> decode_stage_manifest(const platform::Location& path, const std::string& bytes,
                                            const std::string& sha256) {
  if (auto kept = decoded_manifests().find(sha256)) return *std::move(kept);
  auto value = platform::parse_json_value(bytes);
  if (!value) return std::unexpected(platform::to_core_error(value.error()));
  keep_last_of_repeated_keys(*value);
  if (!holds_current_schema(*value))
    return std::unexpected(CoreError::invalid_configuration(fmt::format(
        "{} uses an obsolete provenance schema; rerun the stage with global --force", canonical_in_message(path))));
  auto manifest = read_stage_manifest_value(*std::move(value));
  if (!manifest) return std::unexpected(CoreError::serialization(manifest.error().message));
  decoded_manifests().keep(sha256, *manifest);
  return *std::move(manifest);
}

// The manifest as the corrupt-record refusal names it: "provenance/{stage}.json".
std::filesystem::path manifest_record(ProjectStage stage) { return stage_manifest_path(stage); }

// The recorded path of the first input, then output, whose content differs; none when all match.
// The files are hashed side by side on the workers and judged in the order of the record, so the
// answer, or the failure, is the one a look at each in turn would give.
Result<std::optional<std::string>> first_file_differing_in_content(const platform::OpenFolder& root, ProjectStage stage,
                                                                   const StageManifest& manifest) {
  const RecordedPaths paths(root, manifest_record(stage));
  const std::size_t inputs = manifest.inputs.size();
  const auto recorded_file = [&](std::size_t k) -> const RecordedFile& {
    return k < inputs ? manifest.inputs[k] : manifest.outputs[k - inputs];
  };
  const auto matches = platform::WorkerPool::shared_default().map<Result<bool>>(
      inputs + manifest.outputs.size(), [&](std::size_t k) {
        return content_matches(paths, recorded_file(k), k < inputs ? input_kind(stage, k) : RecordedPathKind::project_file);
      });
  for (std::size_t k = 0; k < matches.size(); ++k)
    if (!TARVIX_TRY(matches[k])) return recorded_file(k).first;
  return std::nullopt;
}

// The recorded path of the first stamped input, then output, whose stamp differs; none when all match.
// Stamps that do not pair with the recorded files vouch for nothing: the manifest itself is named.
// Only the stamps not in `matched` are looked at; those found matching join it.
Result<std::optional<std::string>> first_file_differing_in_stamp(const platform::OpenFolder& root, ProjectStage stage,
                                                                 const StageManifest& manifest,
                                                                 MatchedStamps& matched) {
  if (manifest.input_metadata.size() != manifest.inputs.size() ||
      manifest.output_metadata.size() != manifest.outputs.size())
    return manifest_record(stage).native();
  const std::size_t inputs = manifest.input_metadata.size();
  const auto stamp_at = [&](std::size_t k) -> const FileStamp& {
    return k < inputs ? manifest.input_metadata[k] : manifest.output_metadata[k - inputs];
  };
  const auto kind_at = [&](std::size_t k) { return k < inputs ? input_kind(stage, k) : RecordedPathKind::project_file; };
  std::vector<std::size_t> unknown;
  std::vector<FileStamp> stamps;
  std::vector<RecordedPathKind> kinds;
  for (std::size_t k = 0; k < inputs + manifest.output_metadata.size(); ++k) {
    if (matched.contains(stamp_at(k), kind_at(k))) continue;
    unknown.push_back(k);
    stamps.push_back(stamp_at(k));
    kinds.push_back(kind_at(k));
  }
  const auto matches = TARVIX_TRY(match_stamped_files(root, stamps, kinds, manifest_record(stage)));
  for (std::size_t i = 0; i < matches.size(); ++i)
    if (matches[i] != 0) matched.add(stamps[i], kinds[i]);
  // The unknown stamps keep the record's order, so the first that differs is the record's first.
  const auto differing = std::find(matches.begin(), matches.end(), std::uint8_t{0});
  if (differing == matches.end()) return std::nullopt;
  return stamp_at(unknown[static_cast<std::size_t>(differing - matches.begin())]).path;
}

}  // namespace

std::uint32_t stage_compatibility_version(ProjectStage stage) { return stage == ProjectStage::normalize ? 3 : 2; }

std::filesystem::path stage_manifest_path(ProjectStage stage) {
  return provenance_folder() / (std::string(project_stage_text(stage)) + ".json");
}

platform::Location stage_manifest_path(const platform::OpenFolder& root, ProjectStage stage) {
  return root / stage_manifest_path(stage);
}

Result<std::vector<std::string>> recorded_input_links_leading_out(const platform::OpenFolder& root) {
  const RecordedPaths paths(root);
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> folders_leading_out;
  std::vector<std::filesystem::path> links;
  for (const ProjectStage stage : {ProjectStage::prepare, ProjectStage::normalize}) {
    const auto loaded = TARVIX_TRY(load_stage_manifest(root, stage, RecordedPathCheck::skip));
    if (!loaded) continue;
    const std::vector<RecordedFile>& inputs = loaded->manifest.inputs;
    // Each folder once, however many plate files it holds: a plates folder is what gets moved. A plate
    // file in a folder that stays inside may be a link leading out itself.
    for (std::size_t i = first_external_input(stage).value_or(inputs.size()); i < inputs.size(); ++i) {
      const std::filesystem::path file(inputs[i].first);
      const std::filesystem::path folder = file.parent_path();
      const auto name_link = [&](std::filesystem::path link) {
        if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(std::move(link));
      };
      if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
        if (auto link = paths.link_leading_out(folder.native())) {
          folders_leading_out.push_back(folder);
          name_link(*std::move(link));
        }
      }
      if (std::find(folders_leading_out.begin(), folders_leading_out.end(), folder) != folders_leading_out.end()) continue;
      if (auto link = paths.link_leading_out(file.native())) name_link(*std::move(link));
    }
  }
  std::vector<std::string> named;
  for (const std::filesystem::path& link : links)
    named.push_back(link_leading_out_text(root, link));
  return named;
}

Result<std::optional<LoadedStageManifest>> load_stage_manifest(const platform::OpenFolder& root, ProjectStage stage,
                                                               RecordedPathCheck check) {
  const auto path = stage_manifest_path(root, stage);
  const RecordedPaths paths(root);
  // A manifest that is a link out of the project is corrupt; one that cannot be looked at is absent.
  TARVIX_TRY(refuse_leading_out(paths, manifest_record(stage).native()));
  if (!platform::entry_exists(path, true).value_or(false)) return std::nullopt;
  const std::string bytes = TARVIX_TRY(read_record_file_bytes(path));
  std::string sha256 = platform::sha256_hex(bytes);
  StageManifest manifest = TARVIX_TRY(decode_stage_manifest(path, bytes, sha256));
  if (check == RecordedPathCheck::refuse_leading_out) {
    const RecordedPaths recorded(root, manifest_record(stage));
    TARVIX_TRY(check_recorded_paths(recorded, stage, manifest));
  }
  return LoadedStageManifest{std::move(manifest), std::move(sha256)};
}

bool MatchedStamps::contains(const FileStamp& stamp, RecordedPathKind kind) const {
  return stamps_.contains(std::tuple(kind, stamp.path, stamp.size, stamp.modified_unix_nanoseconds));
}

void MatchedStamps::add(const FileStamp& stamp, RecordedPathKind kind) {
  stamps_.emplace(kind, stamp.path, stamp.size, stamp.modified_unix_nanoseconds);
}

Result<std::optional<StageMismatch>> find_stage_manifest_mismatch(const platform::OpenFolder& root, ProjectStage stage,
                                                                   const ProjectConfig& config, bool deep,
                                                                   const StageManifest& manifest,
                                                                   MatchedStamps* matched) {
  const StageMismatch settings{StageMismatch::Cause::settings, {}};
  if (manifest.schema_version != kStageManifestSchemaVersion) return settings;
  if (manifest.stage != project_stage_text(stage)) return settings;
  if (manifest.compatibility_version != stage_compatibility_version(stage)) return settings;
  if (manifest.configuration_hash != TARVIX_TRY(stage_configuration_hash(config, stage))) return settings;
  MatchedStamps matched_here;
  const std::optional<std::string> differing =
      deep || (manifest.input_metadata.empty() && manifest.output_metadata.empty())
          ? TARVIX_TRY(first_file_differing_in_content(root, stage, manifest))
          : TARVIX_TRY(first_file_differing_in_stamp(root, stage, manifest, matched ? *matched : matched_here));
  if (differing) return StageMismatch{StageMismatch::Cause::file, *differing};
  // The normalize stage reads the plate files the plate list names: they must be the ones stamped here.
  if (stage == ProjectStage::prepare && !TARVIX_TRY(compare_plate_list(root, manifest)).agrees)
    return StageMismatch{StageMismatch::Cause::file,
                         std::string(lookup_registered_artifact(ArtifactKind::PlateInputs).path)};
  return std::nullopt;
}

Result<bool> check_stage_manifest_current(const platform::OpenFolder& root, ProjectStage stage,
                                          const ProjectConfig& config, bool deep, const StageManifest& manifest) {
  return !TARVIX_TRY(find_stage_manifest_mismatch(root, stage, config, deep, manifest)).has_value();
}

Result<std::optional<std::filesystem::path>> find_moved_project_origin(const platform::OpenFolder& root) {
  const auto loaded = TARVIX_TRY(load_stage_manifest(root, ProjectStage::prepare));
  if (!loaded) return std::nullopt;
  return TARVIX_TRY(compare_plate_list(root, loaded->manifest)).original_root;
}

Result<bool> stages_current_through(const platform::OpenFolder& root, ProjectStage last, const ProjectConfig& config) {
  for (const ProjectStage stage : all_project_stages) {
    if (stage > last) break;
    const auto loaded = TARVIX_TRY(load_stage_manifest(root, stage));
    if (!loaded) return false;
    if (!TARVIX_TRY(check_stage_manifest_current(root, stage, config, false, loaded->manifest))) return false;
  }
  return true;
}

}  // namespace tarvix::project
