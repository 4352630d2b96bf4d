/*
 * Reads back what an earlier threshold choice left on disk and turns a set of values into the text
 * of a new decision input. The blank check reports a failed read as an error, while the recorded
 * offer folds each failure into an empty optional. Offer and text both reach the values through
 * the metric-keyed helpers, so they agree on which value belongs to which metric.
 */
#include "project/read_model/threshold_offer.hpp"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "platform/descriptor_io.hpp"
#include "platform/file_read.hpp"
#include "platform/json_writer.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/project_door.hpp"
#include "platform/utf8.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/record_files.hpp"

namespace tarvix::project {

Result<bool> holds_blank_decision(const platform::Location& decision) {
  return TARVIX_TRY(read_decision_file_blank(decision)).blank;
}

Result<DecisionFileRead> read_decision_file_blank(const platform::Location& decision) {
  // Longer than any blank worth the name: a decision, read no further.
  constexpr std::size_t kBlankBound = 64;
  const auto opened = platform::open_regular_file_for_reading(decision, true);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return DecisionFileRead{};
    return std::unexpected(CoreError::io(decision.shown_string(), opened.error()));
  }
  const platform::OwnedDescriptor file(opened->descriptor);
  // Taken from the open descriptor, not the path, so identity and bytes belong to the same file
  // even if the path is replaced meanwhile.
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(CoreError::io(decision.shown_string(), last_os_error()));
  // One byte beyond the bound: 65 bytes read prove the file too long, while one of exactly 64 is
  // still judged by its content.
  std::array<std::uint8_t, kBlankBound + 1> buffer{};
  platform::DescriptorSource source(file.get());
  std::string bytes;
  if (const auto error = platform::append_chunks(source, buffer, bytes, kBlankBound + 1))
    return std::unexpected(CoreError::io(decision.shown_string(), error));
  // Only the ends are trimmed: "{}" plus a newline is blank, but an empty file or "{ }" is not.
  return DecisionFileRead{bytes.size() <= kBlankBound && trim_white_space(bytes) == "{}", platform::identity_of(status)};
}

std::optional<RecordedThresholdOffer> recorded_threshold_offer(const platform::OpenFolder& root) {
  const platform::Location recorded = registered_artifact_path(root, ArtifactKind::ThresholdDecisionFile);
  // A failed existence check counts as no record.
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
