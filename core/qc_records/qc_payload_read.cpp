/*
 * Rebuilds a QC result from its stored CBOR map, reading each entry as it comes from the decoder.
 * decode_qc_result_payload checks the outer item and passes its length to
 * deserialize_qc_components_cbor, which sends the four components to the readers of
 * qc_component_read.hpp and reads the switches and configurations with the local functions. Each
 * map has a table of field names, and a name's position there is the number its lambda acts on.
 * The outer map must be complete, while the switches and configurations may lack entries and then
 * keep their defaults.
 */
#include "core/qc_records/qc_payload_read.hpp"

#include <array>
#include <string_view>

#include "core/qc_records/qc_component_read.hpp"
#include "core/qc_records/qc_field_read.hpp"
#include "platform/cbor_record.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

using platform::CborDecoder;
using platform::CborHead;
using platform::CborRead;
using namespace platform::cbor_record;

namespace {

// The order fixes the case numbers in deserialize_qc_components_cbor, so a name moved here must
// have its case moved too. The entries of a stored map are matched by name.
constexpr std::array<std::string_view, 8> kPayloadFields = {
    "z_normality", "plate_mann_whitney", "condition_mw_variance", "direct_variance",
    "components",  "z_configuration",    "plate_configuration",   "source_hash"};
// All eight positions are listed, so leaving out any entry of the payload is an error.
constexpr std::array<std::size_t, 8> kPayloadRequired = {0, 1, 2, 3, 4, 5, 6, 7};

// Must stay in the order of the switches array in read_component_switches, which is indexed by
// these positions.
constexpr std::array<std::string_view, 4> kComponentSwitchFields = {"z_normality", "plate_mann_whitney",
                                                                    "condition_mw_variance", "direct_variance"};
// The five on/off fixes come first, at 0 to 4, because read_z_configuration uses those positions
// as indexes into its fixes array. Positions 5 to 8 have cases of their own.
constexpr std::array<std::string_view, 9> kZConfigurationFields = {"check_all_replicates",
                                                                   "use_available_replicates",
                                                                   "respect_batch_grouping",
                                                                   "report_unassessed_z",
                                                                   "require_informative_z",
                                                                   "minimum_z_coverage_percent",
                                                                   "profile",
                                                                   "threshold",
                                                                   "grouping"};
constexpr std::array<std::string_view, 5> kPlateConfigurationFields = {
    "retain_untestable_replicates", "profile", "exact_limit", "continuity_correction", "minimum_sample"};

// Picks the overload that takes a pulled head, since an overloaded name cannot be passed to a
// template that deduces the reader's type.
constexpr auto analysis_profile = [](CborDecoder& decoder, const CborHead& head) {
  return read_analysis_profile_cbor(decoder, head);
};

// The width of 8 limits the number to 255 before the cast, which would otherwise turn 256 into 0.
CborRead<std::uint8_t> read_u8(CborDecoder& decoder, const CborHead& pulled) {
  return static_cast<std::uint8_t>(TARVIX_TRY(read_narrow_count(decoder, pulled, 8)));
}

// The position in the settings texts becomes the enumerator, so those texts must be listed in
// enumerator order from 0.
CborRead<ZQcGrouping> read_grouping(CborDecoder& decoder, const CborHead& pulled) {
  return static_cast<ZQcGrouping>(TARVIX_TRY(read_variant(decoder, pulled, settings_enum_texts<ZQcGrouping>())));
}

// Every switch absent from the map stays on.
CborRead<QcComponentConfig> read_component_switches(CborDecoder& decoder, const CborHead& pulled) {
  QcComponentConfig config;
  FieldSet fields(kComponentSwitchFields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    bool* switches[] = {&config.z_normality, &config.plate_mann_whitney, &config.condition_mw_variance,
                        &config.direct_variance};
    // The position doubles as the index, so field 2 sets condition_mw_variance. No required-field
    // check follows the loop, which is what allows switches to be missing.
    return read_into(decoder, read_bool, *switches[field]);
  }));
  return config;
}

