/*
 * Reads records, sequences and enumerations through the ValueSource interface, backed either by a
 * JsonReader running over the text or by a walk over a JsonValue already in memory. A compound
 * value takes a begin call, a loop over its keys or elements, and an end call that receives the
 * contents' result even when reading failed, so nesting state is undone and the first failure
 * survives. The record and enum readers are driven by tables of names and by callbacks that read
 * each value. read_internally_tagged works on the reader directly: it extracts the tag, wherever
 * it stands in an object, and holds the other values for a second reading.
 */
#include "platform/json_record.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tarvix::platform {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names_text(std::span<const std::string_view> names) {
  // An empty list would fall through to a bare "one of ", so unknown_field_error and
  // unknown_variant_error handle that case before calling.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) list += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return list;
}

namespace {

// Has no position, because the helpers building these errors cannot see the reader. A caller adds
// one through locate, or the closing of the enclosing container in the text does.
JsonError plain_error(std::string message) { return {std::move(message), std::nullopt}; }

JsonError missing_field_error(std::string_view name) { return plain_error(fmt::format("missing field `{}`", name)); }
JsonError duplicate_field_error(std::string_view name) { return plain_error(fmt::format("duplicate field `{}`", name)); }

JsonError invalid_length_error(std::size_t length, std::string_view expected) {
  return plain_error(fmt::format("invalid length {}, expected {}", length, expected));
}

// Only a count of 1 is singular: 0 gives "0 elements", 1 gives "1 element".
std::string element_count_text(std::size_t count) { return fmt::format("{} element{}", count, count == 1 ? "" : "s"); }

// The largest std::size_t, which no index into a list of names can reach.
constexpr std::size_t not_found = static_cast<std::size_t>(-1);

// Linear search in table order; the first match wins. `name_of` extracts the name, so the same
// search serves plain names, FieldInfo and VariantInfo.
template <typename Names, typename Name>
std::size_t index_of(const Names& names, std::string_view text, Name name_of) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (name_of(names[i]) == text) return i;
  return not_found;
}

// Separates a wrong value from a wrong type. For u8, 200 is returned, 300 exceeds 255 and gives
// "invalid value: integer `300`, expected u8", and -1 is also an invalid value. A double such as
// 2.0 is an invalid type, even when it is whole.
template <typename Unsigned>
JsonResult<Unsigned> read_unsigned(ValueSource& source, std::string_view expected) {
  const JsonNumber number = TARVIX_TRY(source.read_number(expected));
  if (const auto* value = std::get_if<std::uint64_t>(&number)) {
    if (*value <= std::numeric_limits<Unsigned>::max()) return static_cast<Unsigned>(*value);
    return std::unexpected(source.locate(invalid_value_error(describe_json_number(number), expected)));
  }
  if (std::holds_alternative<std::int64_t>(number))
    return std::unexpected(source.locate(invalid_value_error(describe_json_number(number), expected)));
  return std::unexpected(source.locate(invalid_type_error(describe_json_number(number), expected)));
}

// The tag of an internally tagged record: a name among `variants`.
// The name of a variant: a string.
JsonResult<std::string> read_identifier(JsonReader& reader) {
  const auto peek = TARVIX_TRY(reader.peek_value());
  if (peek != '"') return std::unexpected(reader.invalid_type_here("variant identifier"));
  // read_string_body expects the opening quote to be consumed already.
  reader.eat();
  return reader.read_string_body();
}

// Gives the index into `variants`. An unknown name is located at once, while the reader still
// stands just after the tag's string.
JsonResult<std::size_t> read_tag(JsonReader& reader, std::span<const std::string_view> variants) {
  const std::string name = TARVIX_TRY(read_identifier(reader));
  const std::size_t index = index_of(variants, name, [](std::string_view v) { return v; });
  if (index == not_found) return std::unexpected(reader.locate(unknown_variant_error(name, variants)));
  return index;
}

}  // namespace

// This body only fails; a source that can hand over a whole value has to supply its own.
JsonResult<JsonValue> ValueSource::read_value() {
  return std::unexpected(locate(plain_error("a whole value can be held only when read from JSON")));
}

