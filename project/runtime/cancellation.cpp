/*
 * Decides at chosen points whether a running operation must stop, and gives stages emitters that
 * decide this before they report progress. The check looks at the commit window first, then at the
 * in-memory flag, and reads the request file only while the flag is down. A cancellation is
 * announced by one event and travels on as an error, so the emitters return it without emitting
 * their own event.
 */
#include "project/runtime/cancellation.hpp"

#include "platform/file_read.hpp"
#include "platform/json_record.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/runtime_records.hpp"

namespace tarvix::project {

namespace {

bool requested_by_file(const OperationContext& context) {
  const auto bytes = platform::read_regular_file_bounded(
      context.root() / runtime_folder() / kCancelRequestName, kSmallRecordLimit);
  if (!bytes) return false;
  const auto request = parse_cancellation_request(*bytes);
  // The id must match, so a request meant for another operation has no effect on this one.
  return request && request->operation_id == context.operation_id();
}

}  // namespace

platform::JsonResult<CancellationRequest> parse_cancellation_request(std::string_view text) {
  using R = CancellationRequest;
  // The field table is built on the first call and reused by later ones; the language makes that
  // first construction thread-safe.
  static const auto fields = platform::RecordFields<R>(platform::struct_expecting("CancellationRequest"))
                                 .field("protocol_version", &R::protocol_version, platform::read_u32)
                                 .field("operation_id", &R::operation_id, platform::read_string)
                                 .field("requested_unix_millis", &R::requested_unix_millis, platform::read_u128);
  R request;
  TARVIX_TRY(platform::read_json_document(
      text, [&](platform::ValueSource& source) { return fields.read_into(source, request); }));
  return request;
}

Result<void> check_operation_cancellation(OperationContext& context) {
  // Comes before both sources, so a commit being published is not interrupted. Nothing is consumed
  // here, so a flag or request that is still present takes effect at the first check after the
  // window closes.
  if (context.commit_in_progress()) return {};
  if (!context.cancel_flag().is_raised() && !requested_by_file(context)) return {};
  const auto last = context.last_event();
  EmittedEvent event;
  event.phase = "cancelling";
  // Keeps how far the work had come visible in the cancelling event; the stage is not carried
  // over.
  if (last) {
    event.progress = last->progress;
    event.analysis = last->analysis;
  }
  event.message = "cancellation observed at a safe boundary";
  // A state other than running is exempt from the throttle in emit_operation_event, so this event
  // is not dropped for following another one closely.
  event.state = OperationState::cancelling;
  event.severity = EventSeverity::warning;
  (void)emit_operation_event(context, std::move(event));
  return std::unexpected(CoreError::cancelled());
}

Result<void> emit_progress_event_unless_cancelled(OperationContext& context, ProjectStage stage, std::string phase,
                                                  std::string message, core::Progress progress) {
  TARVIX_TRY(check_operation_cancellation(context));
  EmittedEvent event;
  event.stage = stage;
  event.phase = std::move(phase);
  event.message = std::move(message);
  event.progress = progress;
  return emit_operation_event(context, std::move(event));
}

Result<void> emit_step_event_unless_cancelled(OperationContext& context, ProjectStage stage, std::string_view phase,
                                              std::string_view message, core::Progress progress) {
  return emit_progress_event_unless_cancelled(context, stage, std::string(phase), std::string(message), progress);
}

}  // namespace tarvix::project