// An absent or null fix stays unset; profile, threshold and grouping keep their defaults when absent.
CborRead<ZQcConfig> read_z_configuration(CborDecoder& decoder, const CborHead& pulled) {
  ZQcConfig config;
  FieldSet fields(kZConfigurationFields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    // Only positions 0 to 4 may index this array, and the cases 5 to 8 below keep the others away
    // from it. Field 3, for example, falls to the default case and sets report_unassessed_z.
    std::optional<bool>* fixes[] = {&config.check_all_replicates, &config.use_available_replicates,
                                    &config.respect_batch_grouping, &config.report_unassessed_z,
                                    &config.require_informative_z};
    switch (field) {
      // The coverage is an optional number, so null is handled by read_nullable_into around the
      // plain read_u8.
      case 5: return read_nullable_into(decoder, read_u8, config.minimum_z_coverage_percent);
      case 6: return read_into(decoder, analysis_profile, config.profile);
      case 7: return read_into(decoder, read_float, config.threshold);
      case 8: return read_into(decoder, read_grouping, config.grouping);
      default: return read_into(decoder, read_optional_bool, *fixes[field]);
    }
  }));
  return config;
}

// Entries that are absent keep the values of a fresh PlateQcConfig, as no field is required. This
// fits the writer, which leaves out retain_untestable_replicates when it is unset.
CborRead<PlateQcConfig> read_plate_configuration(CborDecoder& decoder, const CborHead& pulled) {
  PlateQcConfig config;
  FieldSet fields(kPlateConfigurationFields);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, read_optional_bool, config.retain_untestable_replicates);
      case 1: return read_into(decoder, analysis_profile, config.profile);
      case 2: return read_into(decoder, read_count, config.exact_limit);
      case 3: return read_into(decoder, read_bool, config.continuity_correction);
      default: return read_into(decoder, read_count, config.minimum_sample);
    }
  }));
  return config;
}

}  // namespace

// Expects the map's head to be consumed already and its length passed as entries, so it calls
// read_entries where the other readers here call read_record.
CborRead<QcComponentsResult> deserialize_qc_components_cbor(CborDecoder& decoder,
                                                            std::optional<std::uint64_t> entries) {
  // Placeholders until their entries are read: the required-field test below sees to it that every
  // one was replaced.
  QcComponentsResult result{
      .z_normality = ComponentResult<ZNormalitySummary>::disabled(DisabledComponentReason::user_requested),
      .plate_mann_whitney = ComponentResult<PlateQcResult>::disabled(DisabledComponentReason::user_requested),
      .condition_mw_variance =
          ComponentResult<std::vector<ConditionMwVarianceSummary>>::disabled(DisabledComponentReason::user_requested),
      .direct_variance =
          ComponentResult<std::vector<DirectVarianceSummary>>::disabled(DisabledComponentReason::user_requested),
      .components = {},
      .z_configuration = {},
      .plate_configuration = {},
      .source_hash = {},
  };
  FieldSet fields(kPayloadFields);
  TARVIX_TRY(read_entries(decoder, entries, fields, [&](std::size_t field) -> CborRead<void> {
    // The head of the value is pulled once for all cases, because every reader below takes a head
    // already pulled. Each must then consume the rest of its value, or the next key would be read
    // from the wrong place.
    auto head = decoder.pull();
    if (!head) return std::unexpected(head.error());
    switch (field) {
      case 0: result.z_normality = TARVIX_TRY(read_z_normality_component(decoder, *head)); break;
      case 1: result.plate_mann_whitney = TARVIX_TRY(read_plate_mann_whitney_component(decoder, *head)); break;
      case 2: result.condition_mw_variance = TARVIX_TRY(read_condition_mw_variance_component(decoder, *head)); break;
      case 3: result.direct_variance = TARVIX_TRY(read_direct_variance_component(decoder, *head)); break;
      case 4: result.components = TARVIX_TRY(read_component_switches(decoder, *head)); break;
      case 5: result.z_configuration = TARVIX_TRY(read_z_configuration(decoder, *head)); break;
      case 6: result.plate_configuration = TARVIX_TRY(read_plate_configuration(decoder, *head)); break;
      default: result.source_hash = TARVIX_TRY(read_text(decoder, *head)); break;
    }
    return {};
  }));
  // Without this check a payload lacking direct_variance would look like one where the user had
  // switched that component off.
  TARVIX_TRY(fields.require(kPayloadRequired));
  return result;
}

// Reads a whole payload from the decoder's current position. Tags in front of the map are skipped,
// and any other kind of item is refused before a field is read.
CborRead<QcComponentsResult> decode_qc_result_payload(CborDecoder& decoder) {
  auto head = decoder.pull_skipping_tags();
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::map) return std::unexpected(platform::cbor_invalid_type(*head, "map"));
  // Kept in a named local so that the nesting level lasts until the call below has read the map's
  // entries.
  auto level = platform::CborNestingLevel::enter(decoder);
  if (!level) return std::unexpected(level.error());
  return deserialize_qc_components_cbor(decoder, head->length());
}

}  // namespace tarvix::core