// ---- StreamedJsonSource -----------------------------------------------------------------------

JsonResult<bool> StreamedJsonSource::read_bool() {
  const auto peek = TARVIX_TRY(reader_.peek_value());
  if (peek == 't' || peek == 'f') {
    reader_.eat();
    // The first letter has already decided the result, but the rest must still match, so "trux"
    // fails instead of passing as true.
    TARVIX_TRY(reader_.read_literal_rest(peek == 't' ? "rue" : "alse"));
    return peek == 't';
  }
  return std::unexpected(reader_.invalid_type_here("a boolean"));
}

JsonResult<std::string> StreamedJsonSource::read_string() {
  const auto peek = TARVIX_TRY(reader_.peek_value());
  if (peek != '"') return std::unexpected(reader_.invalid_type_here("a string"));
  reader_.eat();
  return reader_.read_string_body();
}

// Checks only that a number starts here. Ranges are left to the callers, which know the target
// type; `expected` is used just for the message.
JsonResult<JsonNumber> StreamedJsonSource::read_number(std::string_view expected) {
  const auto peek = TARVIX_TRY(reader_.peek_value());
  if (peek != '-' && (peek < '0' || peek > '9')) return std::unexpected(reader_.invalid_type_here(expected));
  return reader_.read_number();
}

JsonResult<unsigned __int128> StreamedJsonSource::read_u128() { return reader_.read_u128(); }

JsonResult<bool> StreamedJsonSource::read_null() {
  // Without an 'n' nothing but whitespace is consumed, so the caller can go on to read the value
  // itself. The end of input also gives false, leaving the failure to that next reading.
  if (reader_.peek_significant() != 'n') return false;
  reader_.eat();
  TARVIX_TRY(reader_.read_literal_rest("ull"));
  return true;
}

JsonResult<void> StreamedJsonSource::skip() { return reader_.skip_value(); }

// A bracket of a form the caller did not allow is reported like any other wrong type, with
// `expected` as the wanted thing. end_compound may be called only after this has succeeded, since
// it pops the flag pushed here.
JsonResult<CompoundForm> StreamedJsonSource::begin_compound(std::string_view expected, bool map_allowed,
                                                            bool sequence_allowed) {
  const auto peek = TARVIX_TRY(reader_.peek_value());
  const bool map = peek == '{' && map_allowed;
  const bool sequence = peek == '[' && sequence_allowed;
  if (!map && !sequence) return std::unexpected(reader_.invalid_type_here(expected));
  // The level is counted while the bracket is still unconsumed, so a refusal at the depth limit
  // leaves the reader in front of it.
  TARVIX_TRY(reader_.enter_nested());
  reader_.eat();
  // One flag per open container, so that an inner container does not disturb the comma handling of
  // the outer one.
  first_.push_back(true);
  return map ? CompoundForm::map : CompoundForm::sequence;
}

JsonResult<std::optional<std::string>> StreamedJsonSource::next_key() {
  // has_next_key changes the flag through a reference, so it passes through a local and is written
  // back only on success.
  bool first = first_.back();
  const bool more = TARVIX_TRY(reader_.has_next_key(first));
  first_.back() = first;
  if (!more) return std::nullopt;
  return reader_.read_key();
}

// Belongs between next_key and reading or skipping the value; the reader would otherwise meet the
// colon where a value must start.
JsonResult<void> StreamedJsonSource::begin_member_value() { return reader_.read_colon(); }

JsonResult<bool> StreamedJsonSource::next_element() {
  bool first = first_.back();
  const bool more = TARVIX_TRY(reader_.has_next_element(first));
  first_.back() = first;
  return more;
}

// Runs for failed contents too: the flag is popped in any case and the reader closes its level,
// keeping the first failure and giving it a position if it has none.
JsonResult<void> StreamedJsonSource::end_compound(CompoundForm form, JsonResult<void> contents) {
  first_.pop_back();
  return form == CompoundForm::map ? reader_.close_object(std::move(contents)) : reader_.close_array(std::move(contents));
}

