/*
 * Keeps a project's files recoverable while an operation changes them. Opening a transaction lists
 * the project files, links or copies them into a backup inside the transaction folder, starts the
 * change journal and writes the manifest last, so a folder that has a manifest also has its
 * complete backup. The guard object must then be committed or rolled back; its destructor rolls
 * back a transaction that was not settled, and the settled_ flag keeps the same guard from being
 * finished twice. A commit renames the folder and then deletes it, while a rollback reads the
 * journal back from disk to decide what to undo. What a rollback or recovery moved or could not
 * restore comes back in reports, which the functions at the end turn into user warnings and into
 * the quarantine places to acknowledge.
 */
#include "project/runtime/transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/core_error.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/json_writer.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/door_testing.hpp"
#include "platform/path_destination.hpp"
#include "platform/folder_tree.hpp"
#include "platform/random_name.hpp"
#include "platform/utf8.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/operation_event.hpp"
#include "project/runtime/project_boundary.hpp"
#include "project/runtime/quarantine.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/transaction_copy.hpp"
#include "project/runtime/transaction_mounts.hpp"
#include "project/runtime/transaction_paths.hpp"
#include "project/runtime/transaction_records.hpp"
#include "project/runtime/transaction_rollbacks.hpp"

namespace tarvix::project {

namespace fs = std::filesystem;
using namespace transaction_parts;

namespace {


// Shared by both ways a backup is made, so that a link found by the copy and one found after hard
// linking give the user the same message.
CoreError not_a_regular_project_file(const platform::Location& file) {
  return CoreError::invalid_configuration(fmt::format(
      "the project file {} is not a regular file (a symbolic link, say) as the operation begins: put the file itself "
      "there and run the command again",
      shown_in_message(file)));
}


struct timespec modified_time(const platform::RegularFileHandle& file) {
  return {static_cast<time_t>(file.modified_seconds), static_cast<long>(file.modified_nanoseconds)};
}


// ---- Backup ---------------------------------------------------------------------------------------

// Copies a project file into the backup with the source's modification time. The source is opened
// without following a link and must be a regular file, so a file swapped for a link is never copied.
Result<void> copy_into_backup(const platform::Location& source, const platform::Location& backup) {
  // The false refuses to follow a link at the name; back_up_file recognises the resulting error
  // and gives it a clearer message.
  const auto opened = platform::open_regular_file_for_reading(source, false);
  if (!opened) return std::unexpected(CoreError::io(shown_in_message(source), opened.error()));
  const platform::OwnedDescriptor input(opened->descriptor);
  const auto created = platform::open_through_door(backup, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!created) return std::unexpected(CoreError::io(shown_in_message(backup), created.error()));
  const platform::OwnedDescriptor output(*created);
  platform::DescriptorSink sink(output.get());
  if (const auto error = copy_content(input.get(), sink))
    return std::unexpected(CoreError::io(shown_in_message(backup), error));
  // Set after the content is written, since each write would move the modification time forward
  // again, and before the flush, so that the time reaches the disk with the content. UTIME_OMIT
  // leaves the access time alone.
  const std::array<struct timespec, 2> times{{{0, UTIME_OMIT}, modified_time(*opened)}};
  if (::futimens(output.get(), times.data()) != 0)
    return std::unexpected(CoreError::io(shown_in_message(backup), last_os_error()));
  // On disk before the manifest that vouches for it.
  if (::fsync(output.get()) != 0) return std::unexpected(CoreError::io(shown_in_message(backup), last_os_error()));
  return {};
}


// Flushes every folder of the backup, so that each link or copy made there is on disk before the
// manifest that vouches for it.
Result<void> sync_backup_folders(const platform::Location& backup_folder, const std::vector<std::string>& files) {
  // The empty name stands for the backup folder itself, so it is flushed even when the project has
  // no files or has them all at its root.
  std::set<std::string> folders{""};
  for (const std::string& relative : files) {
    for (std::filesystem::path folder = std::filesystem::path(relative).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      // A folder already in the set was added together with all its parents, so the climb can
      // stop. After "a/b/x" has added "a/b" and "a", the file "a/c/y" adds "a/c" and stops at "a".
      if (!folders.insert(folder.native()).second) break;
    }
  }
  // Inner folders first: each folder's entry in its parent is flushed after what it holds.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
    TARVIX_TRY(sync_or_fail(folder->empty() ? backup_folder : backup_folder / *folder));
  // The backup folder's own entry lies in the transaction folder, which is therefore flushed last.
  return sync_or_fail(backup_folder.parent_path());
}

// Backs up one file under the same relative path, by hard link where possible and by copy where
// linking fails or a test forces it. A hard link costs no space but shares its content with the
// project file, so it keeps the earlier content only while project files are replaced by new ones
// and not written in place.
Result<void> back_up_file(const platform::OpenFolder& root, const platform::Location& backup_folder, const std::string& relative) {
  const platform::Location source = root / relative;
  const platform::Location backup = backup_folder / relative;
  if (const auto error = platform::make_folders(backup.parent_path()))
    return std::unexpected(CoreError::io(shown_in_message(backup.parent_path()), error));
  if (platform::backup_copies_forced_for_testing() || platform::link_through_door(source, backup)) {
    const Result<void> copied = copy_into_backup(source, backup);
    // Only this one error is reworded: it is what opening a symbolic link without following it
    // gives. Any other failure is returned as the copy reported it.
    const auto failure = copied ? std::nullopt : copied.error().source();
    if (failure && *failure == std::errc::too_many_symbolic_link_levels)
      return std::unexpected(not_a_regular_project_file(source));
    return copied;
  }
  // A hard link takes whatever stands at the name, a symbolic link included: a project file swapped for
  // one as the transaction began is refused here, before a backup could vouch for it.
  const auto status = platform::status_through_door(backup, false);
  if (!status) return std::unexpected(CoreError::io(shown_in_message(backup), status.error()));
  if (!S_ISREG(status->st_mode)) return std::unexpected(not_a_regular_project_file(source));
  return {};
}

// Backs up the project's files and begins the change journal, both on disk before the manifest that
// vouches for them.
Result<TransactionManifest> write_backup(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                         std::string_view operation_id, std::optional<platform::WriteJournal>& journal) {
  // The order of the steps below is what recovery relies on: files, their folders, the journal,
  // then the manifest. Stopping at any point before the manifest leaves a folder that has no
  // manifest and belongs to an operation that has not yet touched the project.
  const platform::Location backup_folder = transaction_dir / "backup";
  if (const auto error = platform::make_folders(backup_folder))
    return std::unexpected(CoreError::io(shown_in_message(backup_folder), error));
  TransactionManifest manifest;
  manifest.operation_id = std::string(operation_id);
  manifest.baseline_files = TARVIX_TRY(snapshot_project_files(root));
  // The snapshot comes in the order the folders were listed; sorting by path components makes the
  // manifest and the order of the backups independent of it.
  std::sort(manifest.baseline_files.begin(), manifest.baseline_files.end(),
            [](const std::string& a, const std::string& b) { return platform::compare_path_components(a, b) < 0; });
  // A name the manifest cannot hold fails the opening before any backup is made.
  const std::string text = TARVIX_TRY(transaction_manifest_text(manifest));
  for (const std::string& relative : manifest.baseline_files) {
    TARVIX_TRY(back_up_file(root, backup_folder, relative));
    platform::reach_pause_point("backup-file", relative);
  }
  TARVIX_TRY(sync_backup_folders(backup_folder, manifest.baseline_files));
  const platform::Location journal_file = transaction_dir / kChangeJournalName;
  // Begun after the backup is complete, so the journal does not cover the making of the backup,
  // and before the manifest, because a rollback takes a missing journal to mean a transaction from
  // before journals existed.
  auto begun = platform::WriteJournal::begin(root, journal_file);
  if (!begun) return std::unexpected(CoreError::io(shown_in_message(journal_file), begun.error()));
  // Handed out through the parameter and not with the manifest, so that the caller can close the
  // journal before it removes the folder when a later step here fails.
  journal.emplace(std::move(*begun));
  TARVIX_TRY(platform::write_whole_file(transaction_dir / "transaction.json", text,
                                        platform::AtomicWriteOptions{platform::ExistingTarget::replace, true}));
  // The transaction folder's own name, and those of the folders above it that the opening may have made.
  for (platform::Location folder = transaction_dir.parent_path();; folder = folder.parent_path()) {
    // Flushed before the test, so the walk also covers the topmost folder, whose path is empty or
    // ".", and then ends.
    TARVIX_TRY(sync_or_fail(folder));
    if (folder.path().empty() || folder.path() == ".") break;
  }
  return manifest;
}

// A warning names at most this many moved files; the rest are counted.
constexpr std::size_t kNamedQuarantinedFiles = 20;

}  // namespace

// ---- Manifest codec -------------------------------------------------------------------------------

Result<std::string> transaction_manifest_text(const TransactionManifest& manifest) {
  // Fails when a path cannot be written as JSON text, which is why write_backup builds the text
  // before it makes any backup.
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  writer.begin_object();
  writer.key("protocol_version");
  writer.unsigned_integer(manifest.protocol_version);
  writer.key("operation_id");
  writer.string(manifest.operation_id);
  writer.key("baseline_files");
  writer.begin_array();
  for (const std::string& path : manifest.baseline_files) TARVIX_TRY(writer.path(path));
  writer.end_array();
  writer.end_object();
  return writer.take_document();
}

// Checks the form of the document only. Whether the protocol version is supported and the paths
// are acceptable is checked by roll_back_as_recorded, before it acts on the manifest.
platform::JsonResult<TransactionManifest> parse_transaction_manifest(std::string_view text) {
  using M = TransactionManifest;
  // Static, so the field table is built on the first call and reused by later ones; the record
  // being filled is passed in with each read.
  static const auto fields = platform::RecordFields<M>(platform::struct_expecting("TransactionManifest"))
                                 .field("protocol_version", &M::protocol_version, platform::read_u32)
                                 .field("operation_id", &M::operation_id, platform::read_string)
                                 .field("baseline_files", &M::baseline_files,
                                        platform::read_vector<platform::read_string>);
  M manifest;
  TARVIX_TRY(platform::read_json_document(text, [&](platform::ValueSource& source) {
    return fields.read_into(source, manifest);
  }));
  return manifest;
}

// ---- Snapshot -------------------------------------------------------------------------------------

Result<std::vector<std::string>> snapshot_project_files(const platform::OpenFolder& root) {
  // One folder that cannot be listed fails the whole snapshot: a partial list would become a
  // manifest that leaves project files out. Entries that are neither folders nor regular files are
  // left out without an error.
  std::vector<std::string> files;
  // Directories still to list, as paths relative to the root ("" for the root itself). A stack
  // rather than recursion: the depth of the tree never sizes the call stack.
  std::vector<std::string> pending{""};
  // A folder on another mount (a share mounted in the project) holds no project files.
  const auto root_mount = root_mount_of(root);
  while (!pending.empty()) {
    // Moved out before the pop destroys the element; the name is still needed to build the paths
    // of the entries.
    const std::string relative_dir = std::move(pending.back());
    pending.pop_back();
    const platform::Location directory = root / relative_dir;
    const auto entries = platform::list_folder(directory);
    if (!entries) return std::unexpected(CoreError::io(shown_in_message(directory), entries.error()));
    for (const platform::FolderEntry& entry : *entries) {
      // Compared by name alone, so an entry with this name is skipped at every depth and not just
      // at the root.
      if (entry.name == kProgramFolderName) continue;
      // The root's own entries get no leading slash: "notes.txt" at the root stays "notes.txt",
      // while in "plates" it becomes "plates/notes.txt".
      const std::string relative = relative_dir.empty() ? entry.name : relative_dir + "/" + entry.name;
      if (entry.is_folder) {
        if (!on_another_mount(root_mount, root / relative)) pending.push_back(relative);
      } else if (entry.is_regular_file) {
        files.push_back(relative);
      }
    }
  }
  return files;
}

// ---- Guard ----------------------------------------------------------------------------------------

OperationTransaction::OperationTransaction(platform::OpenFolder project_root, platform::Location transaction_dir,
                                           TransactionManifest manifest, platform::WriteJournal journal)
    : project_root_(std::move(project_root)), transaction_dir_(std::move(transaction_dir)),
      manifest_(std::move(manifest)), journal_(std::move(journal)) {}

// The source is left settled and without a journal, so its destructor does nothing and the new
// object alone is responsible for the rollback.
OperationTransaction::OperationTransaction(OperationTransaction&& other) noexcept
    : project_root_(std::move(other.project_root_)), transaction_dir_(std::move(other.transaction_dir_)),
      manifest_(std::move(other.manifest_)), journal_(std::exchange(other.journal_, std::nullopt)),
      settled_(std::exchange(other.settled_, true)) {}

// Rolls back when neither commit nor rollback has settled the transaction, for instance when the
// operation returns early or throws.
OperationTransaction::~OperationTransaction() { drop_operation_transaction(*this); }

// Each operation gets a folder named by its id, so the id must be usable as a single file name.
platform::Location transaction_directory(const platform::OpenFolder& root, std::string_view operation_id) {
  return root / transactions_folder() / std::string(operation_id);
}

Result<OperationTransaction> begin_operation_transaction(const platform::OpenFolder& root, std::string_view operation_id) {
  const platform::Location transaction_dir = transaction_directory(root, operation_id);
  std::optional<platform::WriteJournal> journal;
  auto manifest = write_backup(root, transaction_dir, operation_id, journal);
  if (!manifest) {
    // Closes the journal, if it was begun, before the folder that holds its file is removed.
    journal.reset();
    // Without a manifest the folder can never be rolled back: it would only be left in the way.
    (void)platform::remove_tree(transaction_dir);
    return std::unexpected(manifest.error());
  }
  // The journal holds a value here: write_backup fills it before writing the manifest, and every
  // failure before that point has returned above.
  return OperationTransaction(root, transaction_dir, std::move(*manifest), std::move(*journal));
}

// Takes the transaction by value, so when the commit fails the parameter is still unsettled and
// its destructor rolls the changes back before the caller sees the error.
Result<void> commit_operation_transaction(OperationTransaction transaction) {
  return commit_or_keep_operation_transaction(transaction);
}

// Leaves a transaction whose commit failed unsettled and with its journal open, so the caller can
// still roll it back explicitly and receive the report. If the caller does nothing, the destructor
// rolls it back.
Result<void> commit_or_keep_operation_transaction(OperationTransaction& transaction) {
  auto result = finalize_transaction_directory(transaction.transaction_dir_);
  if (result) {
    transaction.settled_ = true;
    transaction.journal_.reset();
  }
  return result;
}

// The rename is the moment of commit: "op1" becomes "op1.committed" in one step, so an
// interruption leaves either a transaction that can be rolled back or one marked as committed,
// never a half-deleted folder under the original name.
Result<void> finalize_transaction_directory(const platform::Location& transaction_dir) {
  const platform::Location committed =
      transaction_dir.parent_path() / (transaction_dir.filename().native() + ".committed");
  // A leftover of an earlier commit under the same name is committed garbage.
  (void)platform::remove_tree(committed);
  platform::reach_pause_point("commit-rename", transaction_dir.shown_string());
  if (const auto error = platform::rename_through_door(transaction_dir, committed))
    return std::unexpected(CoreError::io(shown_in_message(transaction_dir), error));
  // A commit the disk may not keep is no commit: the folder takes its name back, for the rollback.
  if (auto synced = sync_or_fail(transaction_dir.parent_path()); !synced) {
    (void)platform::rename_through_door(committed, transaction_dir);
    return synced;
  }
  // From here the commit stands. Deleting the renamed folder is mere tidying, so its failure is
  // not reported to the caller.
  platform::reach_pause_point("commit-renamed", transaction_dir.shown_string());
  (void)platform::remove_tree(committed);
  return {};
}

namespace {

// Undoes the changes the transaction's journal records, or, where there is none, the whole transaction
// (one of the form before change journals).
Result<void> roll_back_as_recorded(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                   const TransactionManifest& manifest, RollbackReport& moved) {
  // The checks on version, link and paths all come before the project is touched, so a transaction
  // that fails one of them changes nothing.
  if (manifest.protocol_version != kRuntimeProtocolVersion)
    return std::unexpected(CoreError::invalid_configuration("unsupported transaction recovery protocol"));
  TARVIX_TRY(check_not_a_link(transaction_dir));
  if (auto unsafe = unsafe_manifest_path(manifest)) return std::unexpected(CoreError::invalid_configuration(*unsafe));
  const platform::Location journal = transaction_dir / kChangeJournalName;
  // The result has three cases: an error, a successful read that found no journal, and the
  // recorded changes. An unreadable journal must not pass for an absent one, since that would undo
  // the whole transaction instead of the recorded changes.
  const auto changes = platform::read_change_journal(journal, kManifestReadLimit);
  if (!changes && changes.error() == std::errc::bad_message)
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("the transaction's change journal {} is not one this build wrote", shown_in_message(journal))));
  if (!changes) return std::unexpected(CoreError::io(shown_in_message(journal), changes.error()));
  if (!*changes) return roll_back_transaction_without_journal(root, transaction_dir, manifest, moved);
  if (auto unsafe = unsafe_change_path(**changes)) return std::unexpected(CoreError::invalid_configuration(*unsafe));
  return undo_recorded_changes(root, transaction_dir, manifest, **changes, moved);
}

}  // namespace

