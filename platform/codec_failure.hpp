// Turns the failures of the codecs (CBOR decoding and encoding, generic-value conversion, I/O under a
// native table or result file) into CoreError::Serialization with the codec's own text, so that no
// codec's error type travels past the readers and writers.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <string>
#include <system_error>

#include "platform/cbor.hpp"
#include "platform/core_error.hpp"
#include "platform/csv.hpp"

namespace tarvix::platform {

// A failure to turn a record into a generic CBOR value; its text is "Custom(\"<message>\")".
struct CborValueError {
  std::string message;
  std::string text() const;
};

CoreError cbor_decode_error_to_serialization_error(CborDecodeError error);
CoreError cbor_encode_error_to_serialization_error(CborEncodeError error);
CoreError value_encode_error_to_serialization_error(CborValueError error);
// The I/O error's own text, without a path.
CoreError io_error_to_serialization_error(std::error_code error);
CoreError trailing_result_data_error();
// The CSV reader's own text, with its record, line and byte where it knows them.
CoreError csv_error_to_serialization_error(const CsvError& error);

}  // namespace tarvix::platform
