// Collects the observed values of one plate under the genes that the gene map places on the positions
// of the plate's source plate. Control and empty positions, positions outside the plate and positions
// without a value are passed over without a message.
// Thread-safety: stateless and read-only; any number of lookups may run at once.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/gene_map/gene_map.hpp"

namespace tarvix::core {

// (row-major position index on the plate, the plate's value there). The index is below
// rows x columns, so row = index / columns + 1 and column = index % columns + 1.
// One mapped position with a value: its row-major index on the plate and the value there.
struct GenePositionValue {
  std::uint64_t index = 0;
  double value = 0.0;

  friend bool operator==(const GenePositionValue&, const GenePositionValue&) = default;
};

// Gene ID to its values on the plate, in entry order. std::string orders bytewise (unsigned bytes,
// a prefix first); every gene listed has at least one value.
using PlateGeneValues = std::map<std::string, std::vector<GenePositionValue>>;

PlateGeneValues map_plate_positions_to_genes(const Plate& plate, std::span<const GeneMapEntry> entries);

}  // namespace tarvix::core
