// The typed record reading of json_record over a parsed TOML document: a ValueSource that walks a
// TomlValue, so the same field tables read settings from TOML, and the rendering of a failure as the
// TOML report at the offending value.
// TOML differs from JSON where the format does: there is no null (an optional value is left out),
// integers are signed 64-bit, an array longer than the record has fields keeps only the values the
// record takes, and an enumeration is a string or a table with exactly one entry whose value, for a
// variant without data, is an empty table or an empty array. Failures carry the line and column
// (from 1) of the value they concern; a failure of a whole table is placed at the table.
// Thread-safety: a source is single-threaded state over a document it does not own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/json_record.hpp"
#include "platform/toml.hpp"

namespace tarvix::platform {

class TomlValueSource final : public ValueSource {
 public:
  explicit TomlValueSource(const TomlValue& value) : current_(&value) {}

  JsonResult<bool> read_bool() override;
  JsonResult<std::string> read_string() override;
  JsonResult<JsonNumber> read_number(std::string_view expected) override;
  JsonResult<unsigned __int128> read_u128() override;
  JsonResult<bool> read_null() override { return false; }
  JsonResult<void> skip() override { return {}; }
  JsonResult<CompoundForm> begin_compound(std::string_view expected, bool map_allowed, bool sequence_allowed) override;
  JsonResult<std::optional<std::string>> next_key() override;
  JsonResult<void> begin_member_value() override { return {}; }
  JsonResult<bool> next_element() override;
  JsonResult<void> end_compound(CompoundForm form, JsonResult<void> contents) override;
  JsonResult<EnumForm> begin_enum() override;
  JsonResult<std::string> read_variant_name() override;
  JsonResult<void> begin_variant_payload(EnumForm) override { return {}; }
  JsonResult<void> read_unit_payload() override;
  JsonResult<void> end_enum(EnumForm form, JsonResult<void> contents) override;
  // Places an error without a position at the value the source stands at.
  JsonError locate(JsonError error) const override { return located_at(std::move(error), *current_); }

 private:
  struct Frame {
    const TomlValue* container;
    std::size_t next;
  };
  static JsonError located_at(JsonError error, const TomlValue& value);
  JsonError invalid_type_here(std::string_view expected) const;

  const TomlValue* current_;
  std::vector<Frame> frames_;
};

// The TOML report ("TOML parse error at line L, column C", the line, a marker, the message) for a
// failure of reading `document`; an error without a position is placed at the document's start.
std::string toml_read_error_report(const TomlDocument& document, const JsonError& error);

// Reads a record from the document's root table with `read`; a failure is the Serialization error
// holding the report.
Result<void> read_toml_document(const TomlDocument& document, const std::function<JsonResult<void>(ValueSource&)>& read);

template <typename T>
Result<T> read_toml_record(const TomlDocument& document, JsonResult<T> (*read)(ValueSource&)) {
  std::optional<T> value;
  TARVIX_TRY(read_toml_document(document, [&](ValueSource& source) -> JsonResult<void> {
    value = TARVIX_TRY(read(source));
    return {};
  }));
  return *std::move(value);
}

}  // namespace tarvix::platform
