// The project's record of each publication of an export (a multi-file export's folder, or one file):
// a file in the runtime folder named "publication-" and the name of its staging folder (or, for one
// file, of its temporary file), written and flushed before anything it names is made. It holds the
// destination and the names the publication uses beside it, so that what a killed run left is found
// again by every later command wherever the destination lies. After its first line, "tarvix
// publication 2", one line each:
//   "destination {path}": relative to the project root when the destination lies in the project's
//   exports folder (so that a moved project finds its own, and a copy only its own), else absolute,
//   its folders' links resolved;
//   "backup {name}": the backup folder a replacing publication moves the earlier export into;
//   "file {name}": each file the export writes;
//   "unpublished": the run failed before its publishing rename and could not put the earlier export
//   back, which stays in the backup until it goes back to a missing destination (by `big repair` in
//   the project's exports folder, by the user's own `mv`, which later commands print, outside);
//   "restored": `big repair` is putting, or has put, the earlier export back into the project's
//   exports folder and has not yet said so.
// Paths and names hold any bytes a name may: a control character (a line feed included) and "%" are
// written "%" and two hexadecimal digits, and a line that could not have been written so is passed over.
// A version 1 record holds the destination's absolute path, raw, as its first line, and its names raw;
// such a record is read as it was. It recorded no backup: it wrote the token of its record's "mark …"
// line into the backup folder's ".tarvix-mark" instead, and that token is kept to find the backup by
// (export_leftovers); its other lines (a device and inode) are passed over. No record, whatever it
// holds, licenses a removal (a project may come from someone else).
// The run removes its record once nothing it names is left; a later command only once nothing it
// points to is left (export_leftovers).
// Thread-safety: stateless; an export writes and removes its own record under its share of the
// operation lock, later commands change records only under the exclusive lock.
// Failures: writing a record fails with the atomic write's CoreError; a record that cannot be read is
// passed over and stays.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/export/export_destination.hpp"

namespace tarvix::project {

struct PublicationPlan;

// Whether `destination` (absolute) lies in the project's own exports folder, judged by what the folders
// on its way are (an "exports" that is a link leading out is outside, one leading to another folder
// inside the project is that folder), not by its spelling.
bool lies_in_project_exports(const platform::OpenFolder& root, const std::filesystem::path& destination);
// The same, giving the destination's path relative to the project root when it lies there.
std::optional<std::filesystem::path> project_exports_path(const platform::OpenFolder& root,
                                                          const std::filesystem::path& destination);

// A publication as its record tells it.
struct RecordedPublication {
  platform::Location record;
  std::filesystem::path destination;  // absolute: below the project root as it now lies, when recorded so
  // The destination relative to the project root, when the record names it so.
  std::optional<std::filesystem::path> in_project;
  std::string staging;                // its staging folder's or temporary file's name beside the destination
  std::optional<std::string> backup;  // its backup folder's name, when recorded
  std::vector<std::string> files;
  std::optional<std::string> earlier_mark;  // a version 1 record's token, its backup not recorded
  bool single_file = false;
  bool unpublished = false;
  bool restored = false;
  // The places it names beside the destination, a missing backup name left out.
  std::vector<std::string> own_names() const;
};

// The records in the runtime folder that can be read.
std::vector<RecordedPublication> recorded_publications(const platform::OpenFolder& root);
// Writes `publication` back as its record (with its `restored` as it now stands), flushed.
Result<void> rewrite_publication_record(const RecordedPublication& publication);

// What the project's last publication of a multi-file export to one destination left there, kept in
// the runtime folder as "published-" and sixteen hexadecimal digits drawn from the destination as a
// record names it (relative to the project root in its exports folder, so that a moved or copied
// project finds its own): "tarvix published 1", the "destination" line, then one line per file, "file
// {size} {seconds} {nanoseconds} {name}", its size and time of last change as published. It tells the
// project's own earlier export from a user's files of other names, never licenses a removal by itself.

// The files the record of the last publication to `destination` (absolute) names; none without one.
std::vector<PublishedFile> recorded_published_files(const platform::OpenFolder& root,
                                                    const std::filesystem::path& destination);
// Once a publication to `destination` (absolute) put `names` into `published` (the destination
// reached through its held parent): records each file as it stands there, in place of the record of an
// earlier publication there. A record that cannot be written is passed over: a later forced export
// then takes the files for unrelated ones, as without any record.
void record_published_files(const platform::OpenFolder& root, const platform::Location& published,
                            const std::filesystem::path& destination, const std::vector<std::string>& names);

// The record of one running publication. Its end removes the record once nothing it names is left in
// `parent`: a run that ended cleanly leaves no record.
class PublicationRecord {
 public:
  // Before anything of the publication `plan` into `destination` (absolute) is made in `parent`.
  static Result<PublicationRecord> write(const platform::OpenFolder& root, const platform::Location& parent,
                                         const std::filesystem::path& destination, const PublicationPlan& plan);
  // Before the temporary file `temporary_name` of a single-file export to `destination` is made.
  static Result<PublicationRecord> write_single(const platform::OpenFolder& root, const platform::Location& parent,
                                                const std::filesystem::path& destination,
                                                const std::string& temporary_name);
  // The run failed before its publishing rename and keeps its backup, the earlier export in it: said
  // in the record, flushed, so that the earlier export goes back to a missing destination
  // although the staging folder is gone. A record that cannot be rewritten still names the backup.
  void note_unpublished() const;
  PublicationRecord(PublicationRecord&& other) noexcept;
  PublicationRecord& operator=(PublicationRecord&&) = delete;
  PublicationRecord(const PublicationRecord&) = delete;
  PublicationRecord& operator=(const PublicationRecord&) = delete;
  ~PublicationRecord();

 private:
  static Result<PublicationRecord> write_text(const platform::Location& record, const std::string& text,
                                              const platform::Location& parent, std::vector<std::string> names);
  PublicationRecord(platform::Location record, std::string text, platform::Location parent,
                    std::vector<std::string> names)
      : record_(std::move(record)), text_(std::move(text)), parent_(std::move(parent)), names_(std::move(names)) {}

  std::optional<platform::Location> record_;  // none once moved from
  std::string text_;                          // as written
  platform::Location parent_;
  std::vector<std::string> names_;
};

}  // namespace tarvix::project
