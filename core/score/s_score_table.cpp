#include "core/score/s_score_table.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/native/flush_while_writing.hpp"
#include "platform/csv.hpp"
#include "platform/files.hpp"
#include "platform/number_text.hpp"
#include "platform/open_folder.hpp"
#include "platform/sha256.hpp"
#include "platform/threads.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

constexpr std::array<std::string_view, 13> kScoreColumns = {
    "condition", "detail", "source_plate",     "row",   "column", "score",          "unscaled_score",
    "n_exp",     "n_cont", "observed_experimental_replicates", "u_exp", "u_cont", "missing_reason",
};
constexpr std::size_t kBasicColumnCount = 9;

// Cells are rewritten in place, row after row, so their buffers are allocated once for the table.
void set_number_cell(std::string& cell, const std::optional<double>& value) {
  cell.clear();
  if (value) append_positional_number(cell, *value);
}

void set_count_cell(std::string& cell, std::uint64_t value) {
  cell.clear();
  append_unsigned_decimal(cell, value);
}

void set_count_cell(std::string& cell, const std::optional<std::uint64_t>& value) {
  cell.clear();
  if (value) append_unsigned_decimal(cell, *value);
}

// The cells of one score in column order; `cells` holds the row's column count.
void fill_score_cells(std::vector<std::string>& cells, const PositionScore& score) {
  cells[0] = score.condition;
  if (score.detail) {
    cells[1] = *score.detail;
  } else {
    cells[1].clear();
  }
  cells[2] = score.source_plate;
  set_count_cell(cells[3], std::uint64_t{score.coordinate.row});
  set_count_cell(cells[4], std::uint64_t{score.coordinate.column});
  set_number_cell(cells[5], score.score);
  set_number_cell(cells[6], score.unscaled_score);
  set_count_cell(cells[7], score.n_exp);
  set_number_cell(cells[8], score.n_cont);
  if (cells.size() == kBasicColumnCount) return;
  set_count_cell(cells[9], score.observed_experimental_replicates);
  set_number_cell(cells[10], score.u_exp);
  set_number_cell(cells[11], score.u_cont);
  if (score.missing_reason) {
    cells[12] = score_missing_reason_text(*score.missing_reason);
  } else {
    cells[12].clear();
  }
}

constexpr std::size_t kScoreRowsPerBlock = 4096;

// Lays out rows [first, end) as CSV records; the cell buffers are reused from row to row.
std::string format_score_block(std::span<const PositionScore> scores, std::size_t columns) {
  std::vector<std::string> cells(columns);
  std::vector<std::string_view> fields(columns);
  std::string block;
  for (const PositionScore& score : scores) {
    fill_score_cells(cells, score);
    for (std::size_t c = 0; c < columns; ++c) fields[c] = cells[c];
    platform::append_csv_record(block, fields, ',');
  }
  return block;
}

// The temporary file, its write failures given as the table's serialization errors.
class TableFileWriter {
 public:
  explicit TableFileWriter(platform::AtomicFile& file) : file_(file) {}

  Result<void> write(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (const auto error = file_.write(std::span(data, bytes.size())))
      return std::unexpected(platform::naming_failed_write(
          CoreError::serialization(platform::CsvError::io(error.message()).message()), file_));
    return {};
  }

  Result<void> write_all(std::span<const std::string> texts) {
    for (const std::string& text : texts) TARVIX_TRY(write(text));
    return {};
  }

 private:
  platform::AtomicFile& file_;
};

std::string table_header(std::size_t columns) {
  std::string header;
  platform::append_csv_record(header, std::vector<std::string_view>(kScoreColumns.begin(), kScoreColumns.begin() + columns),
                              ',');
  return header;
}

std::size_t table_columns(const SScoreConfig& config) {
  return s_score_table_has_extended_columns(config) ? kScoreColumns.size() : kBasicColumnCount;
}

