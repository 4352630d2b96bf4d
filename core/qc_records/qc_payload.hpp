// The stored form of one QC run: a QcComponentsResult written as one CBOR map of eight entries (the
// four components, each {"state", "value"} with a disabled component's value {"reason"}, then the
// component switches, both QC configurations and the source hash). Written in one pass straight into
// the caller's encoder, with no tree of the payload built in memory; lists keep their stored order.
// Thread-safety: stateless; reads the record only.
#pragma once

#include "core/qc/components.hpp"
#include "platform/cbor.hpp"

namespace tarvix::core {

// Stops at the first failure and gives it back unchanged: the encoder's write error, or the value
// error of a diagnostic path that is not valid UTF-8. What was written before stays in the sink.
platform::CborWrite serialize_qc_components_cbor(const QcComponentsResult& result, platform::CborEncoder& encoder);

}  // namespace tarvix::core
