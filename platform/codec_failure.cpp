/*
 * Reduces each codec's failure to its rendered text inside a Serialization error; message() then
 * puts "serialization error: " before that text.
 */
#include "platform/codec_failure.hpp"

#include "platform/debug_text.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform {

// Invalid bytes are replaced before quoting; a message of bad row gives Custom("bad row").
std::string CborValueError::text() const { return "Custom(" + debug_quote(to_lossy_utf8(message)) + ")"; }

CoreError cbor_decode_error_to_serialization_error(CborDecodeError error) {
  return CoreError::serialization(error.text());
}

CoreError cbor_encode_error_to_serialization_error(CborEncodeError error) {
  return CoreError::serialization(error.text());
}

CoreError value_encode_error_to_serialization_error(CborValueError error) {
  return CoreError::serialization(error.text());
}

// Only the category's text survives: the code itself is dropped, so source() on the result gives
// none.
CoreError io_error_to_serialization_error(std::error_code error) { return CoreError::serialization(error.message()); }

CoreError trailing_result_data_error() { return CoreError::serialization("trailing data in Tarvix result"); }

CoreError csv_error_to_serialization_error(const CsvError& error) { return CoreError::serialization(error.message()); }

}  // namespace tarvix::platform
