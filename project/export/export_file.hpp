// The atomic write of one delimited export file: a folder in the target's place is refused whatever
// was asked ("output is a folder …", naming a file as the way out), an existing file unless replacing
// was asked for; the target's folder is created with its missing ancestors, the records go through an
// 8 KiB CSV writer into a temporary file (".tmp" and six random letters or digits) beside the target,
// which is flushed to disk and renamed onto the target, replacing it only when asked and otherwise
// refusing a target that appeared meanwhile ("output exists").
// Thread-safety: one call is one write on the calling thread.
// On failure before the rename the temporary file is removed by this run, the target keeps what it
// held and folders the write made are removed again when still empty; a failure of the commit says
// so. A failure after it leaves the new file standing at the target, which the error says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/csv.hpp"
#include "platform/export_folder_hold.hpp"
#include "platform/files.hpp"
#include "platform/open_folder.hpp"
#include "platform/project_door.hpp"
#include "project/read_model/export_policy.hpp"

namespace tarvix::project {

// How a failed flush of the writer's buffer is reported.
enum class ExportFlushFailure : std::uint8_t {
  serialization,   // CoreError::Serialization with the I/O error's text
  io_at_output,    // CoreError::Io at the output path
};

struct ExportFileOptions {
  char delimiter = ',';
  // refuse ("output exists"), refuse_use_force ("output exists; use --force") or replace.
  platform::ExistingTarget existing = platform::ExistingTarget::refuse;
  ExportFlushFailure flush_failure = ExportFlushFailure::serialization;
  // The project exported from: the temporary file is recorded in its runtime folder before it is
  // made, so that every later command finds it after a kill (publication_records).
  const platform::OpenFolder* recorded_in = nullptr;
  // The target lies in a multi-file export's staging folder: its rename publishes nothing, and what a
  // failure leaves at the destination is the publication's to say. A write the disk refuses is
  // CoreError::Io at the file, so that the message names it among the others.
  bool staged = false;
};

// Hands records to the file's CSV writer; a failed write is CoreError::Serialization with the writer's
// text.
class ExportRecordWriter {
 public:
  // Lays out lines [begin, end) of a file's body at the end of `out`, each line byte for byte as the
  // CSV writer would write its fields. Called concurrently for different ranges; must only read what
  // it shares.
  using LineLayout = std::function<void(std::size_t begin, std::size_t end, std::string& out)>;

  // `sink` is the one `writer` writes into.
  ExportRecordWriter(platform::CsvWriter& writer, platform::CsvByteSink& sink) : writer_(writer), sink_(sink) {}
  Result<void> write(const std::vector<std::string_view>& fields);
  // Writes `count` lines in order, laid out in runs of about `run_bytes` bytes (`line_bytes` a guess
  // at one line's size) on the worker pool, a round of a few runs per thread ahead of the file: the next
  // round is laid out on the shared pool from a thread of its own while the calling thread writes the
  // one before. The bytes are the same for any number of threads, and the memory held is two rounds of
  // runs.
  Result<void> write_lines(std::size_t count, std::size_t line_bytes, const LineLayout& layout);

 private:
  platform::CsvWriter& writer_;
  platform::CsvByteSink& sink_;
};

// A destination held for writing: its folder held and judged (hold_export_folder) and the file as the
// name directly in that folder.
struct HeldExportTarget {
  platform::HeldExportFolder held;
  platform::Location place;
};
// Holds the folder of `target`, a destination as enter_export_destination gave it for the project at
// `root`; the hold's error.
Result<HeldExportTarget> hold_export_target(const platform::OpenFolder& root, const ExportDestination& target);
// For an export a mutating command publishes after its commit (the Z audit, the score's JSON), before
// that commit: its folder held and judged as the publication will hold it, then let go, and unless
// `force` a file already there refused (CoreError::Io "output exists" at the destination's path).
Result<void> check_export_target_before_commit(const platform::OpenFolder& root, const ExportDestination& target,
                                               bool force);

// Writes the file at `target` (a place in a folder the caller holds, or a path in tests): `records`
// writes every record, `before_commit` (when given) runs once the records are flushed into the
// temporary file and before it is synced and renamed, and may still refuse the write. Errors at the
// target itself name `shown` (the output path as the user gave it); errors at its folder name the
// folder.
Result<void> write_export_file(const platform::Location& target, const std::filesystem::path& shown,
                               const ExportFileOptions& options,
                               const std::function<Result<void>(ExportRecordWriter&)>& records,
                               const std::function<Result<void>()>& before_commit = {});

// The same for an export whose bytes are not delimited records (a JSON document, say): `bytes` writes
// the whole content into the temporary file.
Result<void> write_export_bytes(const platform::Location& target, const std::filesystem::path& shown,
                                const ExportFileOptions& options,
                                const std::function<Result<void>(platform::ByteSink&)>& bytes);

// One independent part of a multi-file export (reading a source, writing a file).
using ExportStep = std::function<Result<void>()>;
// Runs the steps in order on the calling thread; the first failure ends the run.
Result<void> run_export_steps(const std::vector<ExportStep>& steps);

// Default options replacing an existing target when `force` is set.
ExportFileOptions export_file_options(char delimiter, bool force, platform::ExistingTarget refusal,
                                      ExportFlushFailure flush_failure,
                                      const platform::OpenFolder* recorded_in = nullptr);

}  // namespace tarvix::project
