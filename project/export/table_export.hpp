// The table export: one registered native table (".tarvixt") or JSON array record (".json") of a
// project written as a CSV or TSV file of the user's choosing, rows streamed in batches, under the
// project's shared export lock. The project is read twice for its revision, before reading and once
// the rows are written; a change in between refuses the export.
// Thread-safety: the next batch of rows is read on a thread of its own and each batch's lines are laid
// out on the worker pool, while the calling thread makes, writes and publishes the file; the bytes are
// the same for any number of threads. Several exports of one project may run at once.
// On failure nothing is left at or beside the output, which keeps what it held.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/native/table_rows.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::project {

// What write_table_export needs besides the output. The reader is borrowed for the call.
struct TableExportContext {
  char delimiter = ',';
  core::TableRowReader& rows;
  const ResolvedProject& project;
  std::string revision;  // read before the rows were opened
};

// The record `artifact` names: as find_registered_artifact does, or else, when `artifact` (relative to
// the current folder, with the project's path in front, or absolute) leads to a file inside the
// project `root`, the record of that name whose folder is the folder reached, told by identity, so that
// a record named through a link staying inside is that record. None otherwise.
const RegisteredArtifact* find_project_record(const platform::OpenFolder& root, std::string_view artifact);

// In this order, the first failure reported: the export lock ("wait for the active project operation
// before exporting"); the destination policy; "unknown project artifact `{artifact}`" (no record by
// find_project_record); the source's
// readiness; "select a native table (.tarvixt) or an input mapping (.json)"; "table export requires a
// .csv or .tsv output" (extensions compared exactly); the revision; opening the rows (a JSON record
// that is not an array fails here); then write_table_export.
Result<void> export_table(const ResolvedProject& project, std::string_view artifact,
                          const std::filesystem::path& output, bool force);

// Writes the header and every row to `target` (shown in errors as `output`): an existing output
// without `force` is CoreError::Io "output exists"; a row source error is returned as it is; a revision
// other than the context's once the rows are written fails with "project changed during export;
// retry" before the file is synced and renamed.
Result<void> write_table_export(const platform::Location& target, const std::filesystem::path& output, bool force,
                                const TableExportContext& context);

}  // namespace tarvix::project
