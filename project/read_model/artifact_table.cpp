/*
 * Answers from the given lists and path text alone, by scans from front to back; no file is opened
 * or looked up on disk.
 */
#include "project/read_model/artifact_table.hpp"

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tarvix::project {

Result<const ArtifactStatus*> find_project_artifact(const std::vector<ArtifactStatus>& artifacts,
                                                    std::string_view artifact_id) {
  // Iterates by reference because the address returned must be that of the list's own element; it
  // holds until the list changes.
  for (const ArtifactStatus& artifact : artifacts)
    if (artifact.id == artifact_id) return &artifact;
  return std::unexpected(CoreError::invalid_configuration(fmt::format("unknown project artifact `{}`", artifact_id)));
}

bool is_viewable_table_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return false;
  // The last dot decides: "a.csv.gz" has the extension "gz" and is refused, while "hits.CSV"
  // passes.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return false;
  return extension == "tarvixt" || platform::equals_ignoring_ascii_case(extension, "csv") ||
         platform::equals_ignoring_ascii_case(extension, "tsv");
}

// Only the header side is trimmed here: column " AUC " matches "auc", but a field passed as "auc "
// matches nothing.
std::optional<std::size_t> find_table_column(const std::vector<std::string>& header, std::string_view trimmed_field) {
  for (std::size_t index = 0; index < header.size(); ++index)
    if (platform::equals_ignoring_ascii_case(trim_white_space(header[index]), trimmed_field)) return index;
  return std::nullopt;
}

}  // namespace tarvix::project
