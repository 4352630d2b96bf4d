// Gene-level aggregation of one score run: a profile matrix with one column per scored treatment,
// one row per gene position of the gene map holding that position's scores, and one row per gene
// holding the column means of its positions. Reports `build_position_profiles` (one unit per gene-map
// entry of any kind) and `build_gene_profiles` (one unit per gene) in batches of 256.
// Thread-safety: runs on the calling thread; another thread may raise the context's flag at any time,
// and events reach the sink from the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/gene_profile.hpp"
#include "core/event.hpp"
#include "core/gene_map/gene_map.hpp"
#include "core/score/s_score.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

struct ProfileColumn {
  std::string condition;
  std::optional<std::string> detail;
  std::uint64_t index = 0;  // the column's place in the list

  friend bool operator==(const ProfileColumn&, const ProfileColumn&) = default;
};

struct PositionProfile {
  std::string gene;
  std::string source_plate;
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  std::vector<std::optional<double>> values;  // one per column, the score of its treatment here

  friend bool operator==(const PositionProfile&, const PositionProfile&) = default;
};

struct ProfileSet {
  // Distinct treatments of the scores: condition, then detail with an absent one first.
  std::vector<ProfileColumn> columns;
  // Ordered by gene, source plate, row, column.
  std::vector<PositionProfile> positions;
  // One per distinct gene of `positions`, in gene order; a present value is finite.
  std::vector<GeneProfile> genes;

  friend bool operator==(const ProfileSet&, const ProfileSet&) = default;
};

// Fails with the schema error "gene position lacks gene ID" for a gene entry without a gene, or with
// Cancelled; nothing partial is returned. Entries of a source plate that was never scored still give
// profiles, with every value absent.
Result<ProfileSet> aggregate_gene_profiles(const ScoreRun& run, std::span<const GeneMapEntry> entries,
                                           const AnalysisContext& context);

// One gene's profile from its position profiles (in position order): per column the compensated mean
// of the present values, absent when there is none or one is not finite. Fails only with Cancelled;
// counts one unit on `batch`.
Result<GeneProfile> average_gene_profile_columns(const std::string& gene,
                                                 std::span<const PositionProfile* const> positions,
                                                 std::size_t column_count, const CancelFlag& cancel,
                                                 ProgressBatch& batch);

}  // namespace tarvix::core