// On failure the caller gets the error but not the report. Callers that must name what was already
// moved use the overload that fills a report as it goes.
Result<RollbackReport> roll_back_transaction(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                             const TransactionManifest& manifest) {
  RollbackReport report;
  TARVIX_TRY(roll_back_transaction(root, transaction_dir, manifest, report));
  return report;
}

// The single way into a rollback for callers here, so that every error leaves with its path
// escaped for display. What was moved before a failure remains in the report.
Result<void> roll_back_transaction(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                   const TransactionManifest& manifest, RollbackReport& moved) {
  Result<void> rolled_back = roll_back_as_recorded(root, transaction_dir, manifest, moved);
  if (!rolled_back) return std::unexpected(with_path_escaped(std::move(rolled_back).error()));
  return {};
}

// Convenience form that loses the partial report on failure, as above.
Result<RollbackReport> roll_back_operation_transaction(OperationTransaction transaction) {
  RollbackReport report;
  TARVIX_TRY(roll_back_operation_transaction(std::move(transaction), report));
  return report;
}

Result<void> roll_back_operation_transaction(OperationTransaction transaction, RollbackReport& moved) {
  // Settled before the rollback starts, so that the destructor of the parameter does not run a
  // second one, even when this one fails.
  transaction.settled_ = true;
  // The rollback's own writes are no change of the operation's.
  transaction.journal_.reset();
  // With no transaction folder there is nothing to restore from, and the call succeeds with the
  // report unchanged.
  if (!platform::status_through_door(transaction.transaction_dir_, true)) return {};
  return roll_back_transaction(transaction.project_root_, transaction.transaction_dir_, transaction.manifest_, moved);
}

