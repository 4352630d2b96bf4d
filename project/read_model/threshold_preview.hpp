// Two answers about the thresholds stage. The threshold preview tells a reviewer what a set of
// candidate thresholds would exclude from the original branch before anything is approved: it derives
// an exclusion plan in memory, with the same operations the thresholds stage uses, and writes nothing.
// The curation summary tells which thresholds the approved decision holds and how many plates the
// curated branch kept.
// Thread-safety: both run on the caller's thread, take no lock and write nothing. Each record they
// read is one whole version (records are only replaced whole), but two records may come from
// different moments when an operation runs meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"
#include "project/read_model/threshold_values.hpp"

namespace tarvix::project {

inline constexpr std::size_t kMaxThresholdPreviewSamples = 10;

struct ThresholdPreview {
  std::string source_revision;
  std::uint64_t physical_plate_count = 0;
  std::uint64_t excluded_physical_plate_count = 0;
  std::uint64_t retained_physical_plate_count = 0;
  std::uint64_t incomplete_z_plate_count = 0;
  std::uint64_t plate_decision_count = 0;
  std::uint64_t condition_decision_count = 0;
  std::uint64_t overlapping_decision_count = 0;
  // (criterion text, number of reasons citing it), in ascending byte order of the text; the texts are
  // the capitalised metric names ("PercentNormal"), not the lower-case names of decision files.
  std::vector<std::pair<std::string, std::uint64_t>> criteria_counts;
  // The keys of the first plate decisions, then of the first condition decisions, as messages print
  // them; at most ten.
  std::vector<std::string> sample_identities;
  friend bool operator==(const ThresholdPreview&, const ThresholdPreview&) = default;
};

struct CurationSummary {
  std::string revision;
  std::uint64_t original_plate_count = 0;
  std::uint64_t removed_plate_count = 0;
  std::uint64_t retained_plate_count = 0;
  ThresholdValues thresholds;
  friend bool operator==(const CurationSummary&, const CurationSummary&) = default;
};

// The preview of `values` against the project's current original branch. The caller has checked that
// the normalize stage is current and passes the loaded project file. Every error of the lineage
// hashing, the dataset and QC readers, the decision's validation or the plan derivation (a criterion on
// a disabled QC component, a QC result of another normalized source, a value that is not finite, ...)
// is returned unchanged; no partial answer. `source_revision` is the project's revision taken before the
// project file was loaded, so that the preview never claims a revision newer than the bytes it shows.
Result<ThresholdPreview> build_threshold_preview(const platform::OpenFolder& root, const ProjectConfig& config,
                                                 const ThresholdValues& values, std::string source_revision);

// The summary of the committed thresholds stage; `revision` is the project revision the caller
// computed before checking that the stage is current. The plate counts are the row counts the two
// normalization tables declare (no row is read). Fails with InvalidConfiguration "curated plate count
// exceeds original plate count"; the errors of the table and decision readers and of the decision's
// validation are returned unchanged.
Result<CurationSummary> build_curation_summary(const platform::OpenFolder& root, std::string revision);

}  // namespace tarvix::project