// For a bare name nothing is consumed beyond whitespace, and the quote stays for
// read_variant_name. The map form takes a nesting level but pushes no `first_` flag, because its
// single entry is read without has_next_key.
JsonResult<EnumForm> StreamedJsonSource::begin_enum() {
  const auto peek = TARVIX_TRY(reader_.peek_value());
  if (peek == '"') return EnumForm::name;
  if (peek != '{') return std::unexpected(reader_.error_at_peek(JsonSyntax::expected_value));
  TARVIX_TRY(reader_.enter_nested());
  reader_.eat();
  return EnumForm::single_entry_map;
}

JsonResult<std::string> StreamedJsonSource::read_variant_name() { return read_identifier(reader_); }

// Only the map form has a colon to consume; a bare name is complete by itself.
JsonResult<void> StreamedJsonSource::begin_variant_payload(EnumForm form) {
  if (form == EnumForm::name) return {};
  return reader_.read_colon();
}

// In the text a unit payload is exactly null, as in {"A": null}.
JsonResult<void> StreamedJsonSource::read_unit_payload() {
  const auto peek = TARVIX_TRY(reader_.peek_value());
  if (peek != 'n') return std::unexpected(reader_.invalid_type_here("unit"));
  reader_.eat();
  return reader_.read_literal_rest("ull");
}

JsonResult<void> StreamedJsonSource::end_enum(EnumForm form, JsonResult<void> contents) {
  if (form == EnumForm::name) return contents;
  // Released before the contents are examined, so the level begin_enum took is given back on
  // failure as well. The name form returned earlier because it took none.
  reader_.leave_nested();
  TARVIX_TRY(std::move(contents));
  const auto peek = reader_.peek_significant();
  if (!peek) return std::unexpected(reader_.error_here(JsonSyntax::eof_while_parsing_object));
  // Exactly one entry is allowed: in {"A":1,"B":2} the comma after 1 is found here and refused.
  if (*peek != '}') return std::unexpected(reader_.error_here(JsonSyntax::expected_value));
  reader_.eat();
  return {};
}

// ---- BufferedJsonSource -----------------------------------------------------------------------

JsonResult<bool> BufferedJsonSource::read_bool() {
  // `current_` points at the value to read next and does not own it, so the JsonValue must outlive
  // the source. Errors made here carry no position, as a value in memory no longer has one.
  if (const auto* value = std::get_if<bool>(&current_->data)) return *value;
  return std::unexpected(invalid_type_error(describe_json_value(*current_), "a boolean"));
}

JsonResult<std::string> BufferedJsonSource::read_string() {
  if (const auto* value = std::get_if<std::string>(&current_->data)) return *value;
  return std::unexpected(invalid_type_error(describe_json_value(*current_), "a string"));
}

// Keeps the stored alternative, so the range and type checks above it decide just as they do for
// numbers read from the text.
JsonResult<JsonNumber> BufferedJsonSource::read_number(std::string_view expected) {
  if (const auto* value = std::get_if<std::uint64_t>(&current_->data)) return JsonNumber{*value};
  if (const auto* value = std::get_if<std::int64_t>(&current_->data)) return JsonNumber{*value};
  if (const auto* value = std::get_if<double>(&current_->data)) return JsonNumber{*value};
  return std::unexpected(invalid_type_error(describe_json_value(*current_), expected));
}

// A stored integer has at most 64 bits, so the ordinary unsigned reading suffices; a number stored
// as a double is refused as an invalid type.
JsonResult<unsigned __int128> BufferedJsonSource::read_u128() { return read_unsigned<unsigned __int128>(*this, "u128"); }

JsonResult<bool> BufferedJsonSource::read_null() { return current_->is_null(); }

JsonResult<CompoundForm> BufferedJsonSource::begin_compound(std::string_view expected, bool map_allowed,
                                                            bool sequence_allowed) {
  const bool map = current_->is_object() && map_allowed;
  const bool sequence = current_->is_array() && sequence_allowed;
  if (!map && !sequence) return std::unexpected(invalid_type_error(describe_json_value(*current_), expected));
  // The frame remembers the container and the index of its next child, because `current_` moves to
  // the children during the walk.
  frames_.push_back({current_, 0});
  return map ? CompoundForm::map : CompoundForm::sequence;
}

