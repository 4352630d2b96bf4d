/*
 * Writes a progress value as a tagged JSON object and reads one back. Writing streams the keys
 * straight to the writer, with "kind" placed as the asked order needs. Reading takes the whole
 * value first, finds the kind by a pass over the members, and only then, for a kind that has
 * counts, reads the same members again as a record. Failures inside the held value get their
 * position at the end, in the public reader.
 */
#include "core/domain/event_json.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarvix::core {
namespace {

using platform::JsonError;
using platform::JsonObject;
using platform::JsonResult;
using platform::JsonValue;

constexpr std::string_view kProgressExpecting = "internally tagged enum Progress";
constexpr std::string_view kKindKey = "kind";

// The accepted kinds, in the order messages list them; every name but the first is a Count.
constexpr std::array<std::string_view, 4> kKindNames = {"indeterminate", "count", "fraction", "items"};

// Carries no position; read_progress has the source add one.
JsonError plain_error(std::string message) { return {std::move(message), std::nullopt}; }

// The index of the kind named by the object's one "kind" member, looked at in member order as a
// streaming reader meets them.
JsonResult<std::size_t> progress_kind(const JsonObject& members) {
  std::optional<std::size_t> kind;
  for (const auto& [key, value] : members) {
    if (key != kKindKey) continue;
    // Tested before the second value is looked at, so a repeated "kind" is refused as a duplicate
    // even when its value is not a string.
    if (kind) return std::unexpected(plain_error(fmt::format("duplicate field `{}`", kKindKey)));
    const auto* name = std::get_if<std::string>(&value.data);
    if (name == nullptr) {
      return std::unexpected(platform::invalid_type_error(platform::describe_json_value(value), "variant identifier"));
    }
    std::size_t index = 0;
    while (index < kKindNames.size() && kKindNames[index] != *name) ++index;
    if (index == kKindNames.size()) return std::unexpected(platform::unknown_variant_error(*name, kKindNames));
    kind = index;
  }
  if (!kind) return std::unexpected(plain_error(fmt::format("missing field `{}`", kKindKey)));
  return *kind;
}

const platform::RecordFields<Progress::Count>& count_fields() {
  // Built on the first call and shared by later ones, which is why a reference can be returned.
  static const auto fields =
      platform::RecordFields<Progress::Count>(platform::struct_variant_expecting("Progress", "Count"))
          .field("completed", &Progress::Count::completed, platform::read_u64)
          .field("total", &Progress::Count::total, platform::read_optional<platform::read_u64>,
                 platform::FieldPresence::optional);
  return fields;
}

JsonResult<Progress> progress_from_value(const JsonValue& value) {
  const auto* members = std::get_if<JsonObject>(&value.data);
  if (members == nullptr) {
    return std::unexpected(platform::invalid_type_error(platform::describe_json_value(value), kProgressExpecting));
  }
  // Index 0 returns before the other members are read, so a malformed "completed" beside
  // "indeterminate" is no failure. Indexes 1 to 3 take the same path below and are not told apart
  // afterwards.
  if (TARVIX_TRY(progress_kind(*members)) == 0) return Progress::indeterminate();
  platform::BufferedJsonSource content(value, platform::BufferedFlavor::tagged_content);
  return Progress{TARVIX_TRY(count_fields().read(content))};
}

}  // namespace

void write_progress(platform::JsonWriter& writer, const Progress& progress, ProgressKeyOrder order) {
  const auto* count = std::get_if<Progress::Count>(&progress.value);
  const auto write_kind = [&] {
    writer.key(kKindKey);
    // A Count is written as "items" whatever name it was read under, so
    // {"kind":"count","completed":2} comes back out as "items" with a null total.
    writer.string(count != nullptr ? "items" : "indeterminate");
  };
  writer.begin_object();
  if (count == nullptr || order == ProgressKeyOrder::kind_first) write_kind();
  if (count != nullptr) {
    writer.key("completed");
    writer.unsigned_integer(count->completed);
    // Byte order puts "kind" between "completed" and "total". Without a Count it is the only key
    // and was written above for either order.
    if (order == ProgressKeyOrder::sorted) write_kind();
    writer.key("total");
    if (count->total) {
      writer.unsigned_integer(*count->total);
    } else {
      writer.null();
    }
  }
  writer.end_object();
}

JsonResult<Progress> read_progress(platform::ValueSource& source) {
  // The kind may come after the counts, so the object is held whole before it is looked at.
  const JsonValue value = TARVIX_TRY(source.read_value());
  auto progress = progress_from_value(value);
  // A failure of read_value itself has already returned above; only failures found in the held
  // value pass through locate.
  if (!progress) return std::unexpected(source.locate(std::move(progress).error()));
  return progress;
}

}  // namespace tarvix::core