// Does nothing on a settled transaction. An error from the rollback is discarded along with its
// report, because a destructor has nobody to give them to; use roll_back_operation_transaction
// when the outcome must reach the user.
void drop_operation_transaction(OperationTransaction& transaction) noexcept {
  if (transaction.settled_) return;
  transaction.settled_ = true;
  transaction.journal_.reset();
  try {
    if (!platform::status_through_door(transaction.transaction_dir_, true)) return;
    (void)roll_back_transaction(transaction.project_root_, transaction.transaction_dir_, transaction.manifest_);
  } catch (...) {
    // The transaction stays on disk; the next recovery repeats the rollback.
  }
}

// Nothing in quarantine is needed by the project again: the user decides what to keep.
constexpr std::string_view kQuarantineReviewNote =
    "; the project needs nothing in the quarantine folder: its content can be removed once you have reviewed it";

// Gives each place relative to the quarantine folder, in the form acknowledge_quarantine_moves
// takes. With the folder shown as "/p/q", a file at "/p/q/op1/a.txt" becomes "op1/a.txt". The
// computation is on the path text alone, so both sides use the shown form.
std::vector<std::string> quarantine_places(const platform::OpenFolder& root, const RecoveryReport& report) {
  std::vector<std::string> places;
  const std::filesystem::path quarantine = quarantine_folder(root).shown();
  for (const RollbackReport& rollback : report.rollbacks) {
    for (const std::filesystem::path& path : rollback.quarantined) places.push_back(path.lexically_relative(quarantine).native());
    // A file that could not be restored has a place only when something was moved aside for it.
    for (const UnrestoredFile& file : rollback.unrestored)
      if (file.quarantined) places.push_back(file.quarantined->lexically_relative(quarantine).native());
  }
  for (const SetAsideTransaction& moved : report.set_aside)
    places.push_back(moved.quarantined.lexically_relative(quarantine).native());
  for (const UnopenedTransaction& moved : report.unopened)
    places.push_back(moved.quarantined.lexically_relative(quarantine).native());
  // Leftovers carry their place ready-made, so nothing is derived for them.
  for (const QuarantinedLeftover& moved : report.leftovers) places.push_back(moved.place);
  return places;
}

