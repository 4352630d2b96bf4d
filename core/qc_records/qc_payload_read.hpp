// Reading a stored QC run back: the payload map of eight entries (the four components, the component
// switches, both QC configurations and the source hash) into a QcComponentsResult, in one pass over
// the stream. Entries and record keys may come in any order, maps, arrays and texts may have
// indefinite length, tags are skipped and unknown keys dropped with their values; a settings key left
// out takes its default. Nothing is range-tested, and on failure nothing read so far is returned.
// Thread-safety: stateless functions over the caller's decoder.
#pragma once

#include <cstdint>
#include <optional>

#include "core/qc/components.hpp"
#include "platform/cbor.hpp"

namespace tarvix::core {

// The payload as it follows the kind text of a "qc" result file: one map (tags in front skipped;
// "invalid type: {}, expected map" otherwise) that takes one nesting level. Consumes exactly the bytes
// of that item, so the caller can test for trailing data.
platform::CborRead<QcComponentsResult> decode_qc_result_payload(platform::CborDecoder& decoder);

// The entries of the payload map, whose head was taken and whose nesting level the caller holds;
// `entries` is none for an indefinite map.
platform::CborRead<QcComponentsResult> deserialize_qc_components_cbor(platform::CborDecoder& decoder,
                                                                      std::optional<std::uint64_t> entries);

}  // namespace tarvix::core
