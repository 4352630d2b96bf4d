// The five thresholds a reviewer selects on the original branch's QC metrics, the thresholds stage's
// request built from them, and the decision input file that can supply them instead of the command
// line: TOML when its extension is "toml" in any letter case, JSON otherwise.
// Thread-safety: plain values and stateless functions; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/curation/curation_records.hpp"
#include "core/settings/settings_file.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// Absent means not selected. The order is the order of the metrics (QcMetric ranks).
struct ThresholdValues {
  std::optional<double> percent_normal_min{};
  std::optional<double> percent_outliers_max{};
  std::optional<double> mean_p_min{};
  std::optional<double> mean_p_variance_max{};
  std::optional<double> direct_variance_max{};

  friend bool operator==(const ThresholdValues&, const ThresholdValues&) = default;
};

// The thresholds stage's request: command-line values, or a decision input file that replaces them
// entirely, or the approval of a plan that excludes nothing.
struct ThresholdApproval {
  ThresholdValues values{};
  std::optional<std::filesystem::path> apply{};
  bool approve_all = false;

  friend bool operator==(const ThresholdApproval&, const ThresholdApproval&) = default;
};

// The key of the metric's value in the request and the decision input file ("mean_p_min").
std::string_view threshold_values_key(core::QcMetric metric);
// The value selected for `metric`, if any.
std::optional<double> threshold_value_of(const ThresholdValues& values, core::QcMetric metric);
// The field that holds the value selected for `metric`.
std::optional<double>& threshold_value_of(ThresholdValues& values, core::QcMetric metric);

// One criterion per present value, in metric order, each with the one operator its metric allows.
std::vector<core::ThresholdCriterion> threshold_criteria_from_values(const ThresholdValues& values);

// A decision input text: a table (TOML) or object (JSON) with at most the five keys, or in JSON an
// array of exactly five values in key order. A left-out key or a JSON null is absent; integers are
// taken as reals. Any other key fails ("unknown field `{}`, expected one of `percent_normal_min`, ..."),
// as do a repeated key, a value that is not a number, a NaN or an infinity (naming the field: no
// decision could be written with it), and anything but whitespace after the JSON value. Failures are
// Serialization with the reader's text, for JSON "{} at line {} column {}".
Result<ThresholdValues> read_threshold_values_text(core::SettingsFormat format, std::string text);

// The file read once, whole (CoreError::Io with the path when it cannot be read as UTF-8 text), in the
// form its extension selects, with the SHA-256 of the very bytes decoded and the stamp of the
// descriptor they were read through.
struct ThresholdValuesFile {
  ThresholdValues values;
  std::string file_hash;
  platform::OpenedFileStamp opened;
};
Result<ThresholdValuesFile> read_threshold_values_file(const platform::Location& path);

}  // namespace tarvix::project
