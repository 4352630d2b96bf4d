// The histogram of one numeric column of a tabular project artifact: equal-width bins between the
// column's smallest and largest finite value, plus the count of cells with no usable number.
// Thread-safety: runs on the caller's thread, takes no lock and writes nothing. The table is
// streamed twice and never held; both passes read one opening of the file, so a table replaced
// meanwhile (project records are only ever replaced whole) is not seen: the counts always add up to
// `finite_values`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::project {

inline constexpr std::uint64_t kMaxHistogramBins = 200;

struct HistogramView {
  std::string artifact_id;
  std::string field;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::vector<std::uint64_t> counts;
  std::uint64_t finite_values = 0;
  std::uint64_t missing_or_invalid_values = 0;
  friend bool operator==(const HistogramView&, const HistogramView&) = default;
};

// Fails, in this order, with InvalidConfiguration "unknown project artifact `{id}`", "histograms are
// available for native table results and imported tables", "histogram bins must be between 1 and
// 200" or "artifact {path} has no field `{trimmed field}`"; an error opening the table is returned
// unchanged, and a row that cannot be read is a Parse error at the artifact's path.
Result<HistogramView> build_histogram_view(const platform::OpenFolder& root, const std::vector<ArtifactStatus>& artifacts, const std::string& artifact_id,
                                           const std::string& field, std::uint64_t bins);

}  // namespace tarvix::project
