#include "core/score/gene_profiles.hpp"

#include <algorithm>
#include <compare>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "core/domain/plate_key.hpp"
#include "core/analysis/numeric.hpp"
#include "core/analysis/parallel_step.hpp"
#include "core/score/record_storage.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

// Entries and genes are handed to the workers in blocks of fixed size, so the blocks never depend on
// the number of threads. Both are multiples of the progress batch, so on one thread the progress
// events are those of a single loop.
constexpr std::size_t kEntriesPerBlock = 16 * kItemBatchSize;
constexpr std::size_t kGenesPerBlock = 4 * kItemBatchSize;

std::size_t block_count(std::size_t items, std::size_t per_block) { return (items + per_block - 1) / per_block; }

std::strong_ordering compare_treatment(const PositionScore& a, const PositionScore& b) {
  if (const auto order = compare_text(a.condition, b.condition); order != 0) return order;
  return compare_detail(a.detail, b.detail);
}

bool treatment_less(const PositionScore* a, const PositionScore* b) { return compare_treatment(*a, *b) < 0; }
bool same_treatment(const PositionScore* a, const PositionScore* b) { return compare_treatment(*a, *b) == 0; }

// Scores are read in blocks of fixed size, so the blocks never depend on the number of threads.
constexpr std::size_t kScoresPerBlock = std::size_t{1} << 14;

// One score of each distinct treatment, in treatment order.
std::vector<const PositionScore*> distinct_treatments(const ScoreRun& run) {
  const std::span<const PositionScore> scores(run.scores);
  // Scores come grouped by treatment, so skipping repeats within each block leaves only a handful to sort.
  const auto firsts = platform::WorkerPool::shared_default().map<std::vector<const PositionScore*>>(
      block_count(scores.size(), kScoresPerBlock), [&](std::size_t block) {
        const std::size_t first = block * kScoresPerBlock;
        std::vector<const PositionScore*> seen;
        for (const PositionScore& score : scores.subspan(first, std::min(kScoresPerBlock, scores.size() - first)))
          if (seen.empty() || !same_treatment(seen.back(), &score)) seen.push_back(&score);
        return seen;
      });
  std::vector<const PositionScore*> treatments;
  for (const auto& seen : firsts) treatments.insert(treatments.end(), seen.begin(), seen.end());
  std::sort(treatments.begin(), treatments.end(), treatment_less);
  treatments.erase(std::unique(treatments.begin(), treatments.end(), same_treatment), treatments.end());
  return treatments;
}

std::vector<ProfileColumn> build_columns(std::span<const PositionScore* const> treatments) {
  std::vector<ProfileColumn> columns;
  columns.reserve(treatments.size());
  for (const PositionScore* treatment : treatments) {
    columns.push_back(ProfileColumn{treatment->condition, treatment->detail, columns.size()});
  }
  return columns;
}

// Numbers for distinct texts: `number` gives each new text the next number, `ranks` the place of each
// number's text in text order. Holds views of the texts it was given.
class TextNumbers {
 public:
  explicit TextNumbers(std::size_t expected) { numbers_.reserve(expected); }

  std::size_t number(std::string_view text) {
    const auto [found, added] = numbers_.try_emplace(text, texts_.size());
    if (added) texts_.push_back(text);
    return found->second;
  }

  std::optional<std::size_t> find(std::string_view text) const {
    const auto found = numbers_.find(text);
    return found == numbers_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }

  std::vector<std::size_t> ranks() const {
    std::vector<std::size_t> by_text(texts_.size());
    for (std::size_t n = 0; n < by_text.size(); ++n) by_text[n] = n;
    std::sort(by_text.begin(), by_text.end(),
              [&](std::size_t a, std::size_t b) { return compare_text(texts_[a], texts_[b]) < 0; });
    std::vector<std::size_t> rank(texts_.size());
    for (std::size_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
    return rank;
  }

  std::size_t size() const { return texts_.size(); }

 private:
  std::unordered_map<std::string_view, std::size_t> numbers_;
  std::vector<std::string_view> texts_;
};

bool has_profile(const GeneMapEntry& entry) { return entry.kind == GenePositionKind::gene && entry.gene.has_value(); }

// The source plates and genes of the gene map, numbered, and each entry's source plate and gene (the
// gene only for entries that have a profile).
struct MapNumbers {
  TextNumbers plates;
  TextNumbers genes;
  std::vector<std::size_t> entry_plates;
  std::vector<std::size_t> entry_genes;

