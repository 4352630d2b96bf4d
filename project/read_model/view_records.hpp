// Where the plot views find a registered project record, and how they stream the rows of the
// comparison tables they draw.
// A record is opened only while its path stays inside the project root once links are resolved; a
// record that leads out of the root is refused as corrupt. A record that does not exist is handed on
// as its registered path, so its reader reports the missing file.
// The row streams choose the reader by the path's extension, compared exactly: "tarvixt" a native
// table read row by row, "json" a JSON array read whole, anything else (also "TARVIXT" or "JSON")
// delimited text decoded by header name. Every failure is the reader's own error, unchanged.
// Thread-safety: stateless; runs on the caller's thread and writes nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/tables/plot_rows.hpp"
#include "platform/core_error.hpp"
#include "project/artifact/artifact_registry.hpp"

namespace tarvix::project {

// The root joined with the record's registered path, once it is known not to lead out of the root;
// InvalidConfiguration "project record is corrupt: recorded path {path} leads outside the project
// root" when it does, or the I/O error of resolving the root.
Result<std::filesystem::path> locate_view_record(const std::filesystem::path& root, ArtifactId id);

// Calls `visit` with every row of the table, in table order; the first error ends the stream.
Result<void> for_each_roc_row(const std::filesystem::path& path, const std::function<void(const core::RocRow&)>& visit);
Result<void> for_each_cosine_row(const std::filesystem::path& path,
                                 const std::function<void(const core::CosineRow&)>& visit);

}  // namespace tarvix::project
