#include "core/profile/profile_roc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/profile/packed_profiles.hpp"
#include "platform/memory.hpp"
#include "platform/memory_exhaustion.hpp"

namespace tarvix::core {
namespace {

constexpr std::size_t kPositive = 0;
constexpr std::size_t kNegative = 1;

bool is_scientific(const ProfileConfig& config) { return config.profile != AnalysisProfile::quorvane_compatible_v1; }

Result<void> validate_profiles(std::span<const GeneProfile> profiles) {
  for (std::size_t k = 1; k < profiles.size(); ++k)
    if (profiles[k].values.size() != profiles[k - 1].values.size())
      return std::unexpected(CoreError::invalid_configuration("gene profiles have inconsistent dimensions"));
  for (const auto& profile : profiles)
    for (const auto& value : profile.values)
      if (value && !std::isfinite(*value))
        return std::unexpected(CoreError::undefined_statistic("gene profile contains a non-finite score"));
  std::unordered_set<std::string_view> seen;
  seen.reserve(profiles.size());
  for (const auto& profile : profiles)
    if (!seen.insert(profile.gene).second)
      return std::unexpected(CoreError::metadata(fmt::format("duplicate gene profile identity: {}", profile.gene)));
  return {};
}

// The comparison holds about as many pairs as the smaller class has, and both classes grow with the
// square of the genes: a few thousand genes in two clusters make tens of millions of pairs.
CoreError profiles_exceed_memory(std::size_t profiles) {
  return CoreError::invalid_configuration(fmt::format("not enough memory to compare {} gene profiles", profiles));
}

// n (n - 1) / 2, formed without overflow; absent where it exceeds 64 bits.
std::optional<std::uint64_t> pair_count(std::uint64_t genes) {
  if (genes < 2) return 0;
  const unsigned __int128 pairs = static_cast<unsigned __int128>(genes) * (genes - 1) / 2;
  if (pairs > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(pairs);
}

// The genes that have both a profile and a cluster, in gene-text order, with their profiles packed
// for the pair loops and their clusters as small numbers (equal exactly when the texts are).
struct ComparisonGenes {
  std::vector<const std::string*> genes;
  std::vector<std::size_t> cluster_ids;
  PackedProfiles profiles;
  std::uint64_t pairs = 0;  // n (n - 1) / 2

  std::size_t size() const { return genes.size(); }
  bool same_cluster(std::size_t i, std::size_t j) const { return cluster_ids[i] == cluster_ids[j]; }
};

// The comparison genes grouped by cluster, each group in list order, and each gene's place in its
// group. Where every pair counts, the positive pairs of row i are (i, j) for the genes j after i in
// its group and the negative ones the other genes after i, so a pass can take a row at a time.
struct ClusterGroups {
  std::vector<std::size_t> members;  // gene places, group after group
  std::vector<std::size_t> ends;     // per cluster, the end of its group in `members`
  std::vector<std::size_t> place;    // per gene, its index in `members`

  explicit ClusterGroups(const ComparisonGenes& genes) : members(genes.size()), place(genes.size()) {
    std::size_t clusters = 0;
    for (const std::size_t id : genes.cluster_ids) clusters = std::max(clusters, id + 1);
    ends.assign(clusters, 0);
    for (const std::size_t id : genes.cluster_ids) ++ends[id];
    std::partial_sum(ends.begin(), ends.end(), ends.begin());
    std::vector<std::size_t> next(clusters, 0);
    for (std::size_t c = 1; c < clusters; ++c) next[c] = ends[c - 1];
    for (std::size_t i = 0; i < genes.size(); ++i) {
      place[i] = next[genes.cluster_ids[i]]++;
      members[place[i]] = i;
    }
  }

  // The genes after i in i's cluster: the positive pairs of row i.
  std::uint64_t later_in_cluster(const ComparisonGenes& genes, std::size_t i) const {
    return ends[genes.cluster_ids[i]] - place[i] - 1;
  }
};

// The units of a row, i.e. its pairs: as many ticks as that, gathered into batches exactly as they would be
// one tick at a time.
void tick_progress_batch_by(ProgressBatch& batch, std::uint64_t units) {
  while (units > 0) {
    const std::uint64_t step = std::min(units, kItemBatchSize - batch.pending());
    add_to_progress_batch(batch, step);
    units -= step;
  }
}

Result<ComparisonGenes> comparison_genes(std::span<const GeneProfile> profiles,
                                         const GeneClusterAssignments& assignments) {
  std::unordered_map<std::string_view, const GeneProfile*> profile_of;
  profile_of.reserve(profiles.size());
  for (const auto& profile : profiles) profile_of.emplace(profile.gene, &profile);

  std::vector<const std::string*> genes;
  std::vector<std::span<const std::optional<double>>> rows;
  std::vector<std::size_t> cluster_ids;
  std::unordered_map<std::string_view, std::size_t> cluster_id_of;
  for (const auto& [gene, cluster] : assignments) {
    const auto found = profile_of.find(gene);
    if (found == profile_of.end()) continue;
    genes.push_back(&gene);
    rows.emplace_back(found->second->values);
    cluster_ids.push_back(cluster_id_of.emplace(cluster, cluster_id_of.size()).first->second);
  }
  const auto pairs = pair_count(genes.size());
  if (!pairs) return std::unexpected(profiles_exceed_memory(profiles.size()));
  const std::size_t width = profiles.empty() ? 0 : profiles.front().values.size();
  return ComparisonGenes{std::move(genes), std::move(cluster_ids), PackedProfiles(width, rows), *pairs};
}

// One pass over the pairs (i, j), i < j, i in the outer loop, as a counted progress step: the flag is
// tested at the start, after Started, before every row and at the end around Finished. Every pair is
// one unit, advanced in batches; cancellation inside the loop advances what is pending and sends no
// Finished.
// The same pass a row at a time: `visit_row(i)` handles the pairs (i, j), j > i, and they are counted
// as one unit each when it returns.
template <typename VisitRow>
Result<void> run_row_pass(const AnalysisContext& context, AnalysisStep step, const ComparisonGenes& genes,
                          VisitRow&& visit_row) {
  TARVIX_TRY(check_cancelled(context.cancel));
  auto progress = start_analysis_progress(context, step, genes.pairs);
  TARVIX_TRY(check_cancelled(context.cancel));
  const bool counted = progress.has_sink();
  {
    ProgressBatch batch(progress, kItemBatchSize);
    for (std::size_t i = 0; i < genes.size(); ++i) {
      TARVIX_TRY(check_cancelled(context.cancel));
      visit_row(i);
      if (counted) tick_progress_batch_by(batch, genes.size() - 1 - i);
    }
    end_progress_batch(batch);
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  return check_cancelled(context.cancel);
}

template <typename Visit>
Result<void> run_pair_pass(const AnalysisContext& context, AnalysisStep step, const ComparisonGenes& genes,
                           Visit&& visit) {
  return run_row_pass(context, step, genes, [&](std::size_t i) {
    for (std::size_t j = i + 1; j < genes.size(); ++j) visit(i, j);
  });
}

// Historical mode counts every pair, a row at a time from the cluster groups; scientific mode only
// pairs with a defined cosine.
Result<std::array<std::uint64_t, 2>> count_comparison_pairs(const ComparisonGenes& genes,
                                                             const ClusterGroups& groups, const ProfileConfig& config,
                                                             const AnalysisContext& context) {
  std::array<std::uint64_t, 2> counts{0, 0};
  if (!is_scientific(config)) {
    TARVIX_TRY(run_row_pass(context, AnalysisStep::count_comparison_pairs, genes, [&](std::size_t i) {
      const std::uint64_t positives = groups.later_in_cluster(genes, i);
      counts[kPositive] += positives;
      counts[kNegative] += genes.size() - 1 - i - positives;
    }));
    return counts;
  }
  TARVIX_TRY(run_pair_pass(context, AnalysisStep::count_comparison_pairs, genes,
                           [&](std::size_t i, std::size_t j) {
                             if (!genes.profiles.cosine_defined(i, j, config.minimum_overlap)) return;
                             ++counts[genes.same_cluster(i, j) ? kPositive : kNegative];
                           }));
  return counts;
}

ProfilePair evaluate_profile_pair(const ComparisonGenes& genes, const ProfileConfig& config, bool same_cluster,
                                  std::size_t first, std::size_t second) {
  return ProfilePair{*genes.genes[first], *genes.genes[second], same_cluster,
                     genes.profiles.cosine(first, second, config.minimum_overlap)};
}

// A selected pair by the places of its genes in the comparison list; the pair itself, with its gene
// texts and cosine, is made once the selection is known, straight into the result's list.
struct SelectedPair {
  std::size_t first;
  std::size_t second;
};

struct ClassCursor {
  std::size_t next_selected = 0;  // index into the class's ordinals
  std::uint64_t ordinal = 0;
};

// The result's pair list in the memory of `room`, with room for `count` pairs.
std::vector<ProfilePair> pair_list_in(std::vector<ProfilePair> room, std::size_t count) {
  std::vector<ProfilePair> pairs = std::move(room);
  pairs.clear();
  if (pairs.capacity() < count) {
    pairs.reserve(count);
    // Millions of pairs fill hundreds of megabytes of fresh memory: huge pages spare most of its
    // faults, and the workers clear them side by side before the pairs are made here in order.
    platform::advise_huge_pages(pairs.data(), pairs.capacity() * sizeof(ProfilePair));
    platform::fault_in_pages(pairs.data(), pairs.capacity() * sizeof(ProfilePair));
  }
  return pairs;
}

// Where every pair counts, row i's pairs of one class hold the ordinals [cursor.ordinal, + its count
// in the row), and the row's k-th positive pair is (i, the k-th later gene of i's cluster), its k-th
// negative pair (i, the k-th later gene outside it). Hands each selected pair of the row to `take`.
template <typename Take>
void take_selected_in_row(const ComparisonGenes& genes, const ClusterGroups& groups, std::size_t i,
                          std::size_t pair_class, std::span<const std::uint64_t> wanted, ClassCursor& cursor,
                          Take&& take) {
  const std::size_t own = groups.place[i];
  const std::uint64_t positives = groups.later_in_cluster(genes, i);
  const std::uint64_t end = cursor.ordinal + (pair_class == kPositive ? positives : genes.size() - 1 - i - positives);
  // The cluster's later genes passed so far on the way to the k-th gene outside it.
  std::size_t next_member = own + 1;
  std::size_t members_passed = 0;
  for (; cursor.next_selected < wanted.size() && wanted[cursor.next_selected] < end; ++cursor.next_selected) {
    const std::uint64_t k = wanted[cursor.next_selected] - cursor.ordinal;
    if (pair_class == kPositive) {
      take(i, groups.members[own + 1 + k]);
      continue;
    }
    std::size_t j = i + 1 + k + members_passed;
    while (next_member < own + 1 + positives && groups.members[next_member] <= j) {
      ++next_member;
      j = i + 1 + k + ++members_passed;
    }
    take(i, j);
  }
  cursor.ordinal = end;
}

// Where every pair counts, the selected pairs need no list of their own: the selection pass makes the
// positive pairs straight into `pairs`, and a walk over the rows after it the negative ones.
Result<void> select_pairs_where_every_pair_counts(const ComparisonGenes& genes, const ClusterGroups& groups,
                                                  const ProfileConfig& config,
                                                  const std::array<std::vector<std::uint64_t>, 2>& ordinals,
                                                  const AnalysisContext& context, std::vector<ProfilePair>& pairs) {
  const auto take_into_pairs = [&](bool same_cluster) {
    return [&, same_cluster](std::size_t i, std::size_t j) {
      pairs.push_back(evaluate_profile_pair(genes, config, same_cluster, i, j));
    };
  };
  ClassCursor positive;
  TARVIX_TRY(run_row_pass(context, AnalysisStep::select_comparison_pairs, genes, [&](std::size_t i) {
    take_selected_in_row(genes, groups, i, kPositive, ordinals[kPositive], positive, take_into_pairs(true));
  }));
  ClassCursor negative;
  for (std::size_t i = 0; i < genes.size(); ++i)
    take_selected_in_row(genes, groups, i, kNegative, ordinals[kNegative], negative, take_into_pairs(false));
  return {};
}

// The selected pairs of each class in enumeration order. A pair's ordinal is the number of pairs of
// its class counted before it, so this pass must count exactly as the counting pass did.
Result<std::array<std::vector<SelectedPair>, 2>> collect_selected_profile_pairs(
    const ComparisonGenes& genes, const ProfileConfig& config, const std::array<std::vector<std::uint64_t>, 2>& ordinals,
    const AnalysisContext& context) {
  std::array<ClassCursor, 2> cursors{};
  std::array<std::vector<SelectedPair>, 2> selected;
  selected[kPositive].reserve(ordinals[kPositive].size());
  selected[kNegative].reserve(ordinals[kNegative].size());
  TARVIX_TRY(run_pair_pass(context, AnalysisStep::select_comparison_pairs, genes,
                           [&](std::size_t i, std::size_t j) {
                             if (!genes.profiles.cosine_defined(i, j, config.minimum_overlap)) return;
                             const std::size_t pair_class = genes.same_cluster(i, j) ? kPositive : kNegative;
                             ClassCursor& cursor = cursors[pair_class];
                             const auto& wanted = ordinals[pair_class];
                             if (cursor.next_selected < wanted.size() && wanted[cursor.next_selected] == cursor.ordinal) {
                               selected[pair_class].push_back(SelectedPair{i, j});
                               ++cursor.next_selected;
                             }
                             ++cursor.ordinal;
                           }));
  return selected;
}

// Enumeration runs in (first, second) order, so positives then negatives, each in the order they were
// met, is the order by class, first gene and second gene.
void evaluate_selected_pairs(const ComparisonGenes& genes, const ProfileConfig& config,
                             const std::array<std::vector<SelectedPair>, 2>& selected, std::vector<ProfilePair>& pairs) {
  for (const std::size_t pair_class : {kPositive, kNegative})
    for (const SelectedPair& pair : selected[pair_class])
      pairs.push_back(evaluate_profile_pair(genes, config, pair_class == kPositive, pair.first, pair.second));
}

std::uint64_t count_defined_cosines(std::span<const ProfilePair> pairs, bool same_cluster) {
  return static_cast<std::uint64_t>(std::count_if(pairs.begin(), pairs.end(), [&](const ProfilePair& pair) {
    return pair.same_cluster == same_cluster && pair.cosine.has_value();
  }));
}

// Floyd's draw of `amount` distinct ordinals of [0, count), the very draws and picks of
// platform::sample_distinct_indices, ascending. Where a bit per ordinal takes no more room than the
// list of picks, membership is a bit test and the ascending list a scan of the bits, instead of a
// hashed set and a sort; elsewhere the platform's form draws.
std::vector<std::uint64_t> sample_distinct_ordinals(platform::ChaCha20& generator, std::uint64_t count,
                                                    std::uint64_t amount) {
  if (amount > count || count / 64 > amount) return platform::sample_distinct_indices(generator, count, amount);
  std::vector<std::uint64_t> picked((count + 63) / 64, 0);
  const auto is_picked = [&](std::uint64_t ordinal) { return (picked[ordinal / 64] >> (ordinal % 64)) & 1; };
  for (std::uint64_t j = count - amount; j < count; ++j) {
    const std::uint64_t t = generator.uniform_index(j + 1);
    const std::uint64_t pick = is_picked(t) ? j : t;
    picked[pick / 64] |= std::uint64_t{1} << (pick % 64);
  }
  std::vector<std::uint64_t> ordinals;
  ordinals.reserve(amount);
  for (std::size_t word = 0; word < picked.size(); ++word)
    for (std::uint64_t bits = picked[word]; bits != 0; bits &= bits - 1)
      ordinals.push_back(word * 64 + static_cast<std::uint64_t>(std::countr_zero(bits)));
  return ordinals;
}

}  // namespace

std::optional<double> cosine_similarity_with_overlap(std::span<const std::optional<double>> a,
                                                     std::span<const std::optional<double>> b,
                                                     std::uint64_t minimum_overlap) {
  if (a.size() != b.size()) return std::nullopt;
  const auto non_finite = [](const std::optional<double>& value) { return value && !std::isfinite(*value); };
  if (std::any_of(a.begin(), a.end(), non_finite) || std::any_of(b.begin(), b.end(), non_finite)) return std::nullopt;
  const std::array<std::span<const std::optional<double>>, 2> rows{a, b};
  return PackedProfiles(a.size(), rows).cosine(0, 1, minimum_overlap);
}

std::array<std::vector<std::uint64_t>, 2> sample_balanced_profile_pairs(std::array<std::uint64_t, 2> class_counts,
                                                                        std::uint64_t amount,
                                                                        platform::ChaCha20& generator) {
  std::array<std::vector<std::uint64_t>, 2> ordinals;
  for (std::size_t pair_class : {kPositive, kNegative}) {
    if (class_counts[pair_class] == amount) {
      ordinals[pair_class].resize(amount);
      std::iota(ordinals[pair_class].begin(), ordinals[pair_class].end(), std::uint64_t{0});
    } else {
      ordinals[pair_class] = sample_distinct_ordinals(generator, class_counts[pair_class], amount);
    }
  }
  return ordinals;
}

namespace {

// Everything after the validation: the part whose memory grows with the square of the genes.
Result<ProfileRocResult> compare_profiles(std::span<const GeneProfile> profiles,
                                          const GeneClusterAssignments& assignments, const ProfileConfig& config,
                                          const AnalysisContext& context, std::vector<ProfilePair> room) {
  const bool scientific = is_scientific(config);
  const ComparisonGenes genes = TARVIX_TRY(comparison_genes(profiles, assignments));
  const ClusterGroups groups(genes);
  auto generator = platform::ChaCha20::from_seed(config.seed);

  const auto counts = TARVIX_TRY(count_comparison_pairs(genes, groups, config, context));
  if (counts[kPositive] == 0 || counts[kNegative] == 0) {
    if (scientific)
      return std::unexpected(CoreError::insufficient_data("each ROC class needs at least one defined cosine score"));
    return std::unexpected(CoreError::insufficient_data("profile ROC needs positive and negative pairs"));
  }
  if (!scientific && counts[kPositive] == counts[kNegative])
    return std::unexpected(CoreError::undefined_statistic(
        "historical balanced-pair selection is undefined when class sizes are equal"));
  const std::uint64_t amount = std::min(counts[kPositive], counts[kNegative]);
  const auto ordinals = sample_balanced_profile_pairs(counts, amount, generator);

  ProfileRocResult result;
  result.seed = config.seed;
  if (!scientific)
    result.diagnostics.push_back(new_warning_diagnostic(
        DiagnosticCode::COMPATIBILITY_ORACLE_REQUIRED,
        "pair balancing is deterministic, but Python-stream identity requires sealed-oracle validation"));
  result.pairs = pair_list_in(std::move(room), 2 * amount);
  if (scientific) {
    const auto selected = TARVIX_TRY(collect_selected_profile_pairs(genes, config, ordinals, context));
    evaluate_selected_pairs(genes, config, selected, result.pairs);
  } else {
    TARVIX_TRY(select_pairs_where_every_pair_counts(genes, groups, config, ordinals, context, result.pairs));
  }
  result.positive_count = count_defined_cosines(result.pairs, true);
  result.negative_count = count_defined_cosines(result.pairs, false);
  if (result.positive_count == 0 || result.negative_count == 0)
    return std::unexpected(CoreError::insufficient_data("each ROC class needs at least one defined cosine score"));

  auto thresholds = build_roc_thresholds(result.pairs, scientific, config.unique_score_thresholds);
  result.roc = TARVIX_TRY(evaluate_roc_points(result.pairs, std::move(thresholds), context));
  result.auc = compute_roc_auc(result.roc);
  return result;
}

}  // namespace

Result<ProfileRocResult> compute_profile_roc(std::span<const GeneProfile> profiles,
                                             const GeneClusterAssignments& assignments, const ProfileConfig& config,
                                             const AnalysisContext& context) {
  return compute_profile_roc(profiles, assignments, config, context, {});
}

Result<ProfileRocResult> compute_profile_roc(std::span<const GeneProfile> profiles,
                                             const GeneClusterAssignments& assignments, const ProfileConfig& config,
                                             const AnalysisContext& context, std::vector<ProfilePair> room) {
  TARVIX_TRY(check_cancelled(context.cancel));
  TARVIX_TRY(validate_profiles(profiles));
  return platform::catch_memory_exhaustion(
      [&] { return compare_profiles(profiles, assignments, config, context, std::move(room)); },
      [&] { return profiles_exceed_memory(profiles.size()); });
}

Result<ProfileRocResult> compute_profile_roc_with_fresh_cancellation(std::span<const GeneProfile> profiles,
                                                                     const GeneClusterAssignments& assignments,
                                                                     const ProfileConfig& config) {
  return compute_profile_roc(profiles, assignments, config, AnalysisContext{CancelFlag{}, nullptr});
}

}  // namespace tarvix::core