JsonResult<std::optional<std::string>> BufferedJsonSource::next_key() {
  Frame& frame = frames_.back();
  const auto& members = std::get<JsonObject>(frame.container->data);
  if (frame.next == members.size()) return std::nullopt;
  const JsonMember& member = members[frame.next++];
  // Selecting the value together with its key means a member can be passed over simply by asking
  // for the next key.
  current_ = &member.second;
  return member.first;
}

JsonResult<bool> BufferedJsonSource::next_element() {
  Frame& frame = frames_.back();
  const auto& elements = std::get<JsonArray>(frame.container->data);
  if (frame.next == elements.size()) return false;
  // `current_` is not set back when an inner container ends; the next call for the outer one moves
  // it on from that frame's own index.
  current_ = &elements[frame.next++];
  return true;
}

JsonResult<void> BufferedJsonSource::end_compound(CompoundForm form, JsonResult<void> contents) {
  // Copied before the pop, since the leftover check below still needs the container and the index
  // reached.
  const Frame frame = frames_.back();
  frames_.pop_back();
  TARVIX_TRY(std::move(contents));
  if (form == CompoundForm::map) return {};
  const std::size_t length = std::get<JsonArray>(frame.container->data).size();
  // Catches elements nobody asked for. With 2 read out of 3, the index is 2 and the length 3: the
  // `value` flavor reports "invalid length 3, expected fewer elements in array", the other wording
  // ends in "expected 2 elements in sequence".
  if (frame.next == length) return {};
  if (flavor_ == BufferedFlavor::value) return std::unexpected(invalid_length_error(length, "fewer elements in array"));
  return std::unexpected(invalid_length_error(length, element_count_text(frame.next) + " in sequence"));
}

JsonResult<EnumForm> BufferedJsonSource::begin_enum() {
  if (current_->is_string()) return EnumForm::name;
  if (!current_->is_object()) return std::unexpected(invalid_type_error(describe_json_value(*current_), "string or map"));
  // The entry count is checked up front, which is why end_enum has nothing left to verify and
  // read_variant_name can take front() without a test.
  if (std::get<JsonObject>(current_->data).size() != 1)
    return std::unexpected(invalid_value_error("map", "map with a single key"));
  frames_.push_back({current_, 0});
  return EnumForm::single_entry_map;
}

JsonResult<std::string> BufferedJsonSource::read_variant_name() {
  // Relies on `current_` still being what begin_enum looked at: the string itself, or the
  // one-entry object. In the map form it then moves to the payload, so this must be called once,
  // directly after begin_enum.
  if (current_->is_string()) return std::get<std::string>(current_->data);
  const JsonMember& entry = std::get<JsonObject>(frames_.back().container->data).front();
  current_ = &entry.second;
  return entry.first;
}

JsonResult<void> BufferedJsonSource::read_unit_payload() {
  if (current_->is_null()) return {};
  const auto* members = std::get_if<JsonObject>(&current_->data);
  // An object without members counts as unit only in the tagged_content flavor, where {} passes
  // and {"a":1} does not. The `value` flavor accepts null alone.
  if (flavor_ == BufferedFlavor::tagged_content && members && members->empty()) return {};
  return std::unexpected(invalid_type_error(describe_json_value(*current_), "unit"));
}

JsonResult<void> BufferedJsonSource::end_enum(EnumForm form, JsonResult<void> contents) {
  // Pops only what begin_enum pushed; the name form has no frame.
  if (form == EnumForm::single_entry_map) frames_.pop_back();
  return contents;
}

// ---- Primitive readers ------------------------------------------------------------------------

