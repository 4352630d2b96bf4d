#include "core/gene_map/plate_gene_lookup.hpp"

namespace tarvix::core {

PlateGeneValues map_plate_positions_to_genes(const Plate& plate, std::span<const GeneMapEntry> entries) {
  const PlateDimensions dimensions = plate.dimensions;
  PlateGeneValues genes;
  for (const GeneMapEntry& entry : entries) {
    if (entry.source_plate != plate.key.source_plate.text) continue;
    if (entry.kind != GenePositionKind::gene || !entry.gene) continue;
    // A map drawn for a larger plate format names positions this plate does not have.
    if (entry.row < 1 || entry.row > dimensions.rows || entry.column < 1 || entry.column > dimensions.columns) continue;
    const std::uint64_t index = std::uint64_t{entry.row - 1u} * dimensions.columns + (entry.column - 1u);
    if (index >= plate.values.size() || !plate.values[index]) continue;
    genes[*entry.gene].push_back(GenePositionValue{index, *plate.values[index]});
  }
  return genes;
}

}  // namespace tarvix::core
