// Reading back the pieces that every QC result record shares: plate keys, coordinates, diagnostic
// lists and the enumerations stored by name (disabled reasons, analysis profiles, Mann-Whitney
// alternatives and methods). Each comes in two forms: straight from the CBOR stream (`_cbor`), and
// from a value already held in memory (`_content`), which follows the lenient in-memory rules of
// cbor_value_record.hpp. A plate key reads alike with `detail` null or left out.
// Thread-safety: stateless functions over the caller's decoder or values.
#pragma once

#include <cstddef>
#include <vector>

#include "core/domain/diagnostic.hpp"
#include "core/domain/plate_key.hpp"
#include "core/qc/components.hpp"
#include "core/analysis/rank.hpp"
#include "core/settings/analysis_profile.hpp"
#include "platform/cbor.hpp"

namespace tarvix::core {

// ---- From the stream (the head of the item already pulled, or the next item) ----

platform::CborRead<PlateKey> deserialize_plate_key_cbor(platform::CborDecoder& decoder);
platform::CborRead<PlateKey> deserialize_plate_key_cbor(platform::CborDecoder& decoder,
                                                        const platform::CborHead& pulled);
// The list under a `diagnostics` key.
platform::CborRead<std::vector<Diagnostic>> deserialize_diagnostic_cbor(platform::CborDecoder& decoder);
platform::CborRead<std::vector<Diagnostic>> deserialize_diagnostic_cbor(platform::CborDecoder& decoder,
                                                                        const platform::CborHead& pulled);
platform::CborRead<DisabledComponentReason> read_disabled_reason_cbor(platform::CborDecoder& decoder);
platform::CborRead<DisabledComponentReason> read_disabled_reason_cbor(platform::CborDecoder& decoder,
                                                                      const platform::CborHead& pulled);
platform::CborRead<AnalysisProfile> read_analysis_profile_cbor(platform::CborDecoder& decoder);
platform::CborRead<AnalysisProfile> read_analysis_profile_cbor(platform::CborDecoder& decoder,
                                                               const platform::CborHead& pulled);

// ---- From a value held in memory ----

platform::CborRead<PlateKey> deserialize_plate_key_content(platform::CborValue value);
platform::CborRead<Coordinate> read_coordinate_content(platform::CborValue value);
platform::CborRead<std::vector<Diagnostic>> read_diagnostics_content(platform::CborValue value);
platform::CborRead<DiagnosticCode> read_diagnostic_code_content(platform::CborValue value);
platform::CborRead<DiagnosticSeverity> read_diagnostic_severity_content(platform::CborValue value);
platform::CborRead<DisabledComponentReason> read_disabled_reason_content(platform::CborValue value);
platform::CborRead<MannWhitneyAlternative> read_mann_whitney_alternative_content(platform::CborValue value);
platform::CborRead<MannWhitneyMethod> read_mann_whitney_method_content(platform::CborValue value);

}  // namespace tarvix::core
