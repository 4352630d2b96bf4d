#include "project/export/legacy_bundle.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/codec_failure.hpp"
#include "platform/project_door.hpp"
#include "platform/threads.hpp"
#include "platform/folder_tree.hpp"
#include "platform/utf8.hpp"
#include "project/export/export_destination.hpp"
#include "project/export/export_file.hpp"
#include "project/export/export_leftovers.hpp"
#include "project/export/export_publication.hpp"
#include "project/export/legacy_datasets.hpp"
#include "project/export/legacy_score_export.hpp"
#include "project/export/publication_outcome.hpp"
#include "project/export/publication_records.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/read_model/export_policy.hpp"
#include "project/read_model/export_source_readiness.hpp"
#include "project/runtime/runtime_status.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// A control character (U+0000 to U+001F, U+007F to U+009F) or a path separator; the prefix is UTF-8,
// where U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F.
bool holds_forbidden_character(std::string_view prefix) {
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto byte = static_cast<unsigned char>(prefix[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\') return true;
    if (byte == 0xC2 && i + 1 < prefix.size()) {
      const auto next = static_cast<unsigned char>(prefix[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Result<void> check_prefix(std::string_view prefix) {
  if (!is_valid_utf8(prefix) || trim_white_space(prefix).empty() || prefix == "." || prefix == ".." ||
      holds_forbidden_character(prefix))
    return std::unexpected(CoreError::invalid_configuration(
        "export prefix must be a nonempty filename prefix without path separators"));
  return {};
}

// Writes the six files into the staging folder held open. The two score tables are read on a thread of
// its own while the dataset files are written, since reading a table is one long serial decode while
// the datasets are read and written on the worker pool; they are read one after the other and held
// compactly, so they add little to the one dataset held at a time. A failure still ends the files
// where writing them in order would, the original table's before the curated one's, and the curated
// table is not read once the original one failed.
Result<void> write_bundle_files(const platform::OpenFolder& root, const platform::OpenFolder& staging, std::string_view prefix) {
  const std::string base(prefix);
  std::optional<Result<LegacyScoreTable>> original;
  std::optional<Result<LegacyScoreTable>> curated;
  std::optional<Result<void>> datasets;
  platform::run_beside(
      [&] {
        original.emplace(read_legacy_score_table(root, Branch::original));
        if (*original) curated.emplace(read_legacy_score_table(root, Branch::curated));
      },
      [&] { datasets.emplace(write_legacy_datasets(root, staging / "", prefix)); });
  const auto write_scores = [&](const Result<LegacyScoreTable>& table, const std::string& name) -> Result<void> {
    if (!table) return std::unexpected(table.error());
    return write_legacy_scores(*table, staging / name);
  };
  return run_export_steps({
      [&] { return *datasets; },
      [&] { return write_scores(*original, base + "_S_scores.csv"); },
      [&] { return write_scores(*curated, base + "_Curated_S_scores.csv"); },
  });
}

// The publication after its record: the staging folder made and written, the project found unchanged,
// the folder published. A failure leaves the destination as it was, but where the publication says
// otherwise; the staging folder's end removes what this run made in it before this returns.
Publishing<void> stage_and_publish(const platform::OpenFolder& root, const platform::OpenFolder& parent,
                                   const PublicationPlan& plan, const PublicationRecord* record, std::string_view prefix,
                                   const std::string& revision, bool replace, const ExportWarningSink& warn) {
  const auto unpublished = [](CoreError error, AtDestination at = AtDestination::as_it_was) {
    return std::unexpected(PublicationFailure{std::move(error), at});
  };
  auto staged = StagedExport::make(parent, plan, record);
  if (!staged) return unpublished(std::move(staged).error());
  if (auto written = write_bundle_files(root, staged->folder(), prefix); !written)
    return unpublished(std::move(written).error());
  auto now = compute_project_revision(root);
  if (!now) return unpublished(std::move(now).error(), AtDestination::unsaid);
  if (*now != revision)
    return unpublished(CoreError::invalid_configuration("project changed during export; retry"), AtDestination::unsaid);
  return publish_export_directory(*std::move(staged), replace, warn);
}

}  // namespace

std::vector<std::string> bundle_file_names(std::string_view prefix) {
  std::vector<std::string> names;
  for (const char* suffix : {".csv", "_Normalised.csv", "_curated_dataset.csv", "_curated_Normalised.csv",
                             "_S_scores.csv", "_Curated_S_scores.csv"})
    names.push_back(std::string(prefix) + suffix);
  return names;
}

Result<std::vector<fs::path>> export_legacy_bundle(const platform::OpenFolder& root, const fs::path& output, std::string_view prefix,
                                                   bool replace, const ExportWarningSink& warn) {
  TARVIX_TRY(check_prefix(prefix));
  // Entered once and judged by what it reaches, ".." refused as for every export: "exports" itself as
  // the destination would put the staging folder in the project root. What is written is the folder
  // held here, never the path as given again.
  const ExportDestination entered = TARVIX_TRY(enter_export_destination(root, output));
  const fs::path& destination = entered.path;
  if (!destination.has_relative_path()) return std::unexpected(export_parent_missing_error());
  // The staging folder, the backup and the publication are all made in the folder that holds the
  // destination, held here and judged by what it is; nothing is looked up by path again.
  const platform::HeldExportFolder parent = TARVIX_TRY(hold_export_folder(root, entered.place.parent_path()));
  const platform::Location place = parent / destination.filename();
  std::vector<std::string> names = bundle_file_names(prefix);

  const ExportReadLock lock = TARVIX_TRY(acquire_export_read_lock(root));
  // The project's own earlier export there is known by its record, whatever names it was given (the
  // project's folder name, which the default prefix follows, may have changed since).
  std::vector<PublishedFile> earlier = recorded_published_files(root, destination);
  TARVIX_TRY(inspect_export_destination(place, names, replace, earlier));

  TARVIX_TRY(check_export_source_ready(root, ArtifactId(ArtifactKind::CoordinateScores, Branch::original)));
  const std::string revision = TARVIX_TRY(compute_project_revision(root));

  // Recorded before anything beside the destination is made, with the names it will use, so that a
  // later command finds whatever a kill leaves there.
  PublicationPlan plan = plan_publication(destination.filename().native(), names);
  plan.earlier = std::move(earlier);
  auto record = PublicationRecord::write(root, parent.folder(), destination, plan);
  if (!record) return std::unexpected(said_with_publication(record.error(), destination, AtDestination::as_it_was));
  const Publishing<void> published =
      stage_and_publish(root, parent.folder(), plan, &*record, prefix, revision, replace, warn);
  // The staging folder's end has removed what it could: whatever of its own publication the run
  // leaves beside the destination is said now, while the record still names it.
  if (warn) {
    for (const std::string& note : own_export_leftover_notes(root, plan.staging)) warn(note);
  }
  if (!published) return std::unexpected(said_with_publication(published.error(), destination));
  record_published_files(root, place, destination, names);
  std::vector<fs::path> written;
  for (const std::string& name : names) written.push_back(destination / name);
  return written;
}

}  // namespace tarvix::project