  explicit MapNumbers(std::span<const GeneMapEntry> entries) : plates(0), genes(entries.size()) {
    entry_plates.reserve(entries.size());
    entry_genes.reserve(entries.size());
    const GeneMapEntry* previous = nullptr;
    std::size_t plate = 0;
    for (const GeneMapEntry& entry : entries) {
      // Entries come grouped by source plate, so the plate is looked up once per group.
      if (previous == nullptr || previous->source_plate != entry.source_plate) plate = plates.number(entry.source_plate);
      previous = &entry;
      entry_plates.push_back(plate);
      entry_genes.push_back(has_profile(entry) ? genes.number(*entry.gene) : 0);
    }
  }
};

// The distinct positions (source plate, row, column) of the gene map, numbered in order of first
// appearance, and each entry's position.
struct PositionRows {
  std::unordered_map<std::uint64_t, std::size_t> rows;
  std::vector<std::size_t> entry_rows;

  PositionRows(std::span<const GeneMapEntry> entries, const MapNumbers& numbers) {
    entry_rows.reserve(entries.size());
    rows.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto key = position_key(numbers.entry_plates[i], entries[i].row, entries[i].column);
      entry_rows.push_back(rows.try_emplace(key, rows.size()).first->second);
    }
  }

  // Plate numbers stay far below 2^32: each stands for at least one entry held in memory.
  static std::uint64_t position_key(std::size_t plate, std::uint16_t row, std::uint16_t column) {
    return std::uint64_t{plate} << 32 | std::uint64_t{row} << 16 | column;
  }
};

// The score of every treatment at every gene-map position: one row of column values per position.
class ScoreTable {
 public:
  ScoreTable(const PositionRows& positions, std::size_t column_count)
      : positions_(positions), column_count_(column_count) {
    resize_records(values_, positions_.rows.size() * column_count_);
  }

  // A later score of the same treatment and position replaces an earlier one. The cells are found in
  // blocks of scores on the workers and then written in score order.
  void record_scores(const ScoreRun& run, std::span<const PositionScore* const> treatments,
                     const TextNumbers& plates) {
    const std::span<const PositionScore> scores(run.scores);
    const auto blocks = platform::WorkerPool::shared_default().map<std::vector<CellScore>>(
        block_count(scores.size(), kScoresPerBlock), [&](std::size_t block) {
          const std::size_t first = block * kScoresPerBlock;
          return cell_scores(scores.subspan(first, std::min(kScoresPerBlock, scores.size() - first)), treatments,
                             plates);
        });
    for (const auto& block : blocks)
      for (const CellScore& cell : block) values_[cell.cell] = cell.score;
  }

  std::span<const std::optional<double>> values_of_entry(std::size_t entry) const {
    return std::span(values_).subspan(positions_.entry_rows[entry] * column_count_, column_count_);
  }

 private:
  struct CellScore {
    std::size_t cell;
    std::optional<double> score;
  };

  // The cell of each score of `scores` that has one, in score order.
  std::vector<CellScore> cell_scores(std::span<const PositionScore> scores,
                                     std::span<const PositionScore* const> treatments,
                                     const TextNumbers& plates) const {
    std::vector<CellScore> cells;
    cells.reserve(scores.size());
    const PositionScore* previous = nullptr;
    std::size_t column = 0;
    std::optional<std::size_t> plate;
    for (const PositionScore& score : scores) {
      // Scores come grouped by treatment and source plate: both are looked up once per group.
      if (previous == nullptr || !same_treatment(previous, &score))
        column = static_cast<std::size_t>(
            std::lower_bound(treatments.begin(), treatments.end(), &score, treatment_less) - treatments.begin());
      if (previous == nullptr || previous->source_plate != score.source_plate) plate = plates.find(score.source_plate);
      previous = &score;
      if (!plate) continue;  // a source plate the gene map does not name
      const auto row =
          positions_.rows.find(PositionRows::position_key(*plate, score.coordinate.row, score.coordinate.column));
      if (row != positions_.rows.end()) cells.push_back(CellScore{row->second * column_count_ + column, score.score});
    }
    return cells;
  }

