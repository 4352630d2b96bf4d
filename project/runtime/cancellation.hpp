// Cancellation of a running operation: its own CancelFlag, or a request "cancel.json" that another
// program writes into the runtime folder naming the operation's id. Neither stops anything by
// itself: project work checks at safe boundaries and stops with CoreError::Cancelled. While a stage
// commit is being published (its commit event emitted, its revision not yet recorded) no check
// reports a cancellation.
// Thread-safety: the check may run from any thread; it takes the context's state lock only to read
// the commit window and the last event, never across the file read or the emission.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "project/runtime/operation_context.hpp"

namespace tarvix::project {

// The content of "cancel.json"; only the id is judged.
struct CancellationRequest {
  std::uint32_t protocol_version = 0;
  std::string operation_id;
  unsigned __int128 requested_unix_millis = 0;
};

// One object (members in any order, others skipped, each of the three exactly once) or an array of
// exactly the three values, with nothing but whitespace around it.
platform::JsonResult<CancellationRequest> parse_cancellation_request(std::string_view text);

// Nothing, or CoreError::Cancelled after emitting one "cancelling" event (whose own failure is
// ignored) when the flag is raised or a readable request names this operation byte for byte. The
// request is read with a bound; a missing, oversized or unparsable one is no request. Never raises
// the flag and never touches the request file.
Result<void> check_operation_cancellation(OperationContext& context);

// Check first; when not cancelled, emit a running info event with the stage, phase, message and
// progress (no analysis step, not recorded as a message).
Result<void> emit_progress_event_unless_cancelled(OperationContext& context, ProjectStage stage, std::string phase,
                                                  std::string message, core::Progress progress);
Result<void> emit_step_event_unless_cancelled(OperationContext& context, ProjectStage stage, std::string_view phase,
                                              std::string_view message, core::Progress progress);

}  // namespace tarvix::project
