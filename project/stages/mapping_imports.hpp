// The bodies of the two mapping imports of a guided project, which maintain its human-supplied input
// records "inputs/gene-map.json" and "inputs/clusters.json". They are no stages: they commit nothing
// and write no provenance; a committed score or compare stage that recorded the replaced file turns
// stale through the ordinary stage-state evaluation.
// - The gene-map imports read plate-information tables and merge their entries into the gene map,
//   replacing whole source plates, and write the map sorted by source plate (bytewise), row, column.
// - The cluster import validates a gene/cluster table and replaces the cluster assignments.
// `force` is the replace flag of the whole request (the global --force). Each body reads the current
// record, builds the new content in memory and writes the record once, at the end; a failure before
// that leaves the record as it was (and the operation's transaction restores it in any case). On
// success each ends with one info message of the operation.
// Thread-safety: runs on its operation's thread, inside the operation's transaction.
// Lifetimes: borrows the operation for the call.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/stage_operation.hpp"
#include "project/stages/gene_map_selection.hpp"

namespace tarvix::project {

// One table for one source plate, which need not be a prepared one. An existing gene map of that
// source plate is refused unless `force` or the selection's replace_existing.
Result<void> import_gene_map_input(const platform::OpenFolder& root, const GeneMapSelection& selection, bool force,
                                   StageOperation& operation);

// Several tables, each for a distinct prepared source plate, given in order; the gene map is written
// once, after every table was read.
Result<void> import_gene_map_selection(const platform::OpenFolder& root, std::span<const GeneMapSelection> selections,
                                       bool force, StageOperation& operation);

// What a gene-map import that found no prepared source plate adds to its refusal: that the plates of
// the project at `root` must be prepared first, and with which command.
std::string prepare_plates_first_note(const platform::OpenFolder& root);

// Replaces the cluster assignments with the rows of `input` (native table, JSON array of objects or
// delimited text, by extension). Existing assignments are kept unless `input` is the cluster record
// itself, `force` or `replace_existing`. Once the project has scores, the table is also checked
// against the original branch's gene profiles.
Result<void> import_cluster_assignments(const platform::OpenFolder& root, const std::filesystem::path& input,
                                        bool replace_existing, bool force, StageOperation& operation);

}  // namespace tarvix::project
