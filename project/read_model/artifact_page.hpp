// One page of the rows of a tabular project artifact, optionally only the rows that contain a search
// text, so a client can browse a table without loading it whole.
// Thread-safety: runs on the caller's thread, takes no lock and writes nothing. The table is
// streamed, and reading stops once one row past the page is found, so at most limit + 1 rows are held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::project {

inline constexpr std::uint64_t kMaxArtifactPageLimit = 500;

struct ArtifactPageRow {
  std::vector<std::string> cells;
  friend bool operator==(const ArtifactPageRow&, const ArtifactPageRow&) = default;
};

struct ArtifactPage {
  std::string artifact_id;
  std::string revision;
  std::vector<std::string> columns;
  std::vector<ArtifactPageRow> rows;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;
  std::optional<std::uint64_t> total_rows_if_known;
  friend bool operator==(const ArtifactPage&, const ArtifactPage&) = default;
};

struct ArtifactPageRequest {
  std::string artifact_id;
  std::optional<std::string> filter;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// Fails with InvalidConfiguration "unknown project artifact `{id}`", "artifact paging is available
// for native table results and imported tables" or (a limit outside 1 to 500) "artifact page limit
// must be between 1 and 500"; an error opening the table is returned unchanged, and a row that
// cannot be read is a Parse error at the artifact's path.
Result<ArtifactPage> build_artifact_page(const platform::OpenFolder& root, const std::vector<ArtifactStatus>& artifacts, const ArtifactPageRequest& request);

}  // namespace tarvix::project
