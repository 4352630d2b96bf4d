// Progress reporting and cancellation of long analyses. An analysis receives an AnalysisContext (a
// shared cancellation flag and an optional listener), tests the flag between units of work, and reports
// each step it runs through one AnalysisProgress reporter: Started, Advanced as its count moves, and
// Finished when the step succeeds. Without a listener nothing is counted and no event is built.
// Thread-safety: CancelFlag is raised and tested from any thread without a lock. An AnalysisProgress
// may be advanced from any thread; its lock delivers the events of one reporter one at a time, in
// non-decreasing count order. A ProgressBatch belongs to the one thread (loop) that owns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "core/domain/diagnostic.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// One boolean shared by every copy; starts lowered and is never lowered again.
class CancelFlag {
 public:
  CancelFlag() : raised_(std::make_shared<std::atomic<bool>>(false)) {}

  void raise() const { raised_->store(true, std::memory_order_release); }
  bool is_raised() const { return raised_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> raised_;
};

// The Cancelled error when the flag is raised, nothing otherwise.
Result<void> check_cancelled(const CancelFlag& flag);

enum class AnalysisStep : std::uint8_t {
  parse_plate_files,
  validate_imported_data,
  prepare_normalisation,
  normalise_plates,
  validate_normalised_data,
  z_quality_control,
  mann_whitney_quality_control,
  variance_quality_control,
  apply_exclusions,
  match_replicates,
  bootstrap_reproducibility,
  scientific_reproducibility,
  score_controls,
  score_groups,
  build_position_profiles,
  build_gene_profiles,
  count_comparison_pairs,
  select_comparison_pairs,
  evaluate_roc,
  discover_files,
  validate_input_files,
  read_map_rows,
  validate_map_entries,
  hash_file,
  read_cache,
  decode_cache,
  write_table,
  write_cache,
  validate_dataset,
};

inline constexpr std::uint8_t kAnalysisStepCount = 29;

constexpr std::uint8_t analysis_step_code(AnalysisStep step) { return static_cast<std::uint8_t>(step); }
// The serialized name ("parse_plate_files").
std::string_view analysis_step_name(AnalysisStep step);
// The text a progress display shows ("Reading plate files").
std::string_view analysis_step_label(AnalysisStep step);

// The counts that travel with a step.
struct Progress {
  struct Indeterminate {
    friend bool operator==(const Indeterminate&, const Indeterminate&) = default;
  };
  struct Count {
    std::uint64_t completed = 0;
    std::optional<std::uint64_t> total;  // absent when the step does not announce its size
    friend bool operator==(const Count&, const Count&) = default;
  };

  std::variant<Indeterminate, Count> value;

  static Progress indeterminate() { return Progress{Indeterminate{}}; }
  static Progress count(std::uint64_t completed, std::optional<std::uint64_t> total) {
    return Progress{Count{completed, total}};
  }
  friend bool operator==(const Progress&, const Progress&) = default;
};

struct AnalysisEvent {
  struct Started {
    AnalysisStep step;
    Progress progress;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Advanced {
    AnalysisStep step;
    Progress progress;
    friend bool operator==(const Advanced&, const Advanced&) = default;
  };
  struct Diagnostic {
    core::Diagnostic diagnostic;
    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
  };
  struct Finished {
    AnalysisStep step;
    Progress progress;
    friend bool operator==(const Finished&, const Finished&) = default;
  };

  std::variant<Started, Advanced, Diagnostic, Finished> value;
  friend bool operator==(const AnalysisEvent&, const AnalysisEvent&) = default;
};

// The listener of an analysis. It may be called from worker threads, under a reporter's lock, so it
// must return quickly. It must not throw: a throwing sink poisons the reporter it was called from.
class AnalysisEventSink {
 public:
  virtual ~AnalysisEventSink() = default;
  virtual void on_analysis_event(AnalysisEvent event) = 0;
};

// What a long analysis receives. The sink is not owned and outlives every analysis reporting to it.
struct AnalysisContext {
  CancelFlag cancel;
  AnalysisEventSink* sink = nullptr;
};

// The reporter of one step. Not copyable or movable: worker threads share it by reference.
class AnalysisProgress {
 public:
  // Tag for call sites that have sent Started themselves: the reporter must not send it again.
  struct StartedElsewhere {};
  static constexpr StartedElsewhere started_elsewhere{};

  // Starts the step: sends Started with the step and the initial progress when the context has a sink.
  AnalysisProgress(const AnalysisContext& context, AnalysisStep step, Progress initial);
  // A reporter for a step whose Started the caller has already sent.
  AnalysisProgress(StartedElsewhere, const AnalysisContext& context, AnalysisStep step, Progress initial);

  AnalysisProgress(const AnalysisProgress&) = delete;
  AnalysisProgress& operator=(const AnalysisProgress&) = delete;

  bool has_sink() const { return sink_ != nullptr; }
  AnalysisStep step() const { return step_; }

 private:
  friend void advance_analysis_progress(AnalysisProgress& progress, std::uint64_t units);
  friend void finish_analysis_progress(AnalysisProgress& progress);

  // Calls the sink under the lock; a sink that throws leaves the reporter poisoned.
  void deliver_locked(AnalysisEvent event);
  void check_usable_locked() const;

  AnalysisEventSink* const sink_;
  const AnalysisStep step_;
  std::mutex mutex_;
  Progress progress_;
  bool poisoned_ = false;
  bool finished_ = false;
};

// Creates the reporter of a step with a known total and completed 0, sending Started when the
// context has a sink.
AnalysisProgress start_analysis_progress(const AnalysisContext& context, AnalysisStep step, std::uint64_t total);

// Adds `units` to a counted step and sends Advanced. Nothing happens for 0 units or without a sink.
void advance_analysis_progress(AnalysisProgress& progress, std::uint64_t units);
// Sends Finished with the progress so far and ends the reporter. Nothing happens without a sink.
void finish_analysis_progress(AnalysisProgress& progress);

inline constexpr std::uint64_t kItemBatchSize = 256;
inline constexpr std::uint64_t kByteBatchSize = 8 * 1024 * 1024;

// Gathers units in front of a reporter and advances it once per batch. Leaving the owning scope ends
// the batch (the pending units are advanced), also when the loop failed or was cancelled.
class ProgressBatch {
 public:
  ProgressBatch(AnalysisProgress& reporter, std::uint64_t batch_size);
  ~ProgressBatch();

  ProgressBatch(const ProgressBatch&) = delete;
  ProgressBatch& operator=(const ProgressBatch&) = delete;

  AnalysisProgress& reporter() const { return reporter_; }
  std::uint64_t pending() const { return pending_; }

 private:
  friend void add_to_progress_batch(ProgressBatch& batch, std::uint64_t units);
  friend void end_progress_batch(ProgressBatch& batch);

  AnalysisProgress& reporter_;
  const std::uint64_t batch_size_;
  std::uint64_t pending_ = 0;
  // Unwinding from a poisoning sink must not reach the reporter again.
  const int exceptions_at_start_;
};

// Adds units; once a batch size has gathered, advances the reporter by all that has gathered.
void add_to_progress_batch(ProgressBatch& batch, std::uint64_t units);
void tick_progress_batch(ProgressBatch& batch);
// Advances the reporter by the pending units (nothing is sent when none are pending).
void end_progress_batch(ProgressBatch& batch);

}  // namespace tarvix::core
