// Gene-level aggregation of one score run: a profile matrix with one column per scored treatment,
// one row per gene position of the gene map holding that position's scores, and one row per gene
// holding the column means of its positions. What depends on the gene map alone is laid out once and
// may serve several runs. Reports `build_position_profiles` (one unit per gene-map
// entry of any kind) and `build_gene_profiles` (one unit per gene) in batches of 256.
// Thread-safety: the entries and the genes are worked through in fixed blocks on the worker pool the
// calling thread works in, so the result never depends on the number of threads; the inputs must not
// change meanwhile. Another thread may raise the context's flag at any time; Started and Finished reach
// the sink from the calling thread, Advanced from the workers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/gene_profile.hpp"
#include "core/domain/event.hpp"
#include "core/gene_map/gene_map.hpp"
#include "core/score/s_score.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// What the aggregation derives from the gene map alone (its source plates, genes and positions
// numbered, the order of its profiles), built once for every run scored against the same map.
// Lifetime: borrows `entries`, which must outlive the layout and stay unchanged.
class GeneMapLayout {
 public:
  explicit GeneMapLayout(std::span<const GeneMapEntry> entries);
  GeneMapLayout(GeneMapLayout&&) noexcept;
  GeneMapLayout& operator=(GeneMapLayout&&) noexcept;
  ~GeneMapLayout();

  // Known only to the aggregation.
  struct Parts;
  const Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// Fails with the schema error "gene position lacks gene ID" for a gene entry without a gene, or with
// Cancelled; nothing partial is returned. Entries of a source plate that was never scored still give
// profiles, with every value absent. `storage` may hold the position profiles of an earlier set, which
// the new set takes over and overwrites so that their pages need not be faulted in again.
Result<ProfileSet> aggregate_gene_profiles(const ScoreRun& run, const GeneMapLayout& layout,
                                           const AnalysisContext& context, std::vector<PositionProfile> storage = {});
// The same for a map laid out for this run alone.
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
