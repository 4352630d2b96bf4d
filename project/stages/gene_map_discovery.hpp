// Finds the plate-information tables of a mapping folder and pairs each with one of the project's
// source plates by its file name: the stem as written, or lower-cased without a leading "plate" (or,
// failing that, "plat"), must equal exactly one source plate. Every matched table is read once to
// validate it; its entries are not kept. Reads only; changes nothing in the project.
// Thread-safety: stateless; runs on the calling thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "project/read_model/project_snapshot.hpp"
#include "project/stages/gene_map_selection.hpp"

namespace tarvix::project {

struct DiscoveredGeneMapFiles {
  std::vector<GeneMapFileMapping> mappings;  // in file order
  std::vector<std::filesystem::path> unmatched;  // names that match no source plate, in file order

  friend bool operator==(const DiscoveredGeneMapFiles&, const DiscoveredGeneMapFiles&) = default;
};

// The ".csv", ".tsv" and ".txt" files directly inside `directory` (links followed), sorted by path
// component by component, each matched and validated in turn; each mapping keeps the place its table
// was found at, for the import to read. `force` is copied into every mapping.
// The first failure ends the discovery: the snapshot's, a folder that cannot be resolved or is not a
// folder, a listing error, a refused file name, two files for one source plate, or a table's error.
Result<DiscoveredGeneMapFiles> discover_gene_map_files(const ResolvedProject& project,
                                                       const std::filesystem::path& directory, bool force);
// The same against `snapshot`, the project's snapshot the caller just built (the review binds the
// import to its revision): its source plates are the ones matched, and the project is not looked over
// a second time.
Result<DiscoveredGeneMapFiles> discover_gene_map_files(const ResolvedProject& project, const ProjectSnapshot& snapshot,
                                                       const std::filesystem::path& directory, bool force);

// The one source plate among `source_plates` that the file's stem names, none when none does, or the
// text of why the name cannot be used (a stem that is not UTF-8, or one naming two source plates).
std::expected<std::optional<std::string>, std::string> source_plate_from_mapping_filename(
    const std::filesystem::path& path, std::span<const std::string> source_plates);

}  // namespace tarvix::project
