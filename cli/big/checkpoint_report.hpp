// The checkpoint comparison report as JSON: compact, members in declaration order, enumerations by
// their file names ("quality-control", "missing_row"), floats in the generic JSON number form with an
// absent or infinite value written as null, and typed cells and key values as small objects
// ({"kind":"signed","value":-3}; a number cell's value is {"category":"finite","value":1.5}).
// Each field writer writes its key and value into the object the caller has open.
// Failures: only the JSON writer's, a path that is not valid UTF-8 ("path contains invalid UTF-8
// characters"), or whatever the caller's spill returns; the writer is not used again after one.
// Thread-safety: stateless functions over a caller-owned writer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core_error.hpp"
#include "platform/json_writer.hpp"
#include "project/checkpoint/checkpoint_comparison.hpp"

namespace tarvix::cli::big {

// Called after each element of a list, so that a long document can leave the writer in pieces.
using JsonSpill = std::function<Result<void>(platform::JsonWriter&)>;

// "tables": one object per table summary.
Result<void> write_json_field_fixture_tables(platform::JsonWriter& writer,
                                             std::span<const project::CheckpointTableSummary> tables,
                                             const JsonSpill& spill = {});
// "differences": one object per kept difference.
Result<void> write_json_field_fixture_differences(platform::JsonWriter& writer,
                                                  std::span<const project::CheckpointDifference> differences,
                                                  const JsonSpill& spill = {});
// `key` with a value object, or null when absent.
void write_checkpoint_value_json(platform::JsonWriter& writer, std::string_view key,
                                 const std::optional<project::CheckpointValue>& value);
// "stage" with the stage's name.
void write_json_field_checkpoint_stage(platform::JsonWriter& writer, project::CheckpointStage stage);
// "value" with a signed integer.
void write_json_field_checkpoint_value(platform::JsonWriter& writer, std::int64_t value);

// The whole report as one object: schema_version, fixture_id, expected_fixture, actual_run,
// equivalent, tables, differences, differences_truncated.
Result<void> write_checkpoint_report_json(platform::JsonWriter& writer,
                                          const project::CheckpointComparisonReport& report,
                                          const JsonSpill& spill = {});

}  // namespace tarvix::cli::big
