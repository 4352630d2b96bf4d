// Operation transactions: every change to a project happens inside one. Opening a transaction records
// the project's files (every regular file below the root outside any ".tarvix" entry and outside any
// mount point in the project) and keeps a backup of each under
// ".tarvix/runtime/transactions/<operation id>/backup", as hard links where the file system allows and as
// copies with the same modification time otherwise; "transaction.json" is written last, so a manifest
// means a complete backup. While the transaction is open, every change the operation makes beneath the
// root is recorded in its change journal "changes" (platform/write_journal) before it is made: the path,
// and the file put there by identity and digest, or its removal, or a temporary file or folder made. Committing renames the directory to
// "<id>.committed" (the commit point), flushes the transactions folder and removes it. Rolling back
// undoes what the journal records and nothing else: a file the operation put at a path gets its baseline
// back (restored through a temporary file and a rename, so a backup link is never written through), or
// is moved into ".tarvix/runtime/quarantine/<id>/" when the baseline had none (never deleted; each move
// entered in the quarantine's lists before it is made, project/runtime/quarantine); a baseline file the
// operation removed comes back while its path is free. A file the operation did not write there (a plate
// corrected, a note saved, a decision saved meanwhile) stays exactly as that hand left it and is named
// only where it stands in the way. Nothing below a mount point is backed up, moved or restored. A
// transaction of the form before change journals has none: it is rolled back whole, as that form
// allows (transaction_without_journal.cpp).
//
// The hard-link backup holds only because no project file is ever written in place: every writer
// replaces a file by renaming a new one onto it.
//
// Durability order: each record recovery depends on is on disk, with its folder, before the first
// project file it protects changes, so that after a power loss a rename that persisted never lacks the
// record that undoes it.
//   1. Opening: every backup link or copy (a copy's content flushed), then each backup folder, inner
//      ones first, then the change journal's first line, then the transaction folder; then
//      "transaction.json" (content, then the transaction folder); then the folders above the transaction
//      folder, up to the root. Only then does begin_operation_transaction return and the operation
//      change anything.
//   2. Each change: its record in the change journal, flushed, before the change. A new temporary file
//      or folder: its record written before it is made, flushed with the next change's.
//   3. Rolling back: the quarantine's lists (content, their folder, then the runtime folder) before the
//      first move into quarantine; every restored name's folder before the transaction folder goes.
//   4. Committing: the rename to "<id>.committed", then the transactions folder, then the removal.
// Publication records (project/export/publication_records) and a backup's marks follow the same rule.
//
// Thread-safety: everything runs on the calling thread, which must hold the exclusive operation lock
// from before opening until after the commit or the rollback.
// Failures: opening removes its own directory when it fails, leaving the project untouched; a project
// file that is no longer a regular file when it is backed up (a symbolic link swapped in) fails it. A
// rollback checks everything (protocol, safe relative paths, no symbolic link on a path it undoes, which
// backups it can read) before it changes anything; a backup it cannot read is set aside and its file
// named, not restored. A rollback that fails later leaves the transaction directory for the next
// recovery, and every step repeats safely: a file a killed rollback restored is the baseline's again
// (its backup linked back, or a copy with the backup's size and time), and is left as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/open_folder.hpp"
#include "platform/write_journal.hpp"

