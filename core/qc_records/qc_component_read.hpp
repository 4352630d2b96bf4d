// Reading back the four components of a stored QC run. A component is a map of `state` ("computed" or
// "disabled") and `value`; when `state` comes first (as the writer puts it) the value is read straight
// from the stream, otherwise the value is first held in memory and decoded once `state` has named the
// variant, by the lenient in-memory rules (cbor_value_record.hpp). A disabled value is a map holding
// only `reason`. The readers test forms, never values: counts, percentages and p values are taken as
// they stand, and lists keep the payload's order.
// Thread-safety: stateless functions over the caller's decoder or values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/qc/components.hpp"
#include "platform/cbor.hpp"

namespace tarvix::core {

enum class ComponentVariant : std::uint8_t { computed, disabled };

// ---- Whole component maps (the head of the map already pulled) ----

// The `z_normality` component map, the decoder standing just inside it; `entries` is none for an
// indefinite map. The caller holds the map's nesting level.
platform::CborRead<ComponentResult<ZNormalitySummary>> deserialize_component_state_cbor(
    platform::CborDecoder& decoder, std::optional<std::uint64_t> entries);

platform::CborRead<ComponentResult<ZNormalitySummary>> read_z_normality_component(platform::CborDecoder& decoder,
                                                                                  const platform::CborHead& pulled);
platform::CborRead<ComponentResult<PlateQcResult>> read_plate_mann_whitney_component(platform::CborDecoder& decoder,
                                                                                     const platform::CborHead& pulled);
platform::CborRead<ComponentResult<std::vector<ConditionMwVarianceSummary>>> read_condition_mw_variance_component(
    platform::CborDecoder& decoder, const platform::CborHead& pulled);
platform::CborRead<ComponentResult<std::vector<DirectVarianceSummary>>> read_direct_variance_component(
    platform::CborDecoder& decoder, const platform::CborHead& pulled);

// ---- Component values, once the variant is known ----
// `_cbor` readers take the decoder at the first byte of the value item; `_buffered` ones take the value.

platform::CborRead<ComponentResult<ZNormalitySummary>> deserialize_z_normality_cbor(ComponentVariant variant,
                                                                                    platform::CborDecoder& decoder);
platform::CborRead<ComponentResult<ZNormalitySummary>> deserialize_z_normality_buffered(ComponentVariant variant,
                                                                                        platform::CborValue value);
platform::CborRead<ComponentResult<PlateQcResult>> deserialize_plate_qc_result_cbor(ComponentVariant variant,
                                                                                    platform::CborDecoder& decoder);
platform::CborRead<ComponentResult<PlateQcResult>> deserialize_plate_qc_result_buffered(ComponentVariant variant,
                                                                                        platform::CborValue value);
// One instance for ConditionMwVarianceSummary rows and one for DirectVarianceSummary rows.
template <typename Row>
platform::CborRead<ComponentResult<std::vector<Row>>> deserialize_variance_rows_cbor(ComponentVariant variant,
                                                                                     platform::CborDecoder& decoder);
template <typename Row>
platform::CborRead<ComponentResult<std::vector<Row>>> deserialize_variance_rows_buffered(ComponentVariant variant,
                                                                                         platform::CborValue value);

// ---- Records inside the values ----

// The `plates` list, the decoder standing just inside the array; `length` is none for an indefinite one.
platform::CborRead<std::vector<PlateZSummary>> deserialize_plate_z_summaries_cbor(platform::CborDecoder& decoder,
                                                                                  std::optional<std::uint64_t> length);
platform::CborRead<std::vector<PlatePairComparison>> deserialize_plate_pair_cbor(platform::CborDecoder& decoder);

platform::CborRead<std::vector<PlateZSummary>> deserialize_plate_z_summaries_buffered(platform::CborValue value);
platform::CborRead<ZAssessmentSummary> read_z_assessment_summary_content(platform::CborValue value);
// A reason met again replaces the earlier count.
platform::CborRead<std::map<ZNotAssessedReason, std::uint64_t>> read_not_assessed_reason_counts_content(
    platform::CborValue value);
platform::CborRead<std::vector<PlatePairComparison>> read_plate_pair_comparisons_content(platform::CborValue value);
platform::CborRead<std::vector<ReplicateQcSummary>> read_replicate_summaries_content(platform::CborValue value);
platform::CborRead<MannWhitneyResult> read_mann_whitney_result_content(platform::CborValue value);

}  // namespace tarvix::core
