#include "project/read_model/threshold_offer.hpp"

#include <cstddef>
#include <system_error>

#include "platform/file_read.hpp"
#include "platform/json_writer.hpp"
#include "platform/project_door.hpp"
#include "platform/utf8.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/record_files.hpp"

namespace tarvix::project {

Result<bool> holds_blank_decision(const platform::Location& decision) {
  // Longer than any blank worth the name: a decision, read no further.
  constexpr std::size_t kBlankBound = 64;
  auto bytes = platform::read_regular_file_bounded(decision, kBlankBound);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return true;
    if (bytes.error() == std::errc::file_too_large) return false;
    return std::unexpected(CoreError::io(decision.shown_string(), bytes.error()));
  }
  return trim_white_space(*bytes) == "{}";
}

std::optional<RecordedThresholdOffer> recorded_threshold_offer(const platform::OpenFolder& root) {
  const platform::Location recorded = registered_artifact_path(root, ArtifactKind::ThresholdDecisionFile);
  if (!platform::entry_exists(recorded, true).value_or(false)) return std::nullopt;
  const auto decision = read_threshold_decision_file(recorded);
  if (!decision) return std::nullopt;
  RecordedThresholdOffer offer;
  offer.approve_all = decision->mode == core::ThresholdDecisionMode::approve_all;
  for (const core::ThresholdCriterion& criterion : decision->criteria)
    threshold_value_of(offer.values, criterion.metric) = criterion.value;
  // A decision that selects nothing and approves nothing offers nothing a review could write.
  if (!offer.approve_all && threshold_criteria_from_values(offer.values).empty()) return std::nullopt;
  return offer;
}

std::string threshold_values_text(const ThresholdValues& values) {
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  writer.begin_object();
  for (const core::ThresholdCriterion& criterion : threshold_criteria_from_values(values)) {
    writer.key(threshold_values_key(criterion.metric));
    writer.number(criterion.value);
  }
  writer.end_object();
  return writer.take_document() + "\n";
}

}  // namespace tarvix::project
