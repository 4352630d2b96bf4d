#include "project/export/export_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "platform/codec_failure.hpp"
#include "platform/open_folder.hpp"
#include "platform/project_door.hpp"
#include "platform/threads.hpp"
#include "platform/workers.hpp"
#include "project/export/publication_outcome.hpp"
#include "project/export/publication_records.hpp"
#include "project/read_model/export_policy.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// Passes the CSV writer's blocks to the temporary file and keeps the system error of a failed write,
// which the CSV writer only knows as text.
class AtomicFileSink final : public platform::CsvByteSink {
 public:
  explicit AtomicFileSink(platform::AtomicFile& file) : file_(file) {}

  std::expected<void, std::string> write(std::string_view bytes) override {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (const auto error = file_.write(std::span(data, bytes.size()))) {
      last_error_ = error;
      return std::unexpected(error.message());
    }
    return {};
  }
  std::error_code last_error() const { return last_error_; }

 private:
  platform::AtomicFile& file_;
  std::error_code last_error_;
};

// An error at the write's target names the output as the user gave it.
CoreError shown_at(CoreError error, const platform::Location& target, const fs::path& shown) {
  if (error.kind() == ErrorKind::Io && error.path() == target.shown_string() && error.source())
    return CoreError::io(shown.native(), *error.source());
  return error;
}

// A folder in the output's place is refused whether or not replacing was asked for: no rename of a
// file takes a folder's place, and what the folder holds is not the export's to remove.
Result<void> refuse_a_folder_at(const platform::Location& target, const fs::path& shown) {
  const auto status = platform::status_through_door(target, false);
  if (status && S_ISDIR(status->st_mode))
    return std::unexpected(CoreError::io(shown.native(), platform::IoFailure::output_is_folder));
  return {};
}

}  // namespace

Result<HeldExportTarget> hold_export_target(const platform::OpenFolder& root, const ExportDestination& target) {
  platform::HeldExportFolder held = TARVIX_TRY(hold_export_folder(root, target.place.parent_path()));
  platform::Location place = held / target.place.filename();
  return HeldExportTarget{std::move(held), std::move(place)};
}

Result<void> check_export_target_before_commit(const platform::OpenFolder& root, const ExportDestination& target,
                                               bool force) {
  const HeldExportTarget held = TARVIX_TRY(hold_export_target(root, target));
  if (!force && platform::entry_exists(held.place).value_or(false))
    return std::unexpected(CoreError::io(target.path.native(), platform::IoFailure::output_exists));
  return {};
}

Result<void> ExportRecordWriter::write(const std::vector<std::string_view>& fields) {
  if (auto written = writer_.write_record(fields); !written)
    return std::unexpected(platform::csv_error_to_serialization_error(written.error()));
  return {};
}

Result<void> ExportRecordWriter::write_lines(std::size_t count, std::size_t line_bytes, const LineLayout& layout) {
  constexpr std::size_t kRunBytes = std::size_t{1} << 18;
  const std::size_t lines_per_run = std::max<std::size_t>(1, kRunBytes / std::max<std::size_t>(1, line_bytes));
  const platform::WorkerPool pool = platform::WorkerPool::shared_default();
  // Runs laid out together before the first of them is written: enough to keep every worker busy.
  const std::size_t round_lines = 4 * std::max<std::size_t>(1, pool.concurrency()) * lines_per_run;
  const std::size_t rounds = (count + round_lines - 1) / round_lines;
  // Two rounds' runs: while the calling thread writes one round, the next is laid out from a thread of
  // its own. Every write stays on the calling thread, where a failed one is met as it always was.
  std::vector<std::string> ready;
  std::vector<std::string> next;
  const auto lay_out_round = [&](std::size_t round, std::vector<std::string>& runs) {
    const std::size_t first = round * round_lines;
    const std::size_t lines = std::min(count - first, round_lines);
    runs.resize((lines + lines_per_run - 1) / lines_per_run);
    pool.for_each_index_in_order(runs.size(), [&](std::size_t run) {
      const std::size_t begin = first + run * lines_per_run;
      runs[run].clear();
      layout(begin, std::min(begin + lines_per_run, first + lines), runs[run]);
    });
  };
  const auto write_round = [&](const std::vector<std::string>& runs) -> Result<void> {
    // The records written before go first; a run is large enough to go to the file whole.
    if (auto flushed = writer_.flush(); !flushed)
      return std::unexpected(platform::csv_error_to_serialization_error(flushed.error()));
    for (const std::string& run : runs) {
      if (auto written = sink_.write(run); !written)
        return std::unexpected(platform::csv_error_to_serialization_error(platform::CsvError::io(std::move(written).error())));
    }
    return {};
  };
  if (rounds == 0) return {};
  lay_out_round(0, ready);
  for (std::size_t round = 0; round < rounds; ++round) {
    std::optional<Result<void>> written;
    if (round + 1 < rounds) {
      platform::run_beside([&] { lay_out_round(round + 1, next); }, [&] { written.emplace(write_round(ready)); });
    } else {
      written.emplace(write_round(ready));
    }
    TARVIX_TRY(*written);
    ready.swap(next);
  }
  return {};
}