namespace tarvix::project {

struct TransactionManifest {
  std::uint32_t protocol_version = 1;
  std::string operation_id;
  std::vector<std::string> baseline_files;  // relative paths in component order
  friend bool operator==(const TransactionManifest&, const TransactionManifest&) = default;
};

// The pretty JSON of "transaction.json"; a path that is not UTF-8 fails with the serialization error
// "path contains invalid UTF-8 characters".
Result<std::string> transaction_manifest_text(const TransactionManifest& manifest);
// Reads the object (keys in any order, unknown keys skipped, each field exactly once) or the array of
// the three values.
platform::JsonResult<TransactionManifest> parse_transaction_manifest(std::string_view text);

// The project files below `root` as relative paths, in the order the walk met them. Symbolic links
// are never followed and never project files; neither are directories, entries named ".tarvix" at
// any depth with everything below them, or anything but a regular file.
Result<std::vector<std::string>> snapshot_project_files(const platform::OpenFolder& root);

// A baseline file a rollback could not put back, for its backup is missing or is an entry no restore
// reads (a link, one behind a link, not a regular file, unreadable). The entry went into quarantine, so
// that the next recovery ends too; the file stays as the interrupted operation left it.
struct UnrestoredFile {
  std::filesystem::path file;    // the project file
  std::filesystem::path backup;  // its backup in the transaction folder
  std::string reason;            // what the backup is: "is a symbolic link", "is missing", ...
  std::optional<std::filesystem::path> quarantined;  // where the backup's entry went
};

// What a rollback did besides restoring the baseline: the files it moved out of the project, as
// their paths in the quarantine folder, that folder, and the sum of the moved files' sizes; and the
// baseline files it could not restore.
struct RollbackReport {
  std::vector<std::filesystem::path> quarantined;
  std::filesystem::path quarantine_folder;
  std::uint64_t quarantined_bytes = 0;
  std::vector<std::string> notes;  // about the quarantine's lists: one set aside, say
  std::vector<UnrestoredFile> unrestored;
  // Files another hand changed where the operation's own change was to be undone: kept as they stand.
  std::vector<std::filesystem::path> kept;
  // The rollback could not tell the operation's files from changes made after it (a transaction without
  // a change journal): what it moved may be the user's own.
  bool undecided = false;
};

// The warning that names what one rollback moved into quarantine, with the folder and its size;
// none when nothing was moved.
std::optional<std::string> quarantine_warning(const RollbackReport& report);
// The notes of a rollback, then its quarantine warning.
std::vector<std::string> rollback_warnings(const RollbackReport& report);

// The guard of an open transaction. Not copyable. Destroying it uncommitted rolls the project back
// and discards any error of that rollback; callers that can report one roll back explicitly with
// roll_back_operation_transaction before the operation's terminal event.
class OperationTransaction {
 public:
  // Keeps `journal`, the transaction's change journal, from now on.
  OperationTransaction(platform::OpenFolder project_root, platform::Location transaction_dir,
                       TransactionManifest manifest, platform::WriteJournal journal);
  OperationTransaction(OperationTransaction&& other) noexcept;
  OperationTransaction& operator=(OperationTransaction&&) = delete;
  OperationTransaction(const OperationTransaction&) = delete;
  OperationTransaction& operator=(const OperationTransaction&) = delete;
  ~OperationTransaction();

  const platform::OpenFolder& project_root() const { return project_root_; }
  const platform::Location& transaction_dir() const { return transaction_dir_; }
  const TransactionManifest& manifest() const { return manifest_; }

 private:
  friend Result<void> commit_operation_transaction(OperationTransaction transaction);
  friend Result<void> commit_or_keep_operation_transaction(OperationTransaction& transaction);
  friend Result<void> roll_back_operation_transaction(OperationTransaction transaction, RollbackReport& moved);
  friend void drop_operation_transaction(OperationTransaction& transaction) noexcept;

