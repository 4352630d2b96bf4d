// The "qc" kind of result file: one stored QC run framed as a kind-tagged result file, its payload the
// stored form of qc_payload.hpp, read back by qc_payload_read.hpp.
// Thread-safety: stateless functions; each call owns its file, decoder and encoder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/native/result_file.hpp"
#include "core/qc/components.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

inline constexpr std::string_view kQcResultKind = "qc";

// Without `replace` an existing target fails with "output exists"; failures are those of
// write_result_file.
Result<void> write_qc_result_file(const platform::Location& path, const QcComponentsResult& result, bool replace);
Result<QcComponentsResult> read_qc_result_file(const platform::Location& path);
// The same, with the digest of the very bytes decoded, for a stage that records what it read.
Result<HashedResult<QcComponentsResult>> read_hashed_qc_result_file(const platform::Location& path);

}  // namespace tarvix::core
