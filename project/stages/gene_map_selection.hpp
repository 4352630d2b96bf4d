// One plate-information table chosen for one source plate: what a gene-map import request names,
// and what a mapping-folder discovery detects for each matched file.
// Thread-safety: plain value; a place it holds keeps its folder open while it lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/open_folder.hpp"

namespace tarvix::project {

struct GeneMapSelection {
  // As the user gave it; trimmed of surrounding white space before any use.
  std::string source_plate;
  // As typed, or as the discovery found it (its canonical path): for messages.
  std::filesystem::path input;
  // An existing gene map of that source plate may be replaced.
  bool replace_existing = false;
  // Where the table was entered when it was found (beneath the project's root when it lies inside),
  // which the import reads; none for a path the user typed, which the import enters once itself.
  std::optional<platform::Location> place = std::nullopt;

  friend bool operator==(const GeneMapSelection&, const GeneMapSelection&) = default;
};

// What the discovery of mapping files yields for each matched file: its source plate, its path, the
// place it was found and the force flag the caller passed.
using GeneMapFileMapping = GeneMapSelection;

}  // namespace tarvix::project
