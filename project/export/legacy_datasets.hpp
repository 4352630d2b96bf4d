// The four dataset files of the Quorvane bundle, in the legacy tool's layout: four header lines that
// identify each plate column (source plate, treatment label, replicate, batch), a line naming the
// index cells "row" and "column", then one line per plate position present in any imported plate.
// prefix ".csv" holds the imported values, prefix "_curated_dataset.csv" the imported values of the
// plates curation kept (tab-separated), prefix "_Normalised.csv" and "_curated_Normalised.csv" the
// normalized values of the two branches (the curated one always in text order of source plates).
// Thread-safety: the datasets are read and the files written on the calling thread, each file's lines
// laid out on the worker pool, while the curated plate keys are checked on a thread of their own beside
// the read of the imported dataset; the caller holds the project's shared export lock. One decoded
// dataset is held at a time. Each file is written whole or not at all; files written before a failure
// stay in the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/dataset.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

enum class LegacyDatasetStyle : std::uint8_t {
  Standard,      // comma; source plates as numbers when every one of the file is a plain unsigned integer
  TabSeparated,  // TAB (the name still ends in ".csv"); source plates ordered as for Standard
  TextOrdered,   // comma; source plates always as text
};

// One plate column of a file: the plate is borrowed from the dataset in memory, never copied.
struct LegacyDatasetColumn {
  const core::Plate* plate;
  std::string label;
};

// Reads the datasets in turn, each dropped before the next is read (the curated one twice: its plate
// keys first, checked through bounded windows, its values last), and writes the four files into
// `folder`, failing as doing it in this order would: curated normalized (its plate keys), imported,
// prefix ".csv", prefix "_curated_dataset.csv", original normalized, prefix "_Normalised.csv", curated
// normalized, prefix "_curated_Normalised.csv". A curated plate without an imported plate of its
// identity fails with InvalidConfiguration "curated plate identities do not match the imported
// dataset" once prefix ".csv" is written. The first error ends the call.
Result<void> write_legacy_datasets(const platform::OpenFolder& root, const platform::Location& folder,
                                   std::string_view prefix);

// Writes one file of `plates` (dataset order) over `coordinates` (ascending). The columns are sorted
// here; a label standing for two treatments fails with Metadata "Quorvane treatment label collision:
// {label}" before anything is written; a file already at `target` fails with CoreError::Io "output
// exists".
Result<void> write_legacy_dataset_csv(const platform::Location& target, const std::vector<const core::Plate*>& plates,
                                      const std::vector<core::Coordinate>& coordinates, LegacyDatasetStyle style);

// Whether `a` sorts before `b`: source plate (as numbers with `numeric`, equal numbers by their texts),
// then label, replicate and batch, each bytewise.
bool compare_legacy_dataset_columns(bool numeric, const LegacyDatasetColumn& a, const LegacyDatasetColumn& b);

}  // namespace tarvix::project
