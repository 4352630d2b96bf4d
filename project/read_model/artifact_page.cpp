/*
 * Serves a page by streaming the table from its first row on each call, so a later page rereads
 * everything before it. Before the file is opened, the artifact id, the file type and the limit
 * are checked in that order. Each row then meets the filter first and the offset second, so
 * offsets count matching rows, and a client must keep the same filter while it follows
 * next_offset.
 */
#include "project/read_model/artifact_page.hpp"

#include <fmt/format.h>

#include "core/native/table_rows.hpp"
#include "platform/open_folder.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "project/read_model/artifact_table.hpp"
#include "project/read_model/view_records.hpp"

namespace tarvix::project {
namespace {

// The search text to look for: the trimmed filter with ASCII letters lowered; none when nothing is left.
std::optional<std::string> needle_of(const std::optional<std::string>& filter) {
  if (!filter) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*filter);
  if (trimmed.empty()) return std::nullopt;
  return platform::ascii_lowercase(trimmed);
}

// Expects `needle` already lowered by needle_of. The text must lie within one cell, and letters
// outside ASCII match only in the same case.
bool row_contains(const std::vector<std::string>& cells, const std::string& needle) {
  for (const std::string& cell : cells) {
    if (platform::ascii_lowercase(cell).find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Result<ArtifactPage> build_artifact_page(const platform::OpenFolder& root, const std::vector<ArtifactStatus>& artifacts, const ArtifactPageRequest& request) {
  const ArtifactStatus* artifact = TARVIX_TRY(find_project_artifact(artifacts, request.artifact_id));
  if (!is_viewable_table_path(artifact->path))
    return std::unexpected(CoreError::invalid_configuration(
        "artifact paging is available for native table results and imported tables"));
  // The dispatcher checks the limit too; checked here as well so that limit + 1 never wraps.
  if (request.limit < 1 || request.limit > kMaxArtifactPageLimit)
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("artifact page limit must be between 1 and {}", kMaxArtifactPageLimit)));

  const platform::Location file = TARVIX_TRY(locate_artifact_file(root, *artifact));
  const platform::InputFile opened = TARVIX_TRY(core::open_table_file(file));
  core::TableRowReader table = TARVIX_TRY(core::open_table_rows_from_start(opened, artifact->path));
  ArtifactPage page;
  page.artifact_id = request.artifact_id;
  page.revision = artifact->revision;
  page.columns = table.header();
  page.offset = request.offset;
  // Comes from the artifact's status and is not narrowed by the filter, so it can exceed the
  // number of matches.
  page.total_rows_if_known = artifact->row_count;

  const std::optional<std::string> needle = needle_of(request.filter);
  std::uint64_t skipped = 0;
  // Gathers one row past the limit to learn whether another page follows. With offset 1, limit 2
  // and matches A to E, A is skipped, B, C and D are held, then D is dropped and next_offset is 3.
  while (page.rows.size() <= request.limit) {
    auto row = core::next_table_text_row(table);
    if (!row) return std::unexpected(CoreError::parse(artifact->path.string(), display_core_error(row.error())));
    if (!*row) break;
    if (needle && !row_contains(**row, *needle)) continue;
    if (skipped < request.offset) {
      ++skipped;
      continue;
    }
    page.rows.push_back(ArtifactPageRow{std::move(**row)});
  }
  if (page.rows.size() > request.limit) {
    page.rows.pop_back();
    // Offset + limit matching rows were read before the dropped one, so this sum cannot wrap even
    // for a huge requested offset.
    page.next_offset = request.offset + request.limit;
  }
  return page;
}

}  // namespace tarvix::project
