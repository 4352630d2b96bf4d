// The JSON form of a step's progress, as operation events carry it: an object tagged by "kind",
// {"kind":"indeterminate"} or {"kind":"items","completed":N,"total":M} with "total" null when the
// step announced no size; the same members in byte order where a record sorts every object's keys.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>

#include "core/domain/event.hpp"
#include "platform/json_record.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::core {

enum class ProgressKeyOrder : std::uint8_t { kind_first, sorted };

// Keys in the order above ("kind" first), or sorted ("completed", "kind", "total"); the writer's
// layout decides compact or pretty.
void write_progress(platform::JsonWriter& writer, const Progress& progress,
                    ProgressKeyOrder order = ProgressKeyOrder::kind_first);

// An object holding "kind" exactly once, anywhere among its keys. "indeterminate" gives Indeterminate
// whatever else the object holds; "items", "count" and "fraction" give a Count, which needs
// "completed" and takes "total" absent or null as no total, both at most once; other keys are
// ignored. Anything but an object is refused. A failure found after the object was read carries the
// position just past it.
platform::JsonResult<Progress> read_progress(platform::ValueSource& source);

}  // namespace tarvix::core
