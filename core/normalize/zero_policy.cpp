/*
 * Finds zeros that disagree with their replicates and marks them in one mask per plate, leaving
 * the values themselves untouched. apply_zero_policy orders the plate indices so that replicates
 * stand together, cuts that order into groups and has the shared worker pool run reclassify_group
 * on each. A plate belongs to exactly one group, which keeps the jobs' writes apart. The warnings
 * are then joined group by group, so they follow group order rather than dataset order.
 */
#include "core/normalize/zero_policy.hpp"

#include <algorithm>
#include <compare>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>

#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

// Zero means the same replicate group. Other parts of the key are left out on purpose of grouping,
// and sorting and cutting must both use this comparison or a group could be split.
std::strong_ordering compare_replicate_groups(const PlateKey& a, const PlateKey& b) {
  if (const auto order = a.condition <=> b.condition; order != 0) return order;
  if (const auto order = compare_detail(a.detail, b.detail); order != 0) return order;
  return a.source_plate <=> b.source_plate;
}

// Plate indices ordered by replicate group, dataset order kept within a group.
std::vector<std::size_t> plates_by_replicate_group(std::span<const Plate> plates) {
  std::vector<std::size_t> order(plates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_replicate_groups(plates[a].key, plates[b].key) < 0;
  });
  return order;
}

// The index of (row, column) in the plate's values, absent when the plate has no such position.
std::optional<std::size_t> value_index(const Plate& plate, std::uint16_t row, std::uint16_t column) {
  if (row > plate.dimensions.rows || column > plate.dimensions.columns) return std::nullopt;
  const std::size_t index = (std::size_t{row} - 1) * plate.dimensions.columns + (column - 1);
  // A missing value is treated like an absent position, so it votes neither for zero nor for
  // non-zero.
  if (index >= plate.values.size() || !plate.values[index]) return std::nullopt;
  return index;
}

// Writes the masks of the group's own plates only, so groups may run at once; gives the group's warnings.
std::vector<Diagnostic> reclassify_group(std::span<const Plate> plates, std::span<const std::size_t> members,
                                         std::vector<std::vector<bool>>& masks) {
  std::vector<Diagnostic> diagnostics;
  // Plates of a group may differ in size; the largest extent is walked, and a smaller plate has no
  // say beyond its own bounds.
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  for (const std::size_t member : members) {
    rows = std::max(rows, plates[member].dimensions.rows);
    columns = std::max(columns, plates[member].dimensions.columns);
  }
  // The counters are wider than the 16-bit limits, so the loop still ends when a limit is 65535.
  for (std::uint32_t row = 1; row <= rows; ++row) {
    for (std::uint32_t column = 1; column <= columns; ++column) {
      const Coordinate coordinate{static_cast<std::uint16_t>(row), static_cast<std::uint16_t>(column)};
      bool zero = false;
      bool non_zero = false;
      for (const std::size_t member : members) {
        const auto index = value_index(plates[member], coordinate.row, coordinate.column);
        if (!index) continue;
        (*plates[member].values[*index] == 0.0 ? zero : non_zero) = true;
      }
      // Values 0, 5 and missing mask the zero; 0, 0 and missing change nothing. A group of one
      // plate never gets past this test.
      if (!(zero && non_zero)) continue;
      // A second pass is needed because a zero can be judged only once the whole group has been
      // seen.
      for (const std::size_t member : members) {
        const auto index = value_index(plates[member], coordinate.row, coordinate.column);
        if (!index || *plates[member].values[*index] != 0.0) continue;
        masks[member][*index] = true;
        diagnostics.push_back(Diagnostic{DiagnosticCode::MIXED_ZERO_MISSING, DiagnosticSeverity::warning,
                                                 "zero was reclassified as missing because another replicate is non-zero",
                                                 std::nullopt, plates[member].key, coordinate});
      }
    }
  }
  return diagnostics;
}

}  // namespace

// Under the keep policy there is still one mask per plate, but each is empty.
ZeroPolicyOutcome apply_zero_policy(std::span<const Plate> plates, ZeroPolicy zero_policy) {
  ZeroPolicyOutcome outcome;
  outcome.masks.resize(plates.size());
  if (zero_policy == ZeroPolicy::keep) return outcome;

  // The masks get their full size before the jobs start, since the jobs set entries by index and
  // never resize.
  for (std::size_t i = 0; i < plates.size(); ++i) outcome.masks[i].assign(plates[i].values.size(), false);
  const std::vector<std::size_t> order = plates_by_replicate_group(plates);
  std::vector<std::span<const std::size_t>> groups;
  std::size_t first = 0;
  while (first < order.size()) {
    std::size_t end = first + 1;
    while (end < order.size() && compare_replicate_groups(plates[order[first]].key, plates[order[end]].key) == 0)
      ++end;
    // Groups are views into order, which must stay unchanged until the pool has finished. If
    // plates 2 and 0 share a group and 1 stands alone, the order 0, 2, 1 gives {0, 2} and {1}.
    groups.push_back(std::span(order).subspan(first, end - first));
    first = end;
  }
  auto warnings = platform::WorkerPool::shared_default().map<std::vector<Diagnostic>>(
      groups.size(), [&](std::size_t g) { return reclassify_group(plates, groups[g], outcome.masks); });
  std::size_t warning_count = 0;
  for (const auto& group_warnings : warnings) warning_count += group_warnings.size();
  outcome.diagnostics.reserve(warning_count);
  for (auto& group_warnings : warnings)
    outcome.diagnostics.insert(outcome.diagnostics.end(), std::make_move_iterator(group_warnings.begin()),
                               std::make_move_iterator(group_warnings.end()));
  return outcome;
}

}  // namespace tarvix::core
