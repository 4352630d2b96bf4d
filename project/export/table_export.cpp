#include "project/export/table_export.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "platform/path_resolution.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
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

}  // namespace

const RegisteredArtifact* find_project_record(const platform::OpenFolder& root, std::string_view artifact) {
  if (const RegisteredArtifact* record = find_registered_artifact(artifact)) return record;
  // A user who names the file as the shell sees it ("project/qc/..." or an absolute path) means the
  // record that file is.
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(artifact), error);
  if (error || artifact.empty()) return nullptr;
  // The folder is resolved, not the file, which a stage that has not run yet has not written.
  const auto folder = platform::resolved_path(absolute.parent_path());
  if (!folder || !absolute.has_filename()) return nullptr;
  const std::optional<fs::path> below = platform::resolved_path_below(*folder / absolute.filename(), root);
  if (!below || below->empty()) return nullptr;
  return find_registered_artifact(below->native());
}

Result<void> export_table(const ResolvedProject& project, std::string_view artifact, const fs::path& output,
                          bool force) {
  const ExportReadLock lock = TARVIX_TRY(acquire_export_read_lock(project.root));
  const fs::path target = TARVIX_TRY(resolve_export_destination(project.root, output));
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
    std::vector<std::string_view> fields;
    while (const auto row = TARVIX_TRY(core::next_table_text_row(context.rows))) {
      fields.assign(row->begin(), row->end());
      TARVIX_TRY(writer.write(fields));
    }
    return {};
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
