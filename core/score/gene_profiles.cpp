#include "core/score/gene_profiles.hpp"

#include <algorithm>
#include <compare>
#include <map>
#include <string_view>
#include <tuple>

#include "core/domain/plate_key.hpp"
#include "core/numeric.hpp"

namespace tarvix::core {
namespace {

std::strong_ordering compare_optional_text(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  return a ? compare_text(*a, *b) : std::strong_ordering::equal;
}

// Views into the score run or the columns; valid while the call runs.
struct ScoreKey {
  std::string_view condition;
  std::optional<std::string_view> detail;
  std::string_view source_plate;
  std::uint16_t row = 0;
  std::uint16_t column = 0;

  friend std::strong_ordering operator<=>(const ScoreKey& a, const ScoreKey& b) {
    if (const auto order = compare_text(a.condition, b.condition); order != 0) return order;
    if (const auto order = compare_optional_text(a.detail, b.detail); order != 0) return order;
    if (const auto order = compare_text(a.source_plate, b.source_plate); order != 0) return order;
    return std::tie(a.row, a.column) <=> std::tie(b.row, b.column);
  }
  friend bool operator==(const ScoreKey& a, const ScoreKey& b) { return (a <=> b) == 0; }
};

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::vector<ProfileColumn> build_columns(const ScoreRun& run) {
  std::vector<TreatmentKey> treatments;
  treatments.reserve(run.scores.size());
  for (const PositionScore& score : run.scores) treatments.push_back(TreatmentKey{score.condition, score.detail});
  std::sort(treatments.begin(), treatments.end());
  treatments.erase(std::unique(treatments.begin(), treatments.end()), treatments.end());
  std::vector<ProfileColumn> columns;
  columns.reserve(treatments.size());
  for (auto& treatment : treatments) {
    columns.push_back(ProfileColumn{std::move(treatment.condition), std::move(treatment.detail), columns.size()});
  }
  return columns;
}

using ScoreLookup = std::map<ScoreKey, std::optional<double>>;

ScoreLookup build_score_lookup(const ScoreRun& run) {
  ScoreLookup lookup;
  for (const PositionScore& score : run.scores) {
    // A later record with the same key wins.
    lookup.insert_or_assign(ScoreKey{score.condition, view(score.detail), score.source_plate, score.coordinate.row,
                                     score.coordinate.column},
                            score.score);
  }
  return lookup;
}

bool position_less(const PositionProfile& a, const PositionProfile& b) {
  if (const auto order = compare_text(a.gene, b.gene); order != 0) return order < 0;
  if (const auto order = compare_text(a.source_plate, b.source_plate); order != 0) return order < 0;
  return std::tie(a.row, a.column) < std::tie(b.row, b.column);
}

Result<std::vector<PositionProfile>> build_position_profiles(std::span<const GeneMapEntry> entries,
                                                             const std::vector<ProfileColumn>& columns,
                                                             const ScoreLookup& lookup,
                                                             const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress = start_analysis_progress(context, AnalysisStep::build_position_profiles, entries.size());
  TARVIX_TRY(check_cancelled(context.cancel));
  std::vector<PositionProfile> positions;
  {
    // Leaving this scope reports the units gathered since the last batch, on failure too.
    ProgressBatch batch(progress, kItemBatchSize);
    for (const GeneMapEntry& entry : entries) {
      TARVIX_TRY(check_cancelled(context.cancel));
      if (entry.kind != GenePositionKind::gene) {
        add_to_progress_batch(batch, 1);
        continue;
      }
      if (!entry.gene) return std::unexpected(CoreError::schema("gene position lacks gene ID"));
      PositionProfile profile{*entry.gene, entry.source_plate, entry.row, entry.column, {}};
      profile.values.reserve(columns.size());
      for (const ProfileColumn& column : columns) {
        const auto found =
            lookup.find(ScoreKey{column.condition, view(column.detail), entry.source_plate, entry.row, entry.column});
        profile.values.push_back(found == lookup.end() ? std::nullopt : found->second);
      }
      positions.push_back(std::move(profile));
      add_to_progress_batch(batch, 1);
    }
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  std::stable_sort(positions.begin(), positions.end(), position_less);
  return positions;
}

Result<std::vector<GeneProfile>> build_gene_profiles(const std::vector<PositionProfile>& positions,
                                                     std::size_t column_count, const AnalysisContext& context) {
  // Positions are sorted by gene first, so each gene's profiles form one run in position order.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t begin = 0; begin < positions.size();) {
    std::size_t end = begin + 1;
    while (end < positions.size() && positions[end].gene == positions[begin].gene) ++end;
    runs.emplace_back(begin, end);
    begin = end;
  }

  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress = start_analysis_progress(context, AnalysisStep::build_gene_profiles, runs.size());
  TARVIX_TRY(check_cancelled(context.cancel));
  std::vector<GeneProfile> genes;
  genes.reserve(runs.size());
  {
    ProgressBatch batch(progress, kItemBatchSize);
    std::vector<const PositionProfile*> members;
    for (const auto& [begin, end] : runs) {
      members.clear();
      for (std::size_t i = begin; i < end; ++i) members.push_back(&positions[i]);
      genes.push_back(TARVIX_TRY(
          average_gene_profile_columns(positions[begin].gene, members, column_count, context.cancel, batch)));
    }
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  return genes;
}

}  // namespace

Result<GeneProfile> average_gene_profile_columns(const std::string& gene,
                                                 std::span<const PositionProfile* const> positions,
                                                 std::size_t column_count, const CancelFlag& cancel,
                                                 ProgressBatch& batch) {
  TARVIX_TRY(check_cancelled(cancel));
  GeneProfile profile{gene, {}};
  profile.values.reserve(column_count);
  std::vector<double> gathered;
  for (std::size_t j = 0; j < column_count; ++j) {
    gathered.clear();
    for (const PositionProfile* position : positions) {
      if (const auto& value = position->values[j]) gathered.push_back(*value);
    }
    // Absent for no value, for a non-finite value and for a non-finite mean.
    profile.values.push_back(compensated_mean(gathered));
  }
  add_to_progress_batch(batch, 1);
  return profile;
}

Result<ProfileSet> aggregate_gene_profiles(const ScoreRun& run, std::span<const GeneMapEntry> entries,
                                           const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  ProfileSet set;
  set.columns = build_columns(run);
  const ScoreLookup lookup = build_score_lookup(run);
  set.positions = TARVIX_TRY(build_position_profiles(entries, set.columns, lookup, context));
  set.genes = TARVIX_TRY(build_gene_profiles(set.positions, set.columns.size(), context));
  return set;
}

}  // namespace tarvix::core