// Blocks of rows are laid out on the workers a wave at a time and written in row order; the next wave
// is laid out while the one before it is written, so only two waves are held in memory.
Result<void> write_score_rows(TableFileWriter& out, const ScoreRun& run) {
  const std::size_t columns = table_columns(run.config);
  TARVIX_TRY(out.write(table_header(columns)));
  const std::span<const PositionScore> scores(run.scores);
  const std::size_t blocks = (scores.size() + kScoreRowsPerBlock - 1) / kScoreRowsPerBlock;
  const platform::WorkerPool pool = platform::WorkerPool::shared_default();
  const std::size_t blocks_per_wave = 2 * platform::WorkerPool::calling_concurrency();
  const auto format_wave = [&](std::size_t first) {
    const std::size_t wave = first < blocks ? std::min(blocks_per_wave, blocks - first) : 0;
    return pool.map<std::string>(wave, [&](std::size_t b) {
      const std::size_t start = (first + b) * kScoreRowsPerBlock;
      return format_score_block(scores.subspan(start, std::min(kScoreRowsPerBlock, scores.size() - start)), columns);
    });
  };
  std::vector<std::string> texts = format_wave(0);
  for (std::size_t first = 0; first < blocks; first += blocks_per_wave) {
    std::vector<std::string> next;
    Result<void> written;
    pool.for_each_index(2, [&](std::size_t i) {
      if (i == 0) {
        written = out.write_all(texts);
      } else {
        next = format_wave(first + blocks_per_wave);
      }
    });
    TARVIX_TRY(std::move(written));
    texts = std::move(next);
  }
  return {};
}

Result<platform::AtomicFile> create_table_file(const platform::Location& path, bool replace) {
  return platform::AtomicFile::create(
      path, platform::AtomicWriteOptions{.existing = replace ? platform::ExistingTarget::replace
                                                             : platform::ExistingTarget::refuse});
}

}  // namespace

bool s_score_table_has_extended_columns(const SScoreConfig& config) {
  return effective_minimum_experimental_replicates(config) >= 2;
}

Result<void> write_s_score_csv(const platform::Location& path, const ScoreRun& run, bool replace) {
  platform::AtomicFile file = TARVIX_TRY(create_table_file(path, replace));
  {
    FlushWhileWriting flush(file);
    TableFileWriter out(file);
    // A failure leaves `file` uncommitted, and dropping it removes the temporary file.
    TARVIX_TRY(write_score_rows(out, run));
  }
  return file.commit();
}

// The file, and two threads that take the groups' rows in group order: one writes them into the file,
// the other hashes them, so that neither waits for the other.
class StreamedScoreTable::Writer {
 public:
  Writer(platform::AtomicFile file, std::string header, std::size_t groups)
      : file_(std::move(file)), flush_(file_), out_(file_), texts_(groups), ready_(groups, false),
        passes_(groups, 0) {
    failure_ = as_failure(out_.write(header));
    digest_.update(header);
    // A pass without a thread is made by `finish`: the same bytes, only later.
    writing_ = start_pass([this] { write_in_order(); });
    hashing_ = start_pass([this] { hash_in_order(); });
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_to_pass_.notify_all();
    if (writing_.joinable()) writing_.join();
    if (hashing_.joinable()) hashing_.join();
  }

  void take(std::size_t group, std::string text) {
    {
      const std::lock_guard lock(mutex_);
      texts_[group] = std::move(text);
      ready_[group] = true;
    }
    ready_to_pass_.notify_all();
  }

  Result<std::string> finish() {
    finish_pass(writing_, [this] { write_in_order(); });
    finish_pass(hashing_, [this] { hash_in_order(); });
    flush_.stop();
    if (failure_) return std::unexpected(std::move(*failure_));
    TARVIX_TRY(file_.commit());
    return platform::to_hex(digest_.finish());
  }

 private:
  static constexpr int kPasses = 2;  // the file's and the digest's

  static std::optional<CoreError> as_failure(Result<void> written) {
    if (written) return std::nullopt;
    return std::move(written).error();
  }

