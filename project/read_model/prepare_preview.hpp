// What a prepare request would bring into a project, told before the prepare stage runs: the plate
// files that would be accepted, the entries rejected and why, how many accepted plates repeat an
// identity, and whether the accepted files agree on their measurement columns. Only the header record
// of each plate file is read; nothing is written and nothing is kept between calls.
// Thread-safety: runs on the caller's thread and starts no worker; plate files are opened one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ingest/manifest.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"

namespace tarvix::project {

// Each list of a preview holds at most this many entries; the counts beside it are exact.
inline constexpr std::size_t kPreparePreviewSampleLimit = 100;

// A rejected entry or a schema finding: the file (or manifest) it concerns and what is wrong.
struct PreviewFinding {
  std::filesystem::path path;
  std::string text;
  friend bool operator==(const PreviewFinding&, const PreviewFinding&) = default;
};

struct PreparePreview {
  std::uint64_t accepted_count = 0;
  std::uint64_t rejected_count = 0;
  std::uint64_t duplicate_count = 0;
  std::vector<std::string> common_phenotypes;  // as spelled in the first passing file, in its order
  std::uint64_t schema_difference_count = 0;
  std::vector<PreviewFinding> schema_difference_sample;
  std::vector<core::ManifestRecord> accepted_sample;  // in plate-key order
  std::vector<PreviewFinding> rejected_sample;        // in the order found
  friend bool operator==(const PreparePreview&, const PreparePreview&) = default;
};

// The request's manifest or input folders are entered once, as the prepare stage enters them, and
// every file is read at the place entered: beneath `root` when it lies inside the project, by its
// canonical path otherwise. Fails as a whole only with the request's validation error, a path of the
// request that cannot be entered (CoreError::Io at the path as given), a discovery (walk) error, or
// the table reader's error opening the manifest; every problem of one manifest row or plate file lands
// in the counts and samples instead.
Result<PreparePreview> preview_prepare_inputs(const platform::OpenFolder& root, const PrepareRequest& request);

}  // namespace tarvix::project
