#include "project/stages/gene_map_discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/domain/event.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/plate_list.hpp"
#include "platform/utf8.hpp"
#include "project/read_model/input_walk.hpp"
#include "project/stages/plate_information.hpp"

namespace tarvix::project {
namespace {

// The name without its last extension; a leading dot does not start one.
std::optional<std::string_view> file_stem(const std::filesystem::path& path) {
  const auto name = platform::file_name(path.native());
  if (!name) return std::nullopt;
  const auto extension = platform::file_extension(*name);
  return extension ? name->substr(0, name->size() - extension->size() - 1) : *name;
}

std::string stem_without_plate_prefix(std::string_view stem) {
  const std::string lowered = platform::ascii_lowercase(stem);
  if (lowered.starts_with("plate")) return lowered.substr(5);
  if (lowered.starts_with("plat")) return lowered.substr(4);
  return std::string(stem);
}

// The folder the discovery lists and both the validation and the import read from, opened once: the
// folder swapped for another between the two reads is never read in its place. One outside is held
// where it was entered already.
Result<platform::Location> held_input_folder(const platform::Location& folder) {
  if (folder.held_folder() != nullptr || folder.folder() == nullptr) return folder;
  auto held = platform::open_folder_through_door(folder, true);
  if (!held) return std::unexpected(CoreError::io(folder.shown_string(), held.error()));
  return platform::Location::held_beneath(folder, *std::move(held));
}

// A table found in the held folder, bound to the file found there: one put in its place after it was
// found (a link to another table, say) is refused rather than read by either pass.
Result<platform::Location> entered_table(platform::Location table) {
  if (table.held_folder() == nullptr) return table;
  const auto status = platform::status_through_door(table, false);
  if (!status) return std::unexpected(CoreError::io(table.shown_string(), status.error()));
  return table.entered_as(platform::identity_of(*status));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> source_plate_from_mapping_filename(
    const std::filesystem::path& path, std::span<const std::string> source_plates) {
  const auto stem = file_stem(path);
  if (!stem || !is_valid_utf8(*stem)) return std::unexpected(std::string("mapping filename must be UTF-8"));
  const std::string short_stem = stem_without_plate_prefix(*stem);
  std::optional<std::string> matched;
  for (const std::string& plate : source_plates) {
    if (plate != *stem && plate != short_stem) continue;
    if (matched && *matched != plate) {
      return std::unexpected(fmt::format(
          "ambiguous mapping filename `{}`; supply explicit --source-plate and --input associations", *stem));
    }
    matched = plate;
  }
  return matched;
}

Result<DiscoveredGeneMapFiles> discover_gene_map_files(const ResolvedProject& project,
                                                       const std::filesystem::path& directory, bool force) {
  const ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot_with_recovery_note(project));
  return discover_gene_map_files(project, snapshot, directory, force);
}

Result<DiscoveredGeneMapFiles> discover_gene_map_files(const ResolvedProject& project, const ProjectSnapshot& snapshot,
                                                       const std::filesystem::path& directory, bool force) {
  const std::vector<std::string>& source_plates = snapshot.input_summary.source_plates;

  // Entered once, where it was typed: a folder inside the project is walked beneath its root.
  const platform::Location typed = TARVIX_TRY(enter_input_path(project.root, directory));
  const auto status = platform::status_through_door(typed, true);
  if (!status || !S_ISDIR(status->st_mode)) {
    return std::unexpected(CoreError::invalid_configuration("mapping input must be a directory"));
  }
  const platform::Location folder = TARVIX_TRY(held_input_folder(typed));
  std::vector<FoundInput> found;
  TARVIX_TRY(walk_input_directory(folder, false, AcceptedExtensions{"csv", "tsv", "txt"}, &project.root, found,
                                  core::AnalysisContext{core::CancelFlag(), nullptr}));
  std::sort(found.begin(), found.end(),
            [](const FoundInput& a, const FoundInput& b) { return platform::PathComponentLess{}(a.path, b.path); });

  DiscoveredGeneMapFiles discovered;
  std::set<std::string, std::less<>> matched_plates;
  for (FoundInput& input : found) {
    std::filesystem::path& file = input.path;
    auto plate = source_plate_from_mapping_filename(file, source_plates);
    if (!plate) return std::unexpected(CoreError::invalid_configuration(std::move(plate.error())));
    if (!*plate) {
      discovered.unmatched.push_back(std::move(file));
      continue;
    }
    if (!matched_plates.insert(**plate).second) {
      return std::unexpected(CoreError::invalid_configuration(fmt::format(
          "multiple mapping files match plate `{}`; supply explicit --source-plate and --input associations",
          **plate)));
    }
    input.place = TARVIX_TRY(entered_table(std::move(input.place)));
    // Validation only: the import reads the table again, at the place found here.
    TARVIX_TRY(read_plate_information_table(input.place, **plate, core::AnalysisContext{core::CancelFlag(), nullptr}));
    discovered.mappings.push_back(GeneMapFileMapping{.source_plate = std::move(**plate),
                                                     .input = std::move(file),
                                                     .replace_existing = force,
                                                     .place = std::move(input.place)});
  }
  return discovered;
}

}  // namespace tarvix::project