  const PositionRows& positions_;
  const std::size_t column_count_;
  std::vector<std::optional<double>> values_;
};

// Where each entry's profile goes among the profiles ordered by gene, source plate, row and column
// (equal ones in entry order), and where each gene's profiles begin.
struct ProfilePlaces {
  std::vector<std::size_t> entry_places;  // meaningful for entries that have a profile
  std::vector<std::size_t> gene_starts;   // one per gene, in gene order, then the profile count
};

ProfilePlaces place_profiles(std::span<const GeneMapEntry> entries, const MapNumbers& numbers) {
  const std::vector<std::size_t> gene_ranks = numbers.genes.ranks();
  const std::vector<std::size_t> plate_ranks = numbers.plates.ranks();
  const auto gene_of = [&](std::size_t entry) { return gene_ranks[numbers.entry_genes[entry]]; };

  ProfilePlaces places;
  places.gene_starts.assign(gene_ranks.size() + 1, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (has_profile(entries[i])) ++places.gene_starts[gene_of(i) + 1];
  }
  for (std::size_t g = 1; g < places.gene_starts.size(); ++g) places.gene_starts[g] += places.gene_starts[g - 1];

  // Each gene's entries, sorted by source plate, row and column; entries equal in all three keep their
  // entry order.
  std::vector<std::size_t> order(places.gene_starts.back());
  std::vector<std::size_t> next(places.gene_starts.begin(), places.gene_starts.end() - 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (has_profile(entries[i])) order[next[gene_of(i)]++] = i;
  }
  const auto position_less = [&](std::size_t a, std::size_t b) {
    return std::tie(plate_ranks[numbers.entry_plates[a]], entries[a].row, entries[a].column, a) <
           std::tie(plate_ranks[numbers.entry_plates[b]], entries[b].row, entries[b].column, b);
  };
  for (std::size_t g = 0; g + 1 < places.gene_starts.size(); ++g) {
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(places.gene_starts[g]),
                     order.begin() + static_cast<std::ptrdiff_t>(places.gene_starts[g + 1]), position_less);
  }

  places.entry_places.resize(entries.size());
  for (std::size_t place = 0; place < order.size(); ++place) places.entry_places[order[place]] = place;
  return places;
}

// Fills the profiles of entries [first, first + count) into their places.
Result<void> profile_entry_block(std::span<const GeneMapEntry> entries, std::size_t first, std::size_t count,
                                 const ProfilePlaces& places, const ScoreTable& table,
                                 std::vector<PositionProfile>& positions, const CancelFlag& cancel,
                                 AnalysisProgress& progress) {
  // Leaving this scope reports the units gathered since the last batch, on failure too.
  ProgressBatch batch(progress, kItemBatchSize);
  for (std::size_t i = first; i < first + count; ++i) {
    TARVIX_TRY(check_cancelled(cancel));
    const GeneMapEntry& entry = entries[i];
    if (entry.kind == GenePositionKind::gene) {
      if (!entry.gene) return std::unexpected(CoreError::schema("gene position lacks gene ID"));
      // Overwritten member by member, so that the strings and lists of a reused profile keep their storage.
      PositionProfile& profile = positions[places.entry_places[i]];
      profile.gene = *entry.gene;
      profile.source_plate = entry.source_plate;
      profile.row = entry.row;
      profile.column = entry.column;
      const auto values = table.values_of_entry(i);
      profile.values.assign(values.begin(), values.end());
    }
    add_to_progress_batch(batch, 1);
  }
  return {};
}

