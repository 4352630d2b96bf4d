// Typed rows of the combined comparison summary: each branch's AUC, its class counts and the change
// in AUC the writer recorded. Other columns (the seed) are skipped; no row is checked against another.
// Thread-safety: reads run on the calling thread and share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/tables/table_records.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

struct ComparisonSummaryRow {
  std::string branch;  // "original" or "curated" as written; any text is read
  std::optional<double> auc;
  std::uint64_t positive_count = 0;
  std::uint64_t negative_count = 0;
  std::optional<double> delta_auc;

  friend bool operator==(const ComparisonSummaryRow&, const ComparisonSummaryRow&) = default;
};

// Appends the rows of the file to `rows`; after a failure `rows` may hold the rows read before it.
Result<void> read_comparison_summary_rows(const platform::Location& path, std::vector<ComparisonSummaryRow>& rows);

}  // namespace tarvix::core
