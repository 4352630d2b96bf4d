/*
 * Implements the cancellation test, the step names and the progress reporting of long analyses.
 * Units pass from a ProgressBatch to its AnalysisProgress, which updates the count and calls the
 * sink while holding its lock, so events leave in count order. A reporter is started, advanced any
 * number of times and finished once; using it after that, or after its sink threw, is a fault.
 * Without a sink these calls return early.
 */
#include "core/domain/event.hpp"

#include <array>
#include <exception>
#include <utility>

namespace tarvix::core {

namespace {

// The table below takes its size from kAnalysisStepCount, so a missing last row would compile and
// leave empty texts. A new step needs the enumerator, the count and a row at the same position.
struct StepText {
  std::string_view name;
  std::string_view label;
};

// Indexed by the step's code.
constexpr std::array<StepText, kAnalysisStepCount> kStepTexts{{
    {"parse_plate_files", "Reading plate files"},
    {"validate_imported_data", "Checking imported plates"},
    {"prepare_normalisation", "Preparing normalisation"},
    {"normalise_plates", "Normalising plates"},
    {"validate_normalised_data", "Checking normalised plates"},
    {"z_quality_control", "Checking Z-score groups"},
    {"mann_whitney_quality_control", "Checking replicate distributions"},
    {"variance_quality_control", "Calculating condition variances"},
    {"apply_exclusions", "Applying plate exclusions"},
    {"match_replicates", "Matching replicate observations"},
    {"bootstrap_reproducibility", "Bootstrapping reproducibility"},
    {"scientific_reproducibility", "Comparing replicates"},
    {"score_controls", "Calculating control statistics"},
    {"score_groups", "Calculating S-scores"},
    {"build_position_profiles", "Building position profiles"},
    {"build_gene_profiles", "Combining gene profiles"},
    {"count_comparison_pairs", "Checking comparison pairs"},
    {"select_comparison_pairs", "Selecting comparison pairs"},
    {"evaluate_roc", "Evaluating ROC thresholds"},
    {"discover_files", "Discovering input files"},
    {"validate_input_files", "Checking input files"},
    {"read_map_rows", "Reading map rows"},
    {"validate_map_entries", "Checking map entries"},
    {"hash_file", "Hashing file contents"},
    {"read_cache", "Reading saved data"},
    {"decode_cache", "Decoding saved data"},
    {"write_table", "Writing result rows"},
    {"write_cache", "Saving data"},
    {"validate_dataset", "Checking dataset plates"},
}};

const StepText& step_text(AnalysisStep step) {
  const auto code = analysis_step_code(step);
  if (code >= kStepTexts.size()) fault("unknown analysis step");
  return kStepTexts[code];
}

}  // namespace

Result<void> check_cancelled(const CancelFlag& flag) {
  if (flag.is_raised()) return std::unexpected(CoreError::cancelled());
  return {};
}

std::string_view analysis_step_name(AnalysisStep step) { return step_text(step).name; }
std::string_view analysis_step_label(AnalysisStep step) { return step_text(step).label; }

// Delegates to the other constructor to set the members, then sends Started unless there is no
// sink.
AnalysisProgress::AnalysisProgress(const AnalysisContext& context, AnalysisStep step, Progress initial)
    : AnalysisProgress(started_elsewhere, context, step, std::move(initial)) {
  if (sink_ == nullptr) return;
  std::lock_guard lock(mutex_);
  deliver_locked(AnalysisEvent{AnalysisEvent::Started{step_, progress_}});
}

AnalysisProgress::AnalysisProgress(StartedElsewhere, const AnalysisContext& context, AnalysisStep step,
                                   Progress initial)
    : sink_(context.sink), step_(step), progress_(std::move(initial)) {}

// The caller must hold mutex_. The exception still reaches the caller after the reporter is marked
// as poisoned.
void AnalysisProgress::deliver_locked(AnalysisEvent event) {
  try {
    sink_->on_analysis_event(std::move(event));
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

void AnalysisProgress::check_usable_locked() const {
  if (poisoned_) fault("analysis progress poisoned");
  if (finished_) fault("analysis progress used after it finished");
}

// The reporter cannot be moved; returning the temporary directly builds it in the caller's
// storage.
AnalysisProgress start_analysis_progress(const AnalysisContext& context, AnalysisStep step, std::uint64_t total) {
  return AnalysisProgress(context, step, Progress::count(0, total));
}

void advance_analysis_progress(AnalysisProgress& progress, std::uint64_t units) {
  if (units == 0 || progress.sink_ == nullptr) return;
  std::lock_guard lock(progress.mutex_);
  progress.check_usable_locked();
  // An indeterminate step has no count to change, yet Advanced is still sent.
  if (auto* count = std::get_if<Progress::Count>(&progress.progress_.value)) {
    // Tested by subtraction because the sum itself could wrap. With a total of 10 and 8 completed,
    // adding 3 passes this test and faults at the next one.
    if (units > UINT64_MAX - count->completed) fault("analysis progress count overflow");
    count->completed += units;
    if (count->total && count->completed > *count->total) fault("analysis progress exceeds total");
  }
  progress.deliver_locked(AnalysisEvent{AnalysisEvent::Advanced{progress.step_, progress.progress_}});
}

void finish_analysis_progress(AnalysisProgress& progress) {
  if (progress.sink_ == nullptr) return;
  std::lock_guard lock(progress.mutex_);
  progress.check_usable_locked();
  // Set before delivery, so the reporter stays finished even if the sink throws. The count is sent
  // as it stands and need not have reached the total.
  progress.finished_ = true;
  progress.deliver_locked(AnalysisEvent{AnalysisEvent::Finished{progress.step_, progress.progress_}});
}

ProgressBatch::ProgressBatch(AnalysisProgress& reporter, std::uint64_t batch_size)
    : reporter_(reporter), batch_size_(batch_size), exceptions_at_start_(std::uncaught_exceptions()) {}

ProgressBatch::~ProgressBatch() {
  // Comparing with the count at construction, not with zero, lets a batch created during some
  // other unwinding still send its units when its own scope ends normally.
  if (std::uncaught_exceptions() > exceptions_at_start_) return;
  end_progress_batch(*this);
}

void add_to_progress_batch(ProgressBatch& batch, std::uint64_t units) {
  if (!batch.reporter_.has_sink()) return;
  if (units > UINT64_MAX - batch.pending_) fault("analysis batch count overflow");
  batch.pending_ += units;
  // All gathered units go at once: with a batch size of 256 and 250 pending, adding 10 advances by
  // 260.
  if (batch.pending_ < batch.batch_size_) return;
  end_progress_batch(batch);
}

void tick_progress_batch(ProgressBatch& batch) { add_to_progress_batch(batch, 1); }

void end_progress_batch(ProgressBatch& batch) {
  // Pending is cleared before the reporter is called, so units are not sent twice if that call
  // throws.
  const auto pending = std::exchange(batch.pending_, 0);
  advance_analysis_progress(batch.reporter_, pending);
}

}  // namespace tarvix::core
