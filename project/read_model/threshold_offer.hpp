// What the thresholds step offers the user after an earlier approval: whether the decision input file
// "qc/thresholds.json" still holds only the blank a review writes, and the decision the project
// recorded in "qc/threshold-decision.json", as the values a review prefills the file with or as the
// approval of every plate, which no decision input file can express.
// Thread-safety: stateless; reads files only.
#pragma once

#include <optional>
#include <string>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/read_model/threshold_values.hpp"

namespace tarvix::project {

// Whether the decision file holds nothing but the blank "{}" (blanks around it aside); a missing file
// counts as blank. Anything else is the user's work, however it reads. CoreError::Io when the file
// cannot be read.
Result<bool> holds_blank_decision(const platform::Location& decision);
// The same, read through one descriptor, with the identity of the file read (none when missing), so
// that a writer can tell that very file from one written in its place since.
struct DecisionFileRead {
  bool blank = true;
  std::optional<platform::FolderIdentity> identity;
};
Result<DecisionFileRead> read_decision_file_blank(const platform::Location& decision);

// The recorded decision as an offer: its selected values, or the approval of every plate. None when no
// decision is recorded or the record cannot be read: the review then offers the blank.
struct RecordedThresholdOffer {
  bool approve_all = false;
  ThresholdValues values;
};
std::optional<RecordedThresholdOffer> recorded_threshold_offer(const platform::OpenFolder& root);

// The decision input text a review writes for `values`: a pretty JSON object of the selected keys,
// each number written so that reading it back gives the same value.
std::string threshold_values_text(const ThresholdValues& values);

}  // namespace tarvix::project
