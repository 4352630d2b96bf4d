// The one vocabulary in which the flat commands report a failure of the JSON, CBOR and I/O layers: a
// serialization error carrying the layer's own description. JSON failures with a position end in
// " at line L column C"; write failures and I/O failures under a reader carry none. TOML failures need
// no conversion here: the TOML reader already returns the serialization error with its full report,
// and "trailing data in Tarvix result" is platform::trailing_result_data_error.
// Thread-safety: stateless.
#pragma once

#include <system_error>
#include <utility>

#include "platform/cbor.hpp"
#include "platform/codec_failure.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"

namespace tarvix::cli {

inline CoreError convert_json_error_to_serialization_error(const platform::JsonError& error) {
  return platform::to_core_error(error);
}

// The I/O error's own text, without the file's path: used where a failed read of a result file is a
// format problem.
inline CoreError convert_io_error_to_serialization_error(std::error_code error) {
  return platform::io_error_to_serialization_error(error);
}

inline CoreError convert_cbor_error_to_serialization_error(platform::CborDecodeError error) {
  return platform::cbor_decode_error_to_serialization_error(std::move(error));
}

}  // namespace tarvix::cli
