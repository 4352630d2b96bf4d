/*
 * Checks how plate measurements are grouped under gene names by joining a plate with gene map
 * entries on the source plate name and a 1-based row and column. Each test builds a plate, passes
 * it to map_plate_positions_to_genes with a list of entries, and inspects the pairs of row-major
 * index and value that come back. Entries that match no observed gene position must drop out
 * without leaving an empty key behind.
 */
#include "core/gene_map/plate_gene_lookup.hpp"

#include <gtest/gtest.h>

#include "../score/score_fixtures.hpp"

namespace tarvix::core {
namespace plate_gene_lookup_test {
namespace {

using testing::kNone;
using testing::make_plate;

// The kind defaults to gene, so an entry that lacks only its ID still counts as a gene position.
GeneMapEntry gene_at(std::string source, std::uint16_t row, std::uint16_t column, std::optional<std::string> gene,
                     GenePositionKind kind = GenePositionKind::gene) {
  return GeneMapEntry{std::move(source), row, column, std::move(gene), kind};
}

TEST(PlateGeneLookup, CollectsObservedGenePositionsOfTheSourcePlate) {
  // 2 x 3 plate: index = (row - 1) * 3 + (column - 1); position (1, 3) has no value.
  const Plate plate = make_plate({"c", std::nullopt, "P1", "b1", "r1", 2, 3, {10, 11, kNone, 13, 14, 15}});
  const std::vector<GeneMapEntry> entries = {
      gene_at("P1", 1, 1, "b"),
      gene_at("P1", 1, 2, "B"),                                  // upper case sorts first
      gene_at("P1", 1, 3, "ab"),                                 // unobserved: "ab" never becomes a key
      gene_at("P1", 2, 1, std::nullopt, GenePositionKind::control),
      gene_at("P1", 2, 2, "ctl", GenePositionKind::control),
      gene_at("P1", 2, 3, std::nullopt, GenePositionKind::empty),
      gene_at("P1", 2, 2, std::nullopt),                         // gene kind without an ID
      gene_at("P1", 0, 1, "b"), gene_at("P1", 1, 0, "b"),        // row or column 0
      gene_at("P1", 3, 1, "b"), gene_at("P1", 1, 4, "b"),        // beyond the plate
      gene_at("p1", 2, 2, "b"), gene_at("P1 ", 2, 2, "b"),       // other source plates
      gene_at("P1", 2, 3, "b"),
      gene_at("P1", 2, 2, "a"),
      gene_at("P1", 1, 1, "b"),                                  // each contributing entry adds one pair
  };
  // For b, the entries (1, 1), (2, 3) and (1, 1) give indexes 0, 5 and 0: pairs keep entry order
  // and a repeated entry is not merged.
  const PlateGeneValues expected = {
      {"B", {{1, 11.0}}},
      {"a", {{4, 14.0}}},
      {"b", {{0, 10.0}, {5, 15.0}, {0, 10.0}}},
  };
  const PlateGeneValues genes = map_plate_positions_to_genes(plate, entries);
  EXPECT_EQ(genes, expected);
  // Walks the map to pin its iteration order: B is byte 0x42 and a is 0x61, so B comes first.
  std::vector<std::string> order;
  for (const auto& [gene, values] : genes) order.push_back(gene);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(PlateGeneLookup, NoEntryForThePlateGivesAnEmptyMap) {
  const Plate plate = make_plate({"c", std::nullopt, "P1", "b1", "r1", 1, 2, {1, 2}});
  EXPECT_TRUE(map_plate_positions_to_genes(plate, {}).empty());
  const std::vector<GeneMapEntry> elsewhere = {gene_at("P2", 1, 1, "g")};
  EXPECT_TRUE(map_plate_positions_to_genes(plate, elsewhere).empty());
}

TEST(PlateGeneLookup, PassesNonFiniteValuesOnUnchanged) {
  Plate plate = make_plate({"c", std::nullopt, "P1", "b1", "r1", 1, 2, {1, 2}});
  // Row 1, column 2 of this 1 x 2 plate is index 1, so the infinity replaces the 2.
  plate.values[1] = std::numeric_limits<double>::infinity();
  const std::vector<GeneMapEntry> entries = {gene_at("P1", 1, 2, "g")};
  const auto genes = map_plate_positions_to_genes(plate, entries);
  ASSERT_EQ(genes.at("g").size(), 1u);
  EXPECT_EQ(genes.at("g")[0].value, std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace plate_gene_lookup_test
}  // namespace tarvix::core