JsonResult<bool> read_bool(ValueSource& source) { return source.read_bool(); }
JsonResult<std::string> read_string(ValueSource& source) { return source.read_string(); }
JsonResult<std::uint8_t> read_u8(ValueSource& source) { return read_unsigned<std::uint8_t>(source, "u8"); }
JsonResult<std::uint16_t> read_u16(ValueSource& source) { return read_unsigned<std::uint16_t>(source, "u16"); }
JsonResult<std::uint32_t> read_u32(ValueSource& source) { return read_unsigned<std::uint32_t>(source, "u32"); }
JsonResult<std::uint64_t> read_u64(ValueSource& source) { return read_unsigned<std::uint64_t>(source, "u64"); }
// Differs from read_u64 only in the word shown in messages; the range is 64 bits on every
// platform.
JsonResult<std::uint64_t> read_usize(ValueSource& source) { return read_unsigned<std::uint64_t>(source, "usize"); }
// Left to the source because JsonNumber cannot carry an integer wider than 64 bits.
JsonResult<unsigned __int128> read_u128(ValueSource& source) { return source.read_u128(); }

// Negative integers arrive as i64 and always fit. Non-negative ones arrive as u64 and need the
// check: 9223372036854775807 passes, 9223372036854775808 is an invalid value. Doubles, which
// include "-0", are an invalid type.
JsonResult<std::int64_t> read_i64(ValueSource& source) {
  const JsonNumber number = TARVIX_TRY(source.read_number("i64"));
  if (const auto* value = std::get_if<std::int64_t>(&number)) return *value;
  if (const auto* value = std::get_if<std::uint64_t>(&number)) {
    if (*value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*value);
    return std::unexpected(source.locate(invalid_value_error(describe_json_number(number), "i64")));
  }
  return std::unexpected(source.locate(invalid_type_error(describe_json_number(number), "i64")));
}

// Accepts every kind of number. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
JsonResult<double> read_f64(ValueSource& source) {
  const JsonNumber number = TARVIX_TRY(source.read_number("f64"));
  return std::visit([](auto value) { return static_cast<double>(value); }, number);
}

// ---- Records ----------------------------------------------------------------------------------

std::string struct_expecting(std::string_view name) { return fmt::format("struct {}", name); }

// Meant for the `expecting` text of a record reading, so a failure reads "expected struct variant
// E::V".
std::string struct_variant_expecting(std::string_view enum_name, std::string_view variant) {
  return fmt::format("struct variant {}::{}", enum_name, variant);
}

namespace {

JsonError unknown_field_error(std::string_view key, std::span<const FieldInfo> fields) {
  if (fields.empty()) return plain_error(fmt::format("unknown field `{}`, there are no fields", key));
  // The names keep the order of the field table, so the message lists them as declared.
  std::vector<std::string_view> names;
  for (const FieldInfo& field : fields) names.push_back(field.name);
  return plain_error(fmt::format("unknown field `{}`, expected {}", key, expected_names_text(names)));
}

// Accepts the members in any order and calls `read_field` with the field's index in the table.
// `read_field` must consume exactly the one value, or the next key is looked for in the wrong
// place.
JsonResult<void> read_map_form(ValueSource& source, std::span<const FieldInfo> fields, const FieldReadFunction& read_field,
                               UnknownFields unknown) {
  std::vector<bool> seen(fields.size(), false);
  // Ends on an absent key, not on an empty one: a member named "" is still handled.
  while (const auto key = TARVIX_TRY(source.next_key())) {
    const std::size_t index = index_of(fields, *key, [](const FieldInfo& field) { return field.name; });
    // Refused before the colon is consumed, so in text the position taken on closing lies just
    // after the key.
    if (index == not_found && unknown == UnknownFields::refuse) return std::unexpected(unknown_field_error(*key, fields));
    if (index == not_found) {
      TARVIX_TRY(source.begin_member_value());
      // The unwanted value must still be consumed, or next_key would meet it instead of a comma or
      // the closing brace.
      TARVIX_TRY(source.skip());
      continue;
    }
    // Refused as soon as the key comes again, before its value is looked at.
    if (seen[index]) return std::unexpected(duplicate_field_error(fields[index].name));
    TARVIX_TRY(source.begin_member_value());
    TARVIX_TRY(read_field(index, source));
    seen[index] = true;
  }
  // Runs once the object is exhausted and reports the first missing field in table order, whatever
  // the order in the input. Fields of any other presence are left untouched, with no call to
  // `read_field`.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].presence == FieldPresence::required)
      return std::unexpected(missing_field_error(fields[i].name));
  return {};
}

// Matches elements to fields by position, so the order of the field table is part of the format.
// Only `defaulted` fields may be absent at the end; the map form is laxer and insists only on
// `required` ones.
JsonResult<void> read_sequence_form(ValueSource& source, std::string_view expecting, std::span<const FieldInfo> fields,
                                    const FieldReadFunction& read_field) {
  bool exhausted = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Once the end is seen the source is not asked again; the remaining fields are only checked
    // for being `defaulted`.
    if (!exhausted) exhausted = !TARVIX_TRY(source.next_element());
    if (!exhausted) {
      TARVIX_TRY(read_field(i, source));
    } else if (fields[i].presence != FieldPresence::defaulted) {
      // With three fields and one element, a second field that is not defaulted fails at i = 1:
      // "invalid length 1, expected struct X with 3 elements".
      return std::unexpected(
          invalid_length_error(i, fmt::format("{} with {}", expecting, element_count_text(fields.size()))));
    }
  }
  // Surplus elements are not looked for here; end_compound refuses them.
  return {};
}

}  // namespace