// Wraps the single rollback in a recovery report, so that both overloads derive places by the same
// rules.
std::vector<std::string> quarantine_places(const platform::OpenFolder& root, const RollbackReport& report) {
  RecoveryReport recovery;
  recovery.rollbacks.push_back(report);
  return quarantine_places(root, recovery);
}

// Call this only once the user has been told of the moves: acknowledged moves are no longer named
// by later recoveries.
void acknowledge_recovery_report(const platform::OpenFolder& root, const RecoveryReport& report) {
  acknowledge_quarantine_moves(root, quarantine_places(root, report));
}

// Gives nothing when no file was moved. Otherwise the count and the bytes cover all moved files,
// even when the list of names is cut short.
std::optional<std::string> quarantine_warning(const RollbackReport& report) {
  const auto& files = report.quarantined;
  if (files.empty()) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < files.size() && i < kNamedQuarantinedFiles; ++i) {
    if (i > 0) names += ", ";
    names += shown_in_message(files[i]);
  }
  // With 23 files, the first 20 are named and the text goes on with "and 3 more", pointing to the
  // full list beside the rollback's quarantine folder. With exactly 20, nothing is added.
  if (files.size() > kNamedQuarantinedFiles) {
    names += fmt::format(
        ", and {} more (the full list is in {})",
        files.size() - kNamedQuarantinedFiles,
        shown_in_message(report.quarantine_folder.parent_path() / kQuarantineListName));
  }
  // Undecided files may be the user's own edits, so this text asks for a comparison and leaves out
  // the note that the quarantine content can be removed.
  if (report.undecided)
    return fmt::format(
        "moved {} file(s) that are not part of the restored project state into the quarantine folder {} ({} bytes): {}"
        "; an operation of an earlier build left them, and nothing it recorded tells its own files from changes made "
        "after it: each may hold your own change (a corrected plate, a saved note or decision), kept there beside the "
        "restored project: compare them and copy back what you want to keep",
        files.size(), shown_in_message(report.quarantine_folder), report.quarantined_bytes, names);
  return fmt::format(
      "moved {} file(s) that are not part of the restored project state into the quarantine folder {} ({} bytes): {}"
      "{}",
      files.size(), shown_in_message(report.quarantine_folder), report.quarantined_bytes, names,
      kQuarantineReviewNote);
}