  template <typename Pass>
  static std::thread start_pass(Pass pass) {
    try {
      return platform::start_thread_without_signals(std::move(pass));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return {};
  }

  template <typename Pass>
  static void finish_pass(std::thread& thread, Pass pass) {
    if (thread.joinable()) {
      thread.join();
    } else {
      pass();
    }
  }

  // After a failed write the rest are only let go.
  void write_in_order() {
    pass_in_order([this](std::string_view text) {
      if (!failure_) failure_ = as_failure(out_.write(text));
    });
  }

  void hash_in_order() {
    pass_in_order([this](std::string_view text) { digest_.update(text); });
  }

  // Gives each group's rows to `use` once they are there, in group order; the rows are let go once both
  // passes had them.
  template <typename Use>
  void pass_in_order(Use use) {
    for (std::size_t group = 0; group < texts_.size(); ++group) {
      std::string_view text;
      {
        std::unique_lock lock(mutex_);
        ready_to_pass_.wait(lock, [&] { return stopping_ || ready_[group]; });
        if (!ready_[group]) return;
        text = texts_[group];
      }
      use(text);
      std::string passed;
      const std::lock_guard lock(mutex_);
      if (++passes_[group] == kPasses) passed = std::move(texts_[group]);
    }
  }

  platform::AtomicFile file_;
  FlushWhileWriting flush_;
  platform::Sha256Hasher digest_;     // the hashing pass's
  TableFileWriter out_;               // the writing pass's
  std::optional<CoreError> failure_;  // the first failed write; read by `finish` after the pass ended
  std::mutex mutex_;
  std::condition_variable ready_to_pass_;
  std::vector<std::string> texts_;  // per group, until both passes had it
  std::vector<bool> ready_;
  std::vector<int> passes_;  // per group, the passes that had it
  bool stopping_ = false;
  std::thread writing_;
  std::thread hashing_;
};

StreamedScoreTable::StreamedScoreTable(std::string path, const SScoreConfig& config, bool replace)
    : path_(std::move(path)), columns_(table_columns(config)), replace_(replace) {}

StreamedScoreTable::~StreamedScoreTable() = default;

void StreamedScoreTable::expect_groups(std::size_t count) {
  row_counts_.assign(count, 0);
  auto file = create_table_file(platform::Location::outside(path_), replace_);
  if (!file) {
    failure_ = std::move(file).error();
    return;
  }
  writer_ = std::make_unique<Writer>(std::move(*file), table_header(columns_), count);
}

void StreamedScoreTable::take_group(std::size_t group, std::span<const PositionScore> records) {
  row_counts_[group] = records.size();
  if (writer_) writer_->take(group, format_score_block(records, columns_));
}

Result<std::string> StreamedScoreTable::finish() {
  if (failure_) return std::unexpected(std::move(*failure_));
  if (!writer_) fault("a score table finished before its groups were expected");
  return writer_->finish();
}

std::uint64_t StreamedScoreTable::row_count() const {
  std::uint64_t rows = 0;
  for (const std::uint64_t count : row_counts_) rows += count;
  return rows;
}

void write_score_missing_reason_fields(TableFieldSink& sink, const std::optional<ScoreMissingReason>& reason,
                                       std::uint64_t observed_experimental_replicates) {
  sink.unsigned_integer("observed_experimental_replicates", observed_experimental_replicates);
  if (reason) {
    sink.text("missing_reason", score_missing_reason_name(*reason));
  } else {
    sink.null("missing_reason");
  }
}

void write_table_fields(TableFieldSink& sink, const PositionScore& score) {
  sink.text("condition", score.condition);
  if (score.detail) {
    sink.text("detail", *score.detail);
  } else {
    sink.null("detail");
  }
  sink.text("source_plate", score.source_plate);
  sink.unsigned_integer("row", score.coordinate.row);
  sink.unsigned_integer("column", score.coordinate.column);
  sink.optional_float("score", score.score);
  sink.optional_float("unscaled_score", score.unscaled_score);
  sink.optional_float("u_exp", score.u_exp);
  sink.optional_float("u_cont", score.u_cont);
  sink.unsigned_integer("n_exp", score.n_exp);
  sink.optional_float("n_cont", score.n_cont);
  if (score.observed_experimental_replicates)
    write_score_missing_reason_fields(sink, score.missing_reason, *score.observed_experimental_replicates);
}

}  // namespace tarvix::core