Result<std::vector<PositionProfile>> build_position_profiles(std::span<const GeneMapEntry> entries,
                                                             const ProfilePlaces& places, const ScoreTable& table,
                                                             const AnalysisContext& context,
                                                             std::vector<PositionProfile> positions) {
  resize_records(positions, places.gene_starts.back());
  TARVIX_TRY(run_parallel_items(context, AnalysisStep::build_position_profiles,
                                block_count(entries.size(), kEntriesPerBlock),
                                [&](std::size_t block, AnalysisProgress& progress) {
                                  const std::size_t first = block * kEntriesPerBlock;
                                  return profile_entry_block(entries, first,
                                                             std::min(kEntriesPerBlock, entries.size() - first),
                                                             places, table, positions, context.cancel, progress);
                                },
                                entries.size()));
  return positions;
}

Result<std::vector<GeneProfile>> build_gene_profiles(const std::vector<PositionProfile>& positions,
                                                     std::span<const std::size_t> gene_starts,
                                                     std::size_t column_count, const AnalysisContext& context) {
  const std::size_t gene_count = gene_starts.size() - 1;
  const auto blocks = TARVIX_TRY(run_parallel_step<std::vector<GeneProfile>>(
      context, AnalysisStep::build_gene_profiles, block_count(gene_count, kGenesPerBlock),
      [&](std::size_t block, AnalysisProgress& progress) -> Result<std::vector<GeneProfile>> {
        const std::size_t first = block * kGenesPerBlock;
        const std::size_t end = std::min(first + kGenesPerBlock, gene_count);
        std::vector<GeneProfile> genes;
        genes.reserve(end - first);
        ProgressBatch batch(progress, kItemBatchSize);
        std::vector<const PositionProfile*> members;
        for (std::size_t g = first; g < end; ++g) {
          members.clear();
          for (std::size_t i = gene_starts[g]; i < gene_starts[g + 1]; ++i) members.push_back(&positions[i]);
          genes.push_back(TARVIX_TRY(average_gene_profile_columns(positions[gene_starts[g]].gene, members,
                                                                  column_count, context.cancel, batch)));
        }
        return genes;
      },
      gene_count));
  std::vector<GeneProfile> genes;
  genes.reserve(gene_count);
  for (const auto& block : blocks) genes.insert(genes.end(), block.begin(), block.end());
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

struct GeneMapLayout::Parts {
  std::span<const GeneMapEntry> entries;
  MapNumbers numbers;
  PositionRows positions;
  ProfilePlaces places;

  explicit Parts(std::span<const GeneMapEntry> map)
      : entries(map), numbers(map), positions(map, numbers), places(place_profiles(map, numbers)) {}
};

GeneMapLayout::GeneMapLayout(std::span<const GeneMapEntry> entries) : parts_(std::make_unique<Parts>(entries)) {}
GeneMapLayout::GeneMapLayout(GeneMapLayout&&) noexcept = default;
GeneMapLayout& GeneMapLayout::operator=(GeneMapLayout&&) noexcept = default;
GeneMapLayout::~GeneMapLayout() = default;

Result<ProfileSet> aggregate_gene_profiles(const ScoreRun& run, const GeneMapLayout& layout,
                                           const AnalysisContext& context, std::vector<PositionProfile> storage) {
  TARVIX_TRY(check_cancelled(context.cancel));
  const GeneMapLayout::Parts& map = layout.parts();
  ProfileSet set;
  const auto treatments = distinct_treatments(run);
  set.columns = build_columns(treatments);
  ScoreTable table(map.positions, treatments.size());
  table.record_scores(run, treatments, map.numbers.plates);
  set.positions = TARVIX_TRY(build_position_profiles(map.entries, map.places, table, context, std::move(storage)));
  set.genes = TARVIX_TRY(build_gene_profiles(set.positions, map.places.gene_starts, set.columns.size(), context));
  return set;
}

Result<ProfileSet> aggregate_gene_profiles(const ScoreRun& run, std::span<const GeneMapEntry> entries,
                                           const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  return aggregate_gene_profiles(run, GeneMapLayout(entries), context);
}

}  // namespace tarvix::core