namespace {

std::string unrestored_file_warning(const UnrestoredFile& file) {
  const std::string aside =
      file.quarantined ? ", moved into the quarantine folder as " + shown_in_message(*file.quarantined) : "";
  return fmt::format(
      "could not restore {}: its backup {} {}{}; the file stays as the interrupted operation left it: check that it "
      "holds what you expect, and run `tarvix big check --deep` on the project",
      shown_in_message(file.file), shown_in_message(file.backup), file.reason, aside);
}

std::string kept_file_warning(const std::filesystem::path& file) {
  return fmt::format(
      "kept {} as another hand left it after the interrupted operation changed it: the operation's own change "
      "there was not undone; check that it holds what you expect, and run `tarvix big check --deep` on the project",
      shown_in_message(file));
}

// The reason is optional; when it is empty its colon is left out too.
std::string set_aside_warning(const SetAsideTransaction& moved) {
  const std::string why = moved.reason.empty() ? "" : ": " + moved.reason;
  std::string text = fmt::format("recovery could not use {}{}; moved it into the quarantine folder as {} ({} bytes)",
                                 shown_in_message(moved.directory), why, shown_in_message(moved.quarantined), moved.bytes);
  // Without backups there are no files to list, so the text ends with the advice to check the
  // project.
  if (moved.backed_up_count == 0) return text + "; run `tarvix big check --deep` on the project";
  std::string listed;
  for (const std::string& name : moved.backed_up) listed += (listed.empty() ? "" : ", ") + shown_in_message(name);
  // The report may hold fewer names than it counts: a count of 25 with 20 names gives "and 5
  // more".
  if (moved.backed_up_count > moved.backed_up.size())
    listed += fmt::format(", and {} more", moved.backed_up_count - moved.backed_up.size());
  return text + fmt::format(
                    "; the project files it held backups of were not restored and stay as the interrupted operation "
                    "left them: {}; their earlier content is in {}: check them, and run `tarvix big check --deep` on "
                    "the project",
                    listed, shown_in_message(moved.quarantined / "backup"));
}

}  // namespace

