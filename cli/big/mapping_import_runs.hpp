// The runs of `big import-gene-maps` and `big import-clusters` as project operations. The explicit way
// pairs the n-th source plate with the n-th table and refuses unequal lists before the project is
// touched. The folder way shows the detected associations, asks for confirmation (only on a terminal,
// never in jsonl format) unless told yes, and imports only while the project still has the revision
// that was shown. The global --force is the replace flag of every association.
// Thread-safety: runs on the calling thread; reads standard input only to ask for confirmation.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "cli/big/big_command.hpp"
#include "platform/core_error.hpp"
#include "project/stages/gene_map_selection.hpp"

namespace tarvix::cli::big {

Result<void> run_import_gene_maps(const ImportGeneMaps& import, bool force, bool jsonl);
Result<void> run_import_clusters(const ImportClusters& import, bool force, bool jsonl);

// The i-th source plate with the i-th input; the lists have equal lengths.
std::vector<project::GeneMapSelection> pair_source_plates_with_inputs(std::span<const std::string> source_plates,
                                                                      std::span<const Path> inputs, bool replace);

// Whether the user accepts importing `count` mappings: only "y" or "yes" (any letter case, surrounding
// white space ignored) accept. Without a terminal on standard input, or in jsonl format, it fails.
Result<bool> confirm_mapping_import(std::size_t count, bool jsonl);

}  // namespace tarvix::cli::big
