// Where the views find a registered project record (the plot views by its id, the table views by the
// snapshot's listing of it), and how the plot views stream the rows of the comparison tables they draw.
// A record is opened only while its path stays inside the project root once links are resolved; a
// record that leads out of the root is refused as corrupt. A record that does not exist is handed on
// as its registered path, so its reader reports the missing file.
// The row streams choose the reader by the path's extension, compared exactly: "tarvixt" a native
// table read row by row, "json" a JSON array read whole, anything else (also "TARVIXT" or "JSON")
// delimited text decoded by header name. Every failure is the reader's own error, unchanged.
// A table read in more than one pass is opened once and every pass reads that opening from its first
// byte, so all passes see one file even when another is renamed over its path in between.
// Thread-safety: stateless; runs on the caller's thread and writes nothing. An opened table serves
// one pass at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/tables/plot_rows.hpp"
#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::project {

// The root joined with the record's registered path, once it is known not to lead out of the root;
// InvalidConfiguration "project record is corrupt: recorded path {path} leads outside the project
// root" when it does.
Result<platform::Location> locate_view_record(const platform::OpenFolder& root, ArtifactId id);

// The file to read for a listed artifact: its id beneath the root, whatever path the listing shows.
// Only an artifact of the registry is read (another id fails as InvalidConfiguration "unknown project
// artifact `{id}`"), and only while its path, once links are resolved, stays inside the project root:
// otherwise InvalidConfiguration "project record is corrupt: recorded path {path} leads outside the
// project root", naming the id or the link on its way. A missing file is given all the same, for the
// reader to report.
Result<platform::Location> locate_artifact_file(const platform::OpenFolder& root, const ArtifactStatus& artifact);

// The table at `path` opened as a regular file, failing as its reader fails on a file it cannot open:
// CoreError::Io at the path for a JSON table, CoreError::Serialization with the system's text for the
// others.
Result<platform::InputFile> open_view_table(const platform::Location& path);

// Calls `visit` with every row of the opened table `file`, in table order, from its first byte; `path`
// is where it was opened, whose extension picks the reader and which JSON read failures name. The
// first error ends the stream.
Result<void> for_each_roc_row(const platform::InputFile& file, const platform::Location& path,
                              const std::function<void(const core::RocRow&)>& visit);
Result<void> for_each_cosine_row(const platform::InputFile& file, const platform::Location& path,
                                 const std::function<void(const core::CosineRow&)>& visit);
// One pass over the table at `path`, opened for it.
Result<void> for_each_roc_row(const platform::Location& path, const std::function<void(const core::RocRow&)>& visit);
Result<void> for_each_cosine_row(const platform::Location& path,
                                 const std::function<void(const core::CosineRow&)>& visit);

}  // namespace tarvix::project