// Notes come first, then files that could not be restored, files kept as another hand left them,
// and last the summary of moves into quarantine, which is a single warning however many files it
// covers.
std::vector<std::string> rollback_warnings(const RollbackReport& report) {
  std::vector<std::string> warnings = report.notes;
  for (const UnrestoredFile& file : report.unrestored) warnings.push_back(unrestored_file_warning(file));
  for (const std::filesystem::path& file : report.kept) warnings.push_back(kept_file_warning(file));
  if (auto warning = quarantine_warning(report)) warnings.push_back(std::move(*warning));
  return warnings;
}

// Joins the warnings of all rollbacks with those for whole folders and leftovers that were moved.
// An empty result means that the recovery has nothing to tell the user.
std::vector<std::string> recovery_warnings(const RecoveryReport& report) {
  std::vector<std::string> warnings = report.notes;
  for (const RollbackReport& rollback : report.rollbacks) {
    // The list is a temporary that lives until the loop ends, so its strings can be moved out.
    for (std::string& warning : rollback_warnings(rollback)) warnings.push_back(std::move(warning));
  }
  for (const UnopenedTransaction& moved : report.unopened) {
    warnings.push_back(fmt::format(
        "moved the transaction folder {} without a manifest, left by an operation that stopped before it changed "
        "the project, into the quarantine folder {} ({} bytes){}",
        shown_in_message(moved.directory), shown_in_message(moved.quarantined), moved.bytes,
        kQuarantineReviewNote));
  }
  for (const SetAsideTransaction& moved : report.set_aside) warnings.push_back(set_aside_warning(moved));
  for (const QuarantinedLeftover& moved : report.leftovers) warnings.push_back(quarantined_leftover_warning(moved));
  return warnings;
}


std::string quarantined_leftover_warning(const QuarantinedLeftover& moved) {
  return fmt::format("moved {}, left behind by an interrupted export, into the quarantine folder as {} ({} bytes){}",
                     shown_in_message(moved.origin), shown_in_message(moved.quarantined), moved.bytes,
                     kQuarantineReviewNote);
}

}  // namespace tarvix::project
