/*
 * Builds the text that names a treatment in a legacy file, refuses texts that would merge two
 * treatments, and orders score columns. A whole profile set is checked at once, while the registry
 * checks labels one by one as a writer meets them. For sorting, the caller first derives `numeric`
 * from the complete column list, then passes that same flag to each comparison.
 */
#include "project/export/treatment_labels.hpp"

#include <algorithm>
#include <set>

#include "core/native/profile_cache.hpp"
#include "platform/number_text.hpp"

namespace tarvix::project {

std::string treatment_label(std::string_view condition, const std::optional<std::string>& detail) {
  std::string label(condition);
  // Joining is not reversible: condition "A B" without detail and condition "A" with detail "B"
  // both give "A B", hence the collision checks below.
  if (detail) {
    label += ' ';
    label += *detail;
  }
  return label;
}

Result<std::vector<std::string>> legacy_treatment_labels(const core::ProfileSet& set) {
  TARVIX_TRY(core::validate_profile_set(set));
  std::vector<std::string> labels;
  labels.reserve(set.columns.size());
  // Holds views into `labels`, so it is filled only after the last push_back.
  std::set<std::string_view> seen;
  for (const core::ProfileColumn& column : set.columns) labels.push_back(treatment_label(column.condition, column.detail));
  for (const std::string& label : labels)
    if (!seen.insert(label).second) return std::unexpected(CoreError::metadata("Quorvane treatment labels collide"));
  return labels;
}

Result<void> TreatmentLabelRegistry::register_label(const std::string& label, std::string_view condition,
                                                    const std::optional<std::string>& detail) {
  // try_emplace leaves an existing entry untouched, so the first treatment registered keeps the
  // label.
  const auto [found, inserted] = treatments_.try_emplace(label, Treatment{std::string(condition), detail});
  if (inserted) return {};
  if (found->second.condition == condition && found->second.detail == detail) return {};
  return std::unexpected(CoreError::metadata("Quorvane treatment label collision: " + label));
}

std::optional<std::uint64_t> is_plain_unsigned_integer(std::string_view text) {
  const auto value = parse_u64_decimal(text);
  if (!value) return std::nullopt;
  return *value;
}

bool source_plates_are_plain_integers(std::span<const LegacyScoreColumn> columns) {
  return std::all_of(columns.begin(), columns.end(), [](const LegacyScoreColumn& column) {
    return is_plain_unsigned_integer(column.source_plate).has_value();
  });
}

std::strong_ordering compare_legacy_source_plates(bool numeric, std::string_view a, std::string_view b) {
  if (numeric) {
    // The fallback 0 would rank a non-integer text as zero; `numeric` must therefore hold for the
    // whole list.
    const std::uint64_t left = is_plain_unsigned_integer(a).value_or(0);
    const std::uint64_t right = is_plain_unsigned_integer(b).value_or(0);
    if (left != right) return left <=> right;
  }
  // Also reached by equal numbers, so only identical texts compare equal.
  return a.compare(b) <=> 0;
}

bool compare_legacy_score_columns(bool numeric, const LegacyScoreColumn& a, const LegacyScoreColumn& b) {
  if (const auto order = compare_legacy_source_plates(numeric, a.source_plate, b.source_plate); order != 0)
    return order < 0;
  return a.label < b.label;
}

}  // namespace tarvix::project
