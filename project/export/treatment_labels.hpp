// Treatment labels of the Quorvane files: the one text by which a legacy file names a treatment (the
// condition, or the condition, a blank and the detail), the two ways of refusing labels that would
// merge different treatments, and the column order of the legacy S-score file, where source plates
// are ordered as numbers only when every one of them is a plain unsigned integer.
// Thread-safety: the functions are stateless; a TreatmentLabelRegistry belongs to one file's writer.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/gene_profile.hpp"
#include "platform/core_error.hpp"

namespace tarvix::project {

// Nothing trimmed or escaped: a present but empty detail still adds the blank.
std::string treatment_label(std::string_view condition, const std::optional<std::string>& detail);

// One label per profile column, in column order, once the set passes core::validate_profile_set
// (whose error is returned unchanged). Equal labels fail with Metadata "Quorvane treatment labels
// collide", also for two columns of one treatment.
Result<std::vector<std::string>> legacy_treatment_labels(const core::ProfileSet& set);

// The labels met in one file and the treatment each stands for. The plates and positions of one
// treatment share their label; a label standing for two treatments is refused.
class TreatmentLabelRegistry {
 public:
  // Metadata "Quorvane treatment label collision: {label}" when the label already stands for another
  // treatment; the registry is then unchanged.
  Result<void> register_label(const std::string& label, std::string_view condition,
                              const std::optional<std::string>& detail);

 private:
  struct Treatment {
    std::string condition;
    std::optional<std::string> detail;
  };
  std::map<std::string, Treatment> treatments_;
};

// The value of an optional "+" followed by ASCII digits (leading zeros allowed) up to
// 18446744073709551615; none for any other text.
std::optional<std::uint64_t> is_plain_unsigned_integer(std::string_view text);

// One column of the legacy S-score file.
struct LegacyScoreColumn {
  std::string source_plate;
  std::string label;

  // Bytewise on both texts: the order of the column set before it is sorted for the file.
  friend auto operator<=>(const LegacyScoreColumn&, const LegacyScoreColumn&) = default;
};

// True for an empty list.
bool source_plates_are_plain_integers(std::span<const LegacyScoreColumn> columns);

// Source plates in the order of the legacy files: with `numeric`, as numbers and equal numbers by
// their texts ("+7" before "07" before "7"); otherwise bytewise ("10" before "9"). With `numeric` both
// must be plain unsigned integers.
std::strong_ordering compare_legacy_source_plates(bool numeric, std::string_view a, std::string_view b);

// Whether `a` sorts strictly before `b`: by source plate (with `numeric`, as numbers and equal numbers
// by their texts, "+7" before "07" before "7"; otherwise bytewise, "10" before "9"), then by label
// bytewise. With `numeric` every source plate must be a plain unsigned integer.
bool compare_legacy_score_columns(bool numeric, const LegacyScoreColumn& a, const LegacyScoreColumn& b);

}  // namespace tarvix::project
