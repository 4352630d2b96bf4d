/*
 * Stores one QC run on disk and loads it back by handing the payload encoder or decoder to the
 * generic result-file functions. Writer and readers pass the same kind text, so a file written
 * here carries the kind that both readers ask for.
 */
#include "core/qc_records/qc_result_file.hpp"

#include "core/native/result_file.hpp"
#include "core/qc_records/qc_payload.hpp"
#include "core/qc_records/qc_payload_read.hpp"

namespace tarvix::core {

Result<void> write_qc_result_file(const platform::Location& path, const QcComponentsResult& result, bool replace) {
  return write_result_file(path, kQcResultKind, replace,
                           [&](platform::CborEncoder& encoder) { return serialize_qc_components_cbor(result, encoder); });
}

Result<QcComponentsResult> read_qc_result_file(const platform::Location& path) {
  return read_result_file<QcComponentsResult>(path, kQcResultKind, decode_qc_result_payload);
}

Result<HashedResult<QcComponentsResult>> read_hashed_qc_result_file(const platform::Location& path) {
  // Uses the same decoder as the plain read, so both accept the same payloads.
  return read_hashed_result_file<QcComponentsResult>(path, kQcResultKind, decode_qc_result_payload);
}

}  // namespace tarvix::core