  platform::OpenFolder project_root_;
  platform::Location transaction_dir_;
  TransactionManifest manifest_;
  std::optional<platform::WriteJournal> journal_;  // kept while the transaction is open
  bool settled_ = false;  // committed, rolled back, or moved from
};

platform::Location transaction_directory(const platform::OpenFolder& root, std::string_view operation_id);

// Opens a transaction named by the operation id (see the header comment).
Result<OperationTransaction> begin_operation_transaction(const platform::OpenFolder& root,
                                                         std::string_view operation_id);
// Publishes the transaction. A failed commit rename is CoreError::Io at the transaction directory,
// and the guard's release then rolls the project back.
Result<void> commit_operation_transaction(OperationTransaction transaction);
// Publishes the transaction like commit_operation_transaction, but a failed commit leaves the guard
// open, so that the caller can roll back explicitly and report that rollback's own error.
Result<void> commit_or_keep_operation_transaction(OperationTransaction& transaction);
// Renames a transaction directory to "<name>.committed" (replacing a leftover of that name), flushes
// the folder holding it, and removes it without following links. Only the rename can fail
// (CoreError::Io at the transaction directory); a leftover is removed by the next recovery.
Result<void> finalize_transaction_directory(const platform::Location& transaction_dir);

// Undoes what the transaction recorded (or, for a transaction without a change journal, brings the
// project back to the manifest's baseline) and finalizes the transaction directory.
Result<RollbackReport> roll_back_transaction(const platform::OpenFolder& root,
                                             const platform::Location& transaction_dir,
                                             const TransactionManifest& manifest);
// The same, filling `moved` as files go into quarantine, so that a rollback failing after it moved
// some can still name them.
Result<void> roll_back_transaction(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                   const TransactionManifest& manifest, RollbackReport& moved);
// The explicit rollback of an uncommitted guard; an already vanished directory is nothing to do.
Result<RollbackReport> roll_back_operation_transaction(OperationTransaction transaction);
Result<void> roll_back_operation_transaction(OperationTransaction transaction, RollbackReport& moved);
// The guard's release: rolls back an uncommitted transaction whose directory still exists and
// discards every error (the next recovery repeats the rollback).
void drop_operation_transaction(OperationTransaction& transaction) noexcept;

// A transaction directory without "transaction.json", moved whole into the quarantine folder.
struct UnopenedTransaction {
  std::filesystem::path directory;   // where it was in the transactions folder
  std::filesystem::path quarantined;  // where it is now
  std::uint64_t bytes = 0;            // the sum of the sizes of the regular files below it
};

// What a killed export left in the project's "exports" folder, moved whole into the quarantine folder
// "export-leftovers" the way recovery moves what it keeps: recorded in the quarantine's lists before the
// move, and named by every later recovery until acknowledged.
struct QuarantinedLeftover {
  std::filesystem::path origin;       // where it was
  std::filesystem::path quarantined;  // where it is now
  std::string place;                  // that place relative to the quarantine folder
  std::uint64_t bytes = 0;            // its size, or the sum of the sizes of the regular files below it
};
// What recovery could not use, moved whole into the quarantine folder so that every later command can go
// on: a transaction folder whose manifest cannot be read, leads out of the project or names an unsafe
// path, a link in a transaction folder's place, or the transactions folder itself when it is a link
// leading out. Nothing is read through a link. The project files its backup held stay as the interrupted
// operation left them.
struct SetAsideTransaction {
  std::filesystem::path directory;    // where it was
  std::filesystem::path quarantined;  // where it is now
  std::uint64_t bytes = 0;            // the sum of the sizes of the regular files below it
  std::string reason;                 // why; none when an earlier recovery moved it and never said
  std::vector<std::string> backed_up;  // the first project files its backup holds, relative to the root
  std::size_t backed_up_count = 0;     // how many it holds
};

struct RecoveryReport {
  std::uint64_t rolled_back = 0;
  // One per quarantine folder moved into: first what earlier recoveries moved and never named, then
  // one per transaction rolled back (or failing), in rollback order.
  std::vector<RollbackReport> rollbacks;
  std::vector<UnopenedTransaction> unopened;
  std::vector<SetAsideTransaction> set_aside;
  // What an export settling moved and never named.
  std::vector<QuarantinedLeftover> leftovers;
  std::vector<std::string> notes;  // about the quarantine's lists, said before the moves
};

// The warnings naming everything the recovery moved into quarantine: its notes, then one per rollback
// that moved files (after that rollback's notes and one per file it could not restore), then one per
// transaction directory without a manifest, then one per transaction set aside.
std::vector<std::string> recovery_warnings(const RecoveryReport& report);

// Rolls back every transaction directory with a readable manifest, newest manifest first so that the
// project ends at the oldest baseline, and removes leftovers named "*.committed". A directory without
// "transaction.json" is an opening that died before it changed any project file (the manifest is
// written last): it is moved whole into ".tarvix/runtime/quarantine/", so the transactions folder
// empties again. What no rollback may use is set aside there too (SetAsideTransaction), and a backup
// entry no restore reads (UnrestoredFile): recovery always ends, and no state of the runtime folder
// makes every command refuse. Only a failure that may pass (the disk, the memory) stops it. Before all that
// it removes the temporary files of runtime records whose writer died, and takes into its report the
// moves into quarantine that earlier recoveries made and never named. Stops at the first error; what
// was rolled back or moved stays so.
Result<RecoveryReport> recover_abandoned_transactions(const platform::OpenFolder& root);
// The same, filling `report` as it goes, so that a recovery that fails can still name what it moved.
Result<void> recover_abandoned_transactions(const platform::OpenFolder& root, RecoveryReport& report);

// Moves the file or folder at `origin` (relative to the project root) into quarantine, never onto
// anything there; notes about the quarantine's lists go to `notes`.
Result<QuarantinedLeftover> quarantine_export_leftover(const platform::OpenFolder& root,
                                                       const std::filesystem::path& origin,
                                                       std::vector<std::string>& notes);
// "moved {origin}, left behind by an interrupted export, into the quarantine folder {place} ({bytes}
// bytes)" and the note that the project needs nothing there.
std::string quarantined_leftover_warning(const QuarantinedLeftover& moved);

// The places in the quarantine folder of the moves a report names, as acknowledge_quarantine_moves
// takes them.
std::vector<std::string> quarantine_places(const platform::OpenFolder& root, const RecoveryReport& report);
std::vector<std::string> quarantine_places(const platform::OpenFolder& root, const RollbackReport& report);
// Once the caller has written the warnings naming what a report moved into quarantine (holding the
// same lock), forgets that those moves wait to be named. Until then every later recovery names them
// again, so a process killed, or a warning lost, between a move and its warning never leaves the move
// unnamed.
void acknowledge_recovery_report(const platform::OpenFolder& root, const RecoveryReport& report);

// The points of a transaction's life where crash tests stop a process, told to the door's test pause
// (platform/project_door) with the path they concern: "backup-file" after each file backed up (the
// file as named below the root), "commit-rename" just before the commit rename and "commit-renamed" after it (the transaction
// folder), "rollback-restored-file" after each file a rollback restored and "quarantine-moved" after
// each move into quarantine (the file's new place).
}  // namespace tarvix::project