// Reads a record from an object or an array, whichever the source holds. `unknown` matters only
// for the object form, as array elements have no names.
JsonResult<void> read_record_fields(ValueSource& source, std::string_view expecting, std::span<const FieldInfo> fields,
                                    const FieldReadFunction& read_field, UnknownFields unknown) {
  const CompoundForm form = TARVIX_TRY(source.begin_compound(expecting, true, true));
  JsonResult<void> contents = form == CompoundForm::map ? read_map_form(source, fields, read_field, unknown)
                                                        : read_sequence_form(source, expecting, fields, read_field);
  // Reached even when the contents failed, which keeps every successful begin_compound paired with
  // an end.
  return source.end_compound(form, std::move(contents));
}

JsonResult<void> read_sequence(ValueSource& source, const std::function<JsonResult<void>(ValueSource&)>& read_element) {
  TARVIX_TRY(source.begin_compound("a sequence", false, true));
  // TARVIX_TRY leaves the enclosing function on failure. Inside this lambda it leaves only the
  // lambda, so end_compound below still runs.
  JsonResult<void> contents = [&]() -> JsonResult<void> {
    while (TARVIX_TRY(source.next_element())) TARVIX_TRY(read_element(source));
    return {};
  }();
  return source.end_compound(CompoundForm::sequence, std::move(contents));
}

// ---- Enumerations -----------------------------------------------------------------------------

JsonError unknown_variant_error(std::string_view text, std::span<const std::string_view> names) {
  if (names.empty()) return plain_error(fmt::format("unknown variant `{}`, there are no variants", text));
  return plain_error(fmt::format("unknown variant `{}`, expected {}", text, expected_names_text(names)));
}

// Gives the index of the variant found. `read_payload` is called only for variants that carry
// data, and must consume the whole payload.
JsonResult<std::size_t> read_enum(ValueSource& source, std::span<const VariantInfo> variants,
                                  const std::function<JsonResult<void>(std::size_t, ValueSource&)>& read_payload) {
  const EnumForm form = TARVIX_TRY(source.begin_enum());
  // Set inside the lambda and never returned as not_found: an unknown name makes the contents
  // fail, and end_enum passes that failure on.
  std::size_t index = not_found;
  JsonResult<void> contents = [&]() -> JsonResult<void> {
    const std::string name = TARVIX_TRY(source.read_variant_name());
    index = index_of(variants, name, [](const VariantInfo& variant) { return variant.name; });
    if (index == not_found) {
      std::vector<std::string_view> names;
      for (const VariantInfo& variant : variants) names.push_back(variant.name);
      // Located now, before anything more is consumed, so the position is the one right after the
      // name.
      return std::unexpected(source.locate(unknown_variant_error(name, names)));
    }
    TARVIX_TRY(source.begin_variant_payload(form));
    // A variant without data may be written "A" or {"A": null}; the second spelling has a null
    // that must be consumed.
    if (!variants[index].carries_data) return form == EnumForm::name ? JsonResult<void>{} : source.read_unit_payload();
    // The reverse case: a bare "A" for a variant that needs data has no payload to read.
    if (form == EnumForm::name) return std::unexpected(invalid_type_error("unit variant", "newtype variant"));
    return read_payload(index, source);
  }();
  TARVIX_TRY(source.end_enum(form, std::move(contents)));
  return index;
}

