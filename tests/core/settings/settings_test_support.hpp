// Helpers shared by the settings tests: the compact text a writer or a generic value produces.
#pragma once

#include <string>

#include "platform/json_writer.hpp"

namespace tarvix::core::testing {

// Runs a direct writer on a compact writer and returns the document.
template <typename Write>
std::string written_text(Write&& write) {
  platform::JsonWriter writer;
  write(writer);
  return writer.take_document();
}

// A generic value written with the keys exactly as it holds them, so the test sees its own order.
inline std::string stored_text(const platform::JsonValue& value) {
  return platform::json_value_text(value, {}, platform::JsonKeyOrder::stored);
}

}  // namespace tarvix::core::testing
