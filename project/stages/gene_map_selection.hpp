// One plate-information table chosen for one source plate: what a gene-map import request names,
// and what a mapping-folder discovery detects for each matched file.
// Thread-safety: plain value.
#pragma once

#include <filesystem>
#include <string>

namespace tarvix::project {

struct GeneMapSelection {
  // As the user gave it; trimmed of surrounding white space before any use.
  std::string source_plate;
  std::filesystem::path input;
  // An existing gene map of that source plate may be replaced.
  bool replace_existing = false;

  friend bool operator==(const GeneMapSelection&, const GeneMapSelection&) = default;
};

// What the discovery of mapping files yields for each matched file: its source plate, its path and
// the force flag the caller passed.
using GeneMapFileMapping = GeneMapSelection;

}  // namespace tarvix::project
