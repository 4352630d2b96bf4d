// Recovery of the transactions a killed or failed operation left (project/runtime/transaction): each
// one rolled back newest first, what no rollback may use set aside, and what earlier recoveries moved
// into quarantine and never named taken into the report.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/folder_tree.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/operation_event.hpp"
#include "project/runtime/project_boundary.hpp"
#include "project/runtime/quarantine.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/transaction.hpp"
#include "project/runtime/transaction_paths.hpp"
#include "project/runtime/transaction_quarantine_plan.hpp"
#include "project/runtime/transaction_records.hpp"
#include "project/runtime/transaction_rollbacks.hpp"

namespace tarvix::project {

using namespace transaction_parts;

namespace {

struct AbandonedTransaction {
  platform::Location directory;
  TransactionManifest manifest;
  std::int64_t manifest_seconds = 0;
  std::int64_t manifest_nanoseconds = 0;
};

bool lacks_manifest(const platform::Location& directory) {
  const auto status = platform::status_through_door((directory / "transaction.json"), false);
  return !status && status.error() == std::errc::no_such_file_or_directory;
}


// The report of the moves into `folder` (a transaction's quarantine folder), begun when none is yet.
RollbackReport& rollback_report_for(RecoveryReport& report, const std::filesystem::path& folder) {
  for (RollbackReport& rollback : report.rollbacks)
    if (rollback.quarantine_folder == folder) return rollback;
  RollbackReport& added = report.rollbacks.emplace_back();
  added.quarantine_folder = folder;
  return added;
}

// The warning about a set-aside transaction names at most this many of its backed-up files.
constexpr std::size_t kNamedBackedUpFiles = 20;

// The project files a set-aside transaction folder holds backups of, relative to the root: at most
// kNamedBackedUpFiles names, and how many there are, into `report`. A link is never followed.
void list_backed_up_files(const platform::Location& moved, SetAsideTransaction& report) {
  const platform::Location backup = moved / "backup";
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const platform::Location folder = relative.empty() ? backup : backup / relative;
    const auto own = platform::status_through_door(folder, false);
    if (!own || !S_ISDIR(own->st_mode)) continue;
    const auto entries = platform::list_folder(folder);
    if (!entries) continue;
    for (const platform::FolderEntry& entry : *entries) {
      const std::string name = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (entry.is_folder) pending.push_back(name);
      if (!entry.is_regular_file) continue;
      if (++report.backed_up_count <= kNamedBackedUpFiles) report.backed_up.push_back(name);
    }
  }
  std::sort(report.backed_up.begin(), report.backed_up.end());
}

// The project file whose backup `origin` (relative to the root) was, and the transaction folder holding
// it, when `origin` lies in a transaction's backup.
std::optional<std::pair<std::string, std::string>> backed_up_file_of(const std::string& origin) {
  const std::string prefix = transactions_folder().native() + "/";
  if (!origin.starts_with(prefix)) return std::nullopt;
  const std::string rest = origin.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  const std::string_view backup = "/backup/";
  if (slash == std::string::npos || rest.compare(slash, backup.size(), backup) != 0) return std::nullopt;
  return std::pair(rest.substr(slash + backup.size()), rest.substr(0, slash));
}

// What an earlier recovery or rollback moved into quarantine and never named: named now, with what
// this recovery moves into the same folder. A backup set aside is the only copy of an earlier file: it
// is named as that, by the rollback of its transaction when that is still to be finished.
void take_unreported_moves(const platform::OpenFolder& root, RecoveryReport& report) {
  const std::filesystem::path quarantine = quarantine_folder(root).shown();
  // Each folder's report looked up in a map, so that a long list costs time in proportion to its length.
  std::map<std::string, std::size_t> report_of_folder;
  for (std::size_t index = 0; index < report.rollbacks.size(); ++index)
    report_of_folder.emplace(report.rollbacks[index].quarantine_folder.lexically_relative(quarantine).native(), index);
  for (const QuarantineEntry& entry : unreported_quarantine_moves(root, &report.notes)) {
    const std::filesystem::path kept = quarantine / entry.kept;
    if (entry.kept.starts_with(kExportLeftoversFolder)) {
      report.leftovers.push_back(QuarantinedLeftover{(root / entry.origin).shown(), kept, entry.kept, entry.bytes});
      continue;
    }
    if (entry.folder) {
      // A real folder without a manifest was an opening's; anything else was set aside.
      const platform::Location place = quarantine_folder(root) / entry.kept;
      const auto own = platform::status_through_door(place, false);
      if (own && S_ISDIR(own->st_mode) && lacks_manifest(place)) {
        report.unopened.push_back(UnopenedTransaction{(root / entry.origin).shown(), kept, entry.bytes});
      } else {
        list_backed_up_files(place, report.set_aside.emplace_back(
                                        SetAsideTransaction{(root / entry.origin).shown(), kept, entry.bytes, {}, {}, 0}));
      }
      continue;
    }
    const std::string folder = entry.kept.substr(0, entry.kept.find('/'));
    const auto backed_up = backed_up_file_of(entry.origin);
    if (backed_up && platform::status_through_door(root / transactions_folder() / backed_up->second, false)) continue;
    auto [found, added] = report_of_folder.try_emplace(folder, report.rollbacks.size());
    if (added) report.rollbacks.emplace_back().quarantine_folder = quarantine / folder;
    RollbackReport& moved = report.rollbacks[found->second];
    if (backed_up) {
      moved.unrestored.push_back(UnrestoredFile{(root / backed_up->first).shown(), (root / entry.origin).shown(),
                                                "could not be used and was set aside", kept});
      continue;
    }
    moved.quarantined.push_back(kept);
    moved.quarantined_bytes += entry.bytes;
  }
}

// The temporary files of atomic writes of runtime records (and of the quarantine's lists) whose
// writer died; a write still in progress holds its file and keeps it.
void remove_half_written_records(const platform::OpenFolder& root) {
  for (const platform::Location& folder : {root / runtime_folder(), quarantine_folder(root)}) {
    const auto entries = platform::list_folder(folder);
    if (!entries) continue;
    for (const platform::FolderEntry& entry : *entries) {
      if (entry.is_regular_file && platform::is_random_temporary_name(entry.name, platform::kTemporaryFilePrefix))
        (void)platform::remove_abandoned_temporary_file(folder / entry.name);
    }
  }
}

// A transaction recovery may roll back, or why it may not.
using ReadTransaction = std::expected<AbandonedTransaction, std::string>;

// The transaction in `directory`, or why no rollback may use it: a manifest that leads out of the project,
// cannot be read or parsed, or names an unsafe path. Only a failure that may pass is an error.
Result<ReadTransaction> read_abandoned(const platform::Location& directory) {
  const platform::Location manifest_path = directory / "transaction.json";
  const auto text = platform::read_regular_file_bounded(manifest_path, kManifestReadLimit);
  if (!text && may_pass(text.error())) return std::unexpected(CoreError::io(shown_in_message(manifest_path), text.error()));
  if (!text && text.error() == platform::IoFailure::leads_outside_project)
    return ReadTransaction(std::unexpect, "its manifest transaction.json leads outside the project, never followed");
  if (!text) return ReadTransaction(std::unexpect, "its manifest transaction.json cannot be read: " + text.error().message());
  auto manifest = parse_transaction_manifest(*text);
  if (!manifest)
    return ReadTransaction(std::unexpect, "its manifest transaction.json cannot be read: " + manifest.error().text());
  if (auto unsafe = unsafe_manifest_path(*manifest))
    return ReadTransaction(std::unexpect, "its manifest transaction.json names an " + *unsafe);
  if (manifest->protocol_version != kRuntimeProtocolVersion)
    return ReadTransaction(std::unexpect, fmt::format("its manifest transaction.json has protocol_version {}, which this "
                                                      "build cannot roll back",
                                                      manifest->protocol_version));
  const auto changes = platform::read_change_journal(directory / kChangeJournalName, kManifestReadLimit);
  if (!changes && may_pass(changes.error()))
    return std::unexpected(CoreError::io(shown_in_message(directory / kChangeJournalName), changes.error()));
  if (!changes && changes.error() == std::errc::bad_message)
    return ReadTransaction(std::unexpect, "its change journal changes is not one this build wrote");
  if (!changes && changes.error() == std::errc::filename_too_long)
    return ReadTransaction(std::unexpect, "its change journal changes holds a record longer than any path this system names");
  if (!changes) return ReadTransaction(std::unexpect, "its change journal changes cannot be read: " + changes.error().message());
  if (*changes) {
    if (auto unsafe = unsafe_change_path(**changes))
      return ReadTransaction(std::unexpect, "its change journal changes names an " + *unsafe);
  }
  const auto status = platform::status_through_door(manifest_path, true);
  if (!status) return std::unexpected(CoreError::io(shown_in_message(manifest_path), status.error()));
  return AbandonedTransaction{directory, std::move(*manifest), status->st_mtim.tv_sec, status->st_mtim.tv_nsec};
}

// Moves what recovery cannot use at `place` (a transaction folder, a link in one's place, or the
// transactions folder when it is a link leading out) whole into the quarantine folder, recorded before the
// move, and enters it in the report. Nothing is read through a link.
Result<void> set_aside(const platform::OpenFolder& root, const platform::Location& place, std::string reason,
                       RecoveryReport& report) {
  QuarantineEntry entry{true, entry_bytes(place), {}, place.path().native()};
  entry.kept = TARVIX_TRY(free_quarantine_place(root, place.filename().native(), {}));
  TARVIX_TRY(record_quarantine_moves(root, std::span(&entry, 1), &report.notes));
  const platform::Location moved = TARVIX_TRY(move_into_quarantine(root, entry));
  SetAsideTransaction& aside =
      report.set_aside.emplace_back(SetAsideTransaction{place.shown(), moved.shown(), entry.bytes, std::move(reason), {}, 0});
  list_backed_up_files(moved, aside);
  return {};
}

}  // namespace

