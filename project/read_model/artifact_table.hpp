// Lookups shared by the views that read one tabular project artifact: finding the artifact in the
// snapshot's list, telling whether its file is a table these views read, and finding a column.
// Thread-safety: stateless; safe from any thread. Returned pointers point into the caller's list.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::project {

// The first artifact whose id equals `artifact_id` byte for byte; InvalidConfiguration
// "unknown project artifact `{id}`" when there is none.
Result<const ArtifactStatus*> find_project_artifact(const std::vector<ArtifactStatus>& artifacts,
                                                    std::string_view artifact_id);

// Whether the file name's extension is exactly "tarvixt", or "csv" or "tsv" in any letter case. A
// name whose only dot leads, the name "..", and an extension that is not UTF-8 have none.
bool is_viewable_table_path(const std::filesystem::path& path);

// The position of the first column whose name, trimmed of Unicode white space, equals `trimmed_field`
// under ASCII case folding; none when no column matches.
std::optional<std::size_t> find_table_column(const std::vector<std::string>& header, std::string_view trimmed_field);

}  // namespace tarvix::project
