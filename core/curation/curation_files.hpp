// The file forms of threshold decisions and exclusion plans: read from TOML or JSON (chosen by the
// file name's extension) and written as pretty JSON with keys in field order and no final newline.
// Records are read in the map form (keys in any order) or as an array of their values; the decision
// refuses keys it does not know, a plan and its entries skip them. The readers check form only; what
// a valid decision or plan is belongs to curation_rules.
// Thread-safety: stateless functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/curation/curation_records.hpp"
#include "core/settings/settings_file.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

// Enumerations: the plain name, or the one-entry tagged form; names compared exactly.
platform::JsonResult<QcMetric> identify_qc_metric_variant(std::string_view name);
platform::JsonResult<ThresholdOperator> identify_threshold_operator_variant(std::string_view name);
platform::JsonResult<ThresholdDecisionMode> identify_decision_mode_variant(std::string_view name);
platform::JsonResult<QcMetric> read_qc_metric(platform::ValueSource& source);
platform::JsonResult<ThresholdOperator> read_threshold_operator(platform::ValueSource& source);
platform::JsonResult<ThresholdDecisionMode> read_decision_mode(platform::ValueSource& source);

// Records and their lists from any value source (streamed JSON, a parsed TOML value, ...).
platform::JsonResult<ThresholdCriterion> read_threshold_criterion(platform::ValueSource& source);
platform::JsonResult<ThresholdDecision> read_threshold_decision(platform::ValueSource& source);
platform::JsonResult<ExclusionReason> read_exclusion_reason(platform::ValueSource& source);
platform::JsonResult<IncompletePlateQc> read_incomplete_plate_qc(platform::ValueSource& source);
platform::JsonResult<PlateExclusion> read_plate_exclusion(platform::ValueSource& source);
platform::JsonResult<ConditionExclusion> read_condition_exclusion(platform::ValueSource& source);
platform::JsonResult<ExclusionPlan> read_exclusion_plan(platform::ValueSource& source);

// ---- Threshold decision files -------------------------------------------------------------------

// A whole text in the given form. Failures are Serialization: the TOML report, or the JSON reader's
// message with " at line L column C".
Result<ThresholdDecision> read_threshold_decision_text(SettingsFormat format, std::string text);
Result<ThresholdDecision> read_threshold_decision_json(std::string_view text);
// The file in the form its extension selects; an unreadable or non-UTF-8 file is Io with the path.
Result<ThresholdDecision> load_threshold_decision_file(const platform::Location& path);
// The pretty JSON bytes. A non-finite criterion value (which would be written as null and refused
// when read back) fails with InternalInvariant.
Result<std::string> write_threshold_decision_json(const ThresholdDecision& decision);

// ---- Exclusion plan files -----------------------------------------------------------------------

// Failures are Serialization, as for decisions.
Result<ExclusionPlan> read_exclusion_plan_text(SettingsFormat format, std::string text);
Result<ExclusionPlan> read_exclusion_plan_json(std::string_view text);
Result<ExclusionPlan> read_exclusion_plan_toml(std::string text);
// The file in the form its extension selects; an unreadable or non-UTF-8 file is Io with the path.
Result<ExclusionPlan> read_exclusion_plan_file(const platform::Location& path);
// The pretty JSON bytes; "incomplete_z_qc" only when the list is not empty. A non-finite reason value
// or threshold fails with InternalInvariant.
Result<std::string> write_exclusion_plan_json(const ExclusionPlan& plan);

}  // namespace tarvix::core