Result<void> run_export_steps(const std::vector<ExportStep>& steps) {
  // On the calling thread, one after the other: every file's creation, flush and rename stays on the
  // thread that publishes, where a trace of the command finds them in order. Each file's lines are
  // still laid out on the worker pool.
  for (const ExportStep& step : steps) TARVIX_TRY(step());
  return {};
}

ExportFileOptions export_file_options(char delimiter, bool force, platform::ExistingTarget refusal,
                                      ExportFlushFailure flush_failure, const platform::OpenFolder* recorded_in) {
  return ExportFileOptions{delimiter, force ? platform::ExistingTarget::replace : refusal, flush_failure, recorded_in};
}

namespace {

// The atomic write of one export file shared by every kind: `content` fills the temporary file, which
// is then renamed onto the target. A staged target's rename publishes nothing: what stands at the
// destination is then the publication's to say.
Publishing<void> publish_export_content(const platform::Location& target, const fs::path& shown,
                                        const ExportFileOptions& options,
                                        const std::function<Result<void>(platform::AtomicFile&)>& content,
                                        const std::function<Result<void>()>& before_commit) {
  const auto failed = [](CoreError error, AtDestination at = AtDestination::unsaid) {
    return std::unexpected(PublicationFailure{std::move(error), at});
  };
  if (auto refused = refuse_a_folder_at(target, shown); !refused) return failed(std::move(refused).error());
  if (options.existing != platform::ExistingTarget::replace) {
    // What cannot be looked at (a link leading out of the folder held, say) counts as there.
    if (platform::entry_exists(target, true).value_or(true)) {
      const auto refusal = options.existing == platform::ExistingTarget::refuse_use_force
                               ? platform::IoFailure::output_exists_use_force
                               : platform::IoFailure::output_exists;
      return failed(CoreError::io(shown.native(), refusal));
    }
  }
  // Declared before the file, so that the record outlives the temporary file it names: a run that ends
  // without a kill removes its temporary file and then the record.
  std::optional<PublicationRecord> record;
  platform::BeforeCreatingTemporaryFile record_first;
  if (options.recorded_in != nullptr) {
    record_first = [&](const std::string& temporary_name) -> Result<void> {
      record.reset();
      record.emplace(TARVIX_TRY(PublicationRecord::write_single(*options.recorded_in, target.parent_path(),
                                                                fs::absolute(target.shown()), temporary_name)));
      return {};
    };
  }
  auto created = platform::AtomicFile::create(target, {.existing = options.existing}, record_first);
  if (!created) return failed(shown_at(std::move(created).error(), target, shown));
  platform::AtomicFile file = *std::move(created);
  // Any return before the commit drops `file`, which removes the temporary file.
  if (auto written = content(file); !written)
    return failed(platform::naming_failed_write(std::move(written).error(), file, shown));
  if (before_commit) {
    if (auto allowed = before_commit(); !allowed) return failed(std::move(allowed).error());
  }
  if (auto committed = file.commit(); !committed) {
    CoreError error = shown_at(std::move(committed).error(), target, shown);
    if (options.staged) return failed(std::move(error));
    return failed(std::move(error), file.published() ? AtDestination::new_export_unflushed : AtDestination::as_it_was);
  }
  return {};
}

Result<void> write_export_content(const platform::Location& target, const fs::path& shown,
                                  const ExportFileOptions& options,
                                  const std::function<Result<void>(platform::AtomicFile&)>& content,
                                  const std::function<Result<void>()>& before_commit = {}) {
  auto published = publish_export_content(target, shown, options, content, before_commit);
  if (!published) return std::unexpected(said_with_publication(published.error(), shown));
  return {};
}

}  // namespace

Result<void> write_export_file(const platform::Location& target, const fs::path& shown,
                               const ExportFileOptions& options,
                               const std::function<Result<void>(ExportRecordWriter&)>& records,
                               const std::function<Result<void>()>& before_commit) {
  const auto content = [&](platform::AtomicFile& file) -> Result<void> {
    AtomicFileSink sink(file);
    platform::CsvWriter writer(sink, options.delimiter);
    ExportRecordWriter record_writer(writer, sink);
    if (auto written = records(record_writer); !written) {
      // In a bundle, a full buffer the disk refused names its file among the six.
      if (options.staged && sink.last_error()) return std::unexpected(CoreError::io(shown.native(), sink.last_error()));
      return written;
    }
    if (!writer.flush()) {
      if (options.flush_failure == ExportFlushFailure::io_at_output)
        return std::unexpected(CoreError::io(shown.native(), sink.last_error()));
      return std::unexpected(platform::io_error_to_serialization_error(sink.last_error()));
    }
    return {};
  };
  return write_export_content(target, shown, options, content, before_commit);
}

Result<void> write_export_bytes(const platform::Location& target, const fs::path& shown,
                                const ExportFileOptions& options,
                                const std::function<Result<void>(platform::ByteSink&)>& bytes) {
  return write_export_content(
      target, shown, options, [&](platform::AtomicFile& file) { return bytes(file); });
}

}  // namespace tarvix::project
