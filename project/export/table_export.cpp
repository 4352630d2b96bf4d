#include "project/export/table_export.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/threads.hpp"
#include "project/read_model/export_policy.hpp"
#include "project/read_model/export_source_readiness.hpp"
#include "project/export/export_file.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/runtime/runtime_status.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

Result<char> output_delimiter(const fs::path& output) {
  const auto extension = platform::file_extension(output.native());
  if (extension == "csv") return ',';
  if (extension == "tsv") return '\t';
  return std::unexpected(CoreError::invalid_configuration("table export requires a .csv or .tsv output"));
}

// A batch of rows read ahead of the file, and how reading it ended.
struct ReadBatch {
  core::TextRowBatch rows;
  bool ended = false;
  // Reading stopped after the rows held: they are written and then this is the export's failure, as
  // reading and writing row by row would meet it.
  std::optional<CoreError> failure;
};

void read_batch(core::TableRowReader& table, ReadBatch& batch) {
  // Rows the workers lay out while the next batch is read.
  constexpr std::size_t kBatchRows = std::size_t{1} << 16;
  auto read = core::read_text_row_batch(table, kBatchRows, batch.rows);
  if (!read) {
    batch.failure = std::move(read).error();
    return;
  }
  batch.ended = *read;
}

Result<void> write_batch(ExportRecordWriter& writer, const ReadBatch& batch, const std::vector<std::string>& header,
                         char delimiter) {
  const std::size_t count = batch.rows.rows.size();
  const std::size_t line_bytes = count == 0 ? 1 : std::max<std::size_t>(1, batch.rows.bytes.size() / count);
  return writer.write_lines(count, line_bytes, [&](std::size_t begin, std::size_t end, std::string& out) {
    std::vector<std::string> cells;
    std::vector<std::string_view> fields;
    for (std::size_t row = begin; row < end; ++row) {
      core::text_row_batch_cells(batch.rows, row, header, cells);
      fields.assign(cells.begin(), cells.end());
      platform::append_csv_record(out, fields, delimiter);
    }
  });
}

}  // namespace

const RegisteredArtifact* find_project_record(const platform::OpenFolder& root, std::string_view artifact) {
  if (const RegisteredArtifact* record = find_registered_artifact(artifact)) return record;
  // A user who names the file as the shell sees it ("project/qc/..." or an absolute path, through any
  // link that stays inside) means the record that file is: the registered record of its name whose
  // folder is the folder reached, told by identity. The file itself need not exist yet.
  if (artifact.empty()) return nullptr;
  const auto entered = platform::enter_typed_path(fs::path(artifact), &root, platform::FinalName::kept);
  if (!entered || entered->place.folder() == nullptr || entered->place.path().empty()) return nullptr;
  const fs::path name = entered->place.filename();
  // The folder holding it, as the walk passed it: the root, or the last folder held on the way when
  // every folder of the way exists.
  const auto way = entered->place.path().parent_path();
  if (static_cast<std::size_t>(std::distance(way.begin(), way.end())) != entered->folders_holding.size())
    return nullptr;
  const platform::FolderIdentity folder =
      entered->folders_holding.empty() ? root.identity() : entered->folders_holding.back();
  for (const RegisteredArtifact& record : registered_artifacts()) {
    const fs::path registered(record.path);
    if (registered.filename() != name) continue;
    const auto own = platform::open_folder_through_door(root / registered.parent_path(), true);
    if (own && own->identity() == folder) return &record;
  }
  return nullptr;
}

Result<void> export_table(const ResolvedProject& project, std::string_view artifact, const fs::path& output,
                          bool force) {
  const ExportReadLock lock = TARVIX_TRY(acquire_export_read_lock(project.root));
  const ExportDestination target = TARVIX_TRY(enter_export_destination(project.root, output));
  const RegisteredArtifact* record = find_project_record(project.root, artifact);
  if (record == nullptr)
    return std::unexpected(
        CoreError::invalid_configuration("unknown project artifact `" + std::string(artifact) + "`"));
  const platform::Location source = TARVIX_TRY(check_export_source_ready(project.root, record->id));
  const auto source_extension = platform::file_extension(record->path);
  if (source_extension != "tarvixt" && source_extension != "json")
    return std::unexpected(
        CoreError::invalid_configuration("select a native table (.tarvixt) or an input mapping (.json)"));
  const char delimiter = TARVIX_TRY(output_delimiter(output));
  std::string revision = TARVIX_TRY(compute_project_revision(project.root));
  core::TableRowReader rows = TARVIX_TRY(core::open_table_rows(source));
  const HeldExportTarget held = TARVIX_TRY(hold_export_target(project.root, target));
  return write_table_export(held.place, output, force,
                            TableExportContext{delimiter, rows, project, std::move(revision)});
}

Result<void> write_table_export(const platform::Location& target, const fs::path& output, bool force,
                                const TableExportContext& context) {
  const auto records = [&](ExportRecordWriter& writer) -> Result<void> {
    const std::vector<std::string>& header = context.rows.header();
    TARVIX_TRY(writer.write(std::vector<std::string_view>(header.begin(), header.end())));
    ReadBatch ready;
    ReadBatch next;
    read_batch(context.rows, ready);
    while (true) {
      const bool more = !ready.ended && !ready.failure;
      std::optional<Result<void>> written;
      const auto write = [&] { written.emplace(write_batch(writer, ready, header, context.delimiter)); };
      if (more) {
        platform::run_beside([&] { read_batch(context.rows, next); }, write);
      } else {
        write();
      }
      TARVIX_TRY(*written);
      if (ready.failure) return std::unexpected(std::move(*ready.failure));
      if (!more) return {};
      std::swap(ready, next);
    }
  };
  const auto unchanged = [&]() -> Result<void> {
    const std::string revision = TARVIX_TRY(compute_project_revision(context.project.root));
    if (revision != context.revision)
      return std::unexpected(CoreError::invalid_configuration("project changed during export; retry"));
    return {};
  };
  return write_export_file(target, output,
                           export_file_options(context.delimiter, force, platform::ExistingTarget::refuse,
                                               ExportFlushFailure::serialization, &context.project.root),
                           records, unchanged);
}

}  // namespace tarvix::project
