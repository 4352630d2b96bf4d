/*
 * Walks a parsed TOML tree for a record reader that pulls values through the ValueSource calls. A
 * cursor, `current_`, points at the value the next read concerns, while `frames_` stacks the
 * entered compounds with the index of their next entry. Beginning a compound or a table-form
 * enumeration pushes a frame, the key, element and variant-name calls move the cursor inside it,
 * and the matching end call pops it and puts the cursor back on the container.
 * `read_toml_document` runs such a walk from the root and turns its error into report text.
 */
#include "platform/toml_record.hpp"

#include <fmt/format.h>

namespace tarvix::platform {
namespace {

// How messages name a TOML value, in the words the JSON reader uses for the same kinds.
std::string describe_toml_value(const TomlValue& value) {
  // `std::visit` needs an overload for every alternative of `data`, so a kind added to `TomlValue`
  // needs one here too.
  struct Describe {
    std::string operator()(const std::string& text) const { return describe_json_value(JsonValue(text)); }
    std::string operator()(std::int64_t number) const {
      return number >= 0 ? describe_json_number(static_cast<std::uint64_t>(number)) : describe_json_number(number);
    }
    std::string operator()(double number) const { return describe_json_number(number); }
    std::string operator()(bool flag) const { return describe_json_value(JsonValue(flag)); }
    std::string operator()(const TomlDateTime& date_time) const { return fmt::format("datetime `{}`", date_time.text); }
    std::string operator()(const TomlArray&) const { return "sequence"; }
    std::string operator()(const TomlTable&) const { return "map"; }
  };
  return std::visit(Describe{}, value.data);
}

}  // namespace

JsonError TomlValueSource::located_at(JsonError error, const TomlValue& value) {
  // A position already set is kept, so an error placed at a nested value still points there after
  // passing through the enclosing end calls.
  if (!error.position) error.position = JsonPosition{value.position.line, value.position.column};
  return error;
}

JsonError TomlValueSource::invalid_type_here(std::string_view expected) const {
  return locate(invalid_type_error(describe_toml_value(*current_), expected));
}

JsonResult<bool> TomlValueSource::read_bool() {
  if (const auto* flag = std::get_if<bool>(&current_->data)) return *flag;
  return std::unexpected(invalid_type_here("a boolean"));
}

JsonResult<std::string> TomlValueSource::read_string() {
  if (const auto* text = std::get_if<std::string>(&current_->data)) return *text;
  return std::unexpected(invalid_type_here("a string"));
}

JsonResult<JsonNumber> TomlValueSource::read_number(std::string_view expected) {
  if (const auto* integer = std::get_if<std::int64_t>(&current_->data)) {
    // Non-negative integers become the unsigned alternative: 5 is held as uint64 5, -5 as int64
    // -5. `read_u128` relies on this and takes a signed result to be negative.
    if (*integer >= 0) return JsonNumber{static_cast<std::uint64_t>(*integer)};
    return JsonNumber{*integer};
  }
  if (const auto* number = std::get_if<double>(&current_->data)) return JsonNumber{*number};
  return std::unexpected(invalid_type_here(expected));
}

JsonResult<unsigned __int128> TomlValueSource::read_u128() {
  // TOML integers are signed 64-bit, so any non-negative one fits.
  const JsonNumber number = TARVIX_TRY(read_number("u128"));
  if (const auto* value = std::get_if<std::uint64_t>(&number)) return *value;
  // A negative integer has the right type but a wrong value; a float, even 3.0, is a wrong type.
  if (std::holds_alternative<std::int64_t>(number))
    return std::unexpected(locate(invalid_value_error(describe_json_number(number), "u128")));
  return std::unexpected(locate(invalid_type_error(describe_json_number(number), "u128")));
}

JsonResult<CompoundForm> TomlValueSource::begin_compound(std::string_view expected, bool map_allowed,
                                                         bool sequence_allowed) {
  const bool map = current_->is_table() && map_allowed;
  const bool sequence = current_->is_array() && sequence_allowed;
  if (!map && !sequence) return std::unexpected(invalid_type_here(expected));
  // Pushed only on success, so `end_compound` must not follow a refused begin: it would pop the
  // enclosing compound's frame.
  frames_.push_back({current_, 0});
  return map ? CompoundForm::map : CompoundForm::sequence;
}

JsonResult<std::optional<std::string>> TomlValueSource::next_key() {
  Frame& frame = frames_.back();
  const auto& entries = std::get<TomlTable>(frame.container->data);
  if (frame.next == entries.size()) return std::nullopt;
  // The index moves on before the value is read, which is why `skip` can do nothing: the next call
  // passes an unread value anyway.
  const auto& entry = entries[frame.next++];
  current_ = &entry.second;
  return entry.first;
}

JsonResult<bool> TomlValueSource::next_element() {
  Frame& frame = frames_.back();
  const auto& elements = std::get<TomlArray>(frame.container->data);
  if (frame.next == elements.size()) return false;
  current_ = &elements[frame.next++];
  return true;
}

JsonResult<void> TomlValueSource::end_compound(CompoundForm, JsonResult<void> contents) {
  // Elements past the record's last field are left unread: the record takes what it has fields for.
  const Frame frame = frames_.back();
  // `frame` is a copy because `pop_back` destroys the stacked one. The pop happens for failed
  // contents too, keeping the stack balanced.
  frames_.pop_back();
  current_ = frame.container;
  if (!contents) return std::unexpected(located_at(std::move(contents).error(), *frame.container));
  return {};
}

JsonResult<EnumForm> TomlValueSource::begin_enum() {
  // The string form pushes no frame; `end_enum` learns that from the form returned here.
  if (std::holds_alternative<std::string>(current_->data)) return EnumForm::name;
  const auto* table = std::get_if<TomlTable>(&current_->data);
  if (!table) return std::unexpected(locate({"wanted string or table", std::nullopt}));
  if (table->empty()) return std::unexpected(locate({"wanted exactly 1 element, found 0 elements", std::nullopt}));
  if (table->size() > 1)
    return std::unexpected(locate({"wanted exactly 1 element, more than 1 element", std::nullopt}));
  frames_.push_back({current_, 0});
  return EnumForm::single_entry_map;
}

JsonResult<std::string> TomlValueSource::read_variant_name() {
  // Call this once, straight after `begin_enum`: the cursor tells the forms apart, and for `{ a =
  // "x" }` a second call would return "x" instead of "a".
  if (const auto* text = std::get_if<std::string>(&current_->data)) return *text;
  const auto& entry = std::get<TomlTable>(frames_.back().container->data).front();
  current_ = &entry.second;
  return entry.first;
}

JsonResult<void> TomlValueSource::read_unit_payload() {
  if (const auto* table = std::get_if<TomlTable>(&current_->data)) {
    if (table->empty()) return {};
    return std::unexpected(locate({"expected empty table", std::nullopt}));
  }
  if (const auto* array = std::get_if<TomlArray>(&current_->data)) {
    if (array->empty()) return {};
    return std::unexpected(locate({"expected empty array", std::nullopt}));
  }
  return std::unexpected(locate({fmt::format("expected table, found {}", current_->kind_name()), std::nullopt}));
}

JsonResult<void> TomlValueSource::end_enum(EnumForm form, JsonResult<void> contents) {
  const TomlValue* enum_value = current_;
  // `form` must be the one `begin_enum` returned, as popping for a plain string would remove the
  // enclosing compound's frame.
  if (form == EnumForm::single_entry_map) {
    enum_value = frames_.back().container;
    frames_.pop_back();
  }
  current_ = enum_value;
  if (!contents) return std::unexpected(located_at(std::move(contents).error(), *enum_value));
  return {};
}

std::string toml_read_error_report(const TomlDocument& document, const JsonError& error) {
  const JsonPosition position = error.position.value_or(JsonPosition{1, 1});
  return toml_error_report(document.text ? std::string_view(*document.text) : std::string_view(),
                           TomlPosition{static_cast<std::uint32_t>(position.line),
                                        static_cast<std::uint32_t>(position.column)},
                           error.message);
}

Result<void> read_toml_document(const TomlDocument& document, const std::function<JsonResult<void>(ValueSource&)>& read) {
  // The source lives only for this call, so `read` must not keep a reference to it.
  TomlValueSource source(document.root);
  if (auto result = read(source); !result)
    return std::unexpected(CoreError::serialization(toml_read_error_report(document, result.error())));
  return {};
}

}  // namespace tarvix::platform