Result<RecoveryReport> recover_abandoned_transactions(const platform::OpenFolder& root) {
  RecoveryReport report;
  TARVIX_TRY(recover_abandoned_transactions(root, report));
  return report;
}

namespace {

bool leads_to_folder_or_out(const platform::Location& link) {
  const auto status = platform::status_through_door(link, true);
  if (status) return S_ISDIR(status->st_mode);
  return status.error() == platform::IoFailure::leads_outside_project;
}

// The steps of recover_abandoned_transactions, in its order.
Result<void> recover_in_order(const platform::OpenFolder& root, RecoveryReport& report) {
  remove_half_written_records(root);
  take_unreported_moves(root, report);
  const platform::Location folder = root / transactions_folder();
  // No transaction can be read there, nor written: set aside, the next operation makes a new folder.
  // The folder itself a link that leads out of the project or nowhere (the door follows one that stays inside).
  if (const auto leads = platform::where_place_leads(folder); leads && leads->leading_out == folder.path())
    return set_aside(root, folder, "it is a symbolic link leading out of the project, never followed", report);
  // Through a link to a folder in the project, the recovery would take project files for transactions,
  // and its own backups for project files.
  if (const auto link = platform::status_through_door(folder, false); link && S_ISLNK(link->st_mode))
    return set_aside(root, folder,
                     "it is a symbolic link, never followed: the folder it leads to, and what it holds, stay where "
                     "they are",
                     report);
  const auto own = platform::status_through_door(folder, true);
  if (!own) return {};
  if (!S_ISDIR(own->st_mode)) return set_aside(root, folder, "it is not a folder", report);
  const auto entries = platform::list_folder(folder);
  if (!entries) return std::unexpected(CoreError::io(shown_in_message(folder), entries.error()));
  std::vector<std::string> committed;
  std::vector<std::string> unopened;
  std::vector<AbandonedTransaction> abandoned;
  std::vector<std::pair<std::string, std::string>> unusable;  // name, why
  for (const platform::FolderEntry& entry : *entries) {
    const platform::Location path = folder / entry.name;
    // Where a link here leads only tells a planted transaction folder from a stray file, and is asked
    // beneath the root: one leading out of the project counts as planted.
    if (!entry.is_folder && !(entry.is_link && leads_to_folder_or_out(path))) continue;
    if (platform::file_extension(entry.name) == "committed") {
      committed.push_back(entry.name);
    } else if (entry.is_link) {
      // Never read through: a planted link would make a manifest from elsewhere drive the rollback.
      unusable.emplace_back(entry.name, "it is a symbolic link, never followed");
    } else if (lacks_manifest(path)) {
      unopened.push_back(entry.name);
    } else if (auto transaction = TARVIX_TRY(read_abandoned(path))) {
      abandoned.push_back(std::move(*transaction));
    } else {
      unusable.emplace_back(entry.name, std::move(transaction).error());
    }
  }

  std::sort(committed.begin(), committed.end());
  for (const std::string& name : committed) {
    const platform::Location leftover = folder / name;
    if (const auto error = platform::remove_tree(leftover))
      return std::unexpected(CoreError::io(shown_in_message(leftover), error));
  }
  // Newest first: each rollback undoes what the transactions after it could not see.
  std::sort(abandoned.begin(), abandoned.end(), [](const AbandonedTransaction& a, const AbandonedTransaction& b) {
    return std::tie(a.manifest_seconds, a.manifest_nanoseconds, a.directory.path()) >
           std::tie(b.manifest_seconds, b.manifest_nanoseconds, b.directory.path());
  });
  for (const AbandonedTransaction& transaction : abandoned) {
    RollbackReport& moved =
        rollback_report_for(report, (quarantine_folder(root) / transaction.directory.filename()).shown());
    TARVIX_TRY(roll_back_transaction(root, transaction.directory, transaction.manifest, moved));
    report.rolled_back += 1;
  }
  // Under the caller's exclusive lock no opening is under way, so a folder without a manifest is one
  // that died before its operation changed anything: nothing to roll back, only a backup to keep.
  std::sort(unopened.begin(), unopened.end());
  for (const std::string& name : unopened) {
    const platform::Location directory = folder / name;
    QuarantineEntry entry{true, regular_file_bytes(directory), {}, directory.path().native()};
    entry.kept = TARVIX_TRY(free_quarantine_place(root, name, {}));
    TARVIX_TRY(record_quarantine_moves(root, std::span(&entry, 1), &report.notes));
    const platform::Location moved = TARVIX_TRY(move_into_quarantine(root, entry));
    report.unopened.push_back(UnopenedTransaction{directory.shown(), moved.shown(), entry.bytes});
  }
  // What no rollback may use goes whole into quarantine, so that every later command can go on.
  std::sort(unusable.begin(), unusable.end());
  for (auto& [name, why] : unusable) TARVIX_TRY(set_aside(root, folder / name, std::move(why), report));
  return {};
}

}  // namespace