// Goes through read_enum, so {"A": null} is accepted besides "A". The callback is only a
// placeholder, as no variant here carries data.
JsonResult<std::size_t> read_unit_enum(ValueSource& source, std::span<const std::string_view> names) {
  std::vector<VariantInfo> variants;
  for (std::string_view name : names) variants.push_back({name, false});
  return read_enum(source, variants, [](std::size_t, ValueSource&) -> JsonResult<void> { return {}; });
}

// ---- Documents --------------------------------------------------------------------------------

JsonResult<void> read_json_document(std::string_view text, const std::function<JsonResult<void>(ValueSource&)>& read,
                                    JsonPositionMode mode) {
  // `read` must consume exactly one value: finish then allows only whitespace, and anything left
  // over is reported as trailing characters. If `read` fails, its error is returned and finish is
  // not called.
  JsonReader reader(text, mode);
  StreamedJsonSource source(reader);
  TARVIX_TRY(read(source));
  return reader.finish();
}

// The tag may come after other members, whose types depend on it, so those are held as JsonValues
// until the variant is known. The result pairs the variant's index with the remaining content, the
// tag removed.
JsonResult<TaggedContent> read_internally_tagged(JsonReader& reader, std::string_view expecting, std::string_view tag,
                                                 std::span<const std::string_view> variants) {
  const auto peek = TARVIX_TRY(reader.peek_value());
  if (peek != '{' && peek != '[') return std::unexpected(reader.invalid_type_here(expecting));
  TARVIX_TRY(reader.enter_nested());
  reader.eat();
  std::optional<std::size_t> variant;
  bool first = true;
  if (peek == '[') {
    // The sequence form: the tag first, then the record's values.
    JsonArray rest;
    JsonResult<void> contents = [&]() -> JsonResult<void> {
      // An empty array has no place for the tag and is reported as the tag field missing.
      if (!TARVIX_TRY(reader.has_next_element(first))) return std::unexpected(missing_field_error(tag));
      variant = TARVIX_TRY(read_tag(reader, variants));
      while (TARVIX_TRY(reader.has_next_element(first))) rest.push_back(TARVIX_TRY(reader.read_value()));
      return {};
    }();
    // Must come before `*variant` is used: contents that read well are what guarantees the tag was
    // set.
    TARVIX_TRY(reader.close_array(std::move(contents)));
    return TaggedContent{*variant, JsonValue(std::move(rest))};
  }
  JsonObject members;
  JsonResult<void> contents = [&]() -> JsonResult<void> {
    while (TARVIX_TRY(reader.has_next_key(first))) {
      std::string key = TARVIX_TRY(reader.read_key());
      if (key == tag) {
        // A second tag is refused before its value is read, the same moment at which read_map_form
        // refuses a repeated field.
        if (variant) return std::unexpected(duplicate_field_error(tag));
        TARVIX_TRY(reader.read_colon());
        variant = TARVIX_TRY(read_tag(reader, variants));
      } else {
        TARVIX_TRY(reader.read_colon());
        // Members are kept in input order and repeats are not merged, so a later record reading
        // can still refuse a duplicate field.
        members.emplace_back(std::move(key), TARVIX_TRY(reader.read_value()));
      }
    }
    // Can be judged only after the last member, since the tag has no fixed place in an object.
    if (!variant) return std::unexpected(missing_field_error(tag));
    return {};
  }();
  TARVIX_TRY(reader.close_object(std::move(contents)));
  return TaggedContent{*variant, JsonValue(std::move(members))};
}

}  // namespace tarvix::platform