Result<void> recover_abandoned_transactions(const platform::OpenFolder& root, RecoveryReport& report) {
  Result<void> recovered = recover_in_order(root, report);
  if (!recovered) return std::unexpected(with_path_escaped(std::move(recovered).error()));
  return {};
}


Result<QuarantinedLeftover> quarantine_export_leftover(const platform::OpenFolder& root,
                                                       const std::filesystem::path& origin,
                                                       std::vector<std::string>& notes) {
  const platform::Location source = root / origin;
  const auto status = platform::status_through_door(source, false);
  if (!status) return std::unexpected(CoreError::io(shown_in_message(source), status.error()));
  const bool folder = S_ISDIR(status->st_mode);
  QuarantineEntry entry{folder, folder ? regular_file_bytes(source) : static_cast<std::uint64_t>(status->st_size), {},
                        origin.native()};
  entry.kept = TARVIX_TRY(free_quarantine_place(root, std::string(kExportLeftoversFolder) + origin.filename().native(), {}));
  TARVIX_TRY(record_quarantine_moves(root, std::span(&entry, 1), &notes));
  const platform::Location moved = TARVIX_TRY(move_into_quarantine(root, entry));
  return QuarantinedLeftover{source.shown(), moved.shown(), entry.kept, entry.bytes};
}

}  // namespace tarvix::project
