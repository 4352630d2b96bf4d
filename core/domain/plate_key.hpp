// Plate identity: the four text identifiers, PlateKey and the smaller keys (ConditionBatchKey,
// TreatmentKey, Coordinate, MappedPositionKey), their one total order and the structured text that
// messages use to name a plate. Texts order by their unsigned bytes, a proper prefix first, with no
// case folding or locale; an absent detail sorts before every present one, the empty text included.
// Comparison stops at the first differing field and never allocates.
// Thread-safety: plain values; a built key may be read from any number of threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/debug_text.hpp"

namespace tarvix::core {

inline std::strong_ordering compare_text(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  // memcmp compares as unsigned bytes, so "é" (0xC3 0xA9) sorts after "z".
  const int bytes = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (bytes != 0) return bytes < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

inline std::strong_ordering compare_detail(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  return a ? compare_text(*a, *b) : std::strong_ordering::equal;
}

// One text that names a thing; `Tag::type_name` is the name its structured text shows.
template <typename Tag>
struct TextId {
  std::string text;

  friend bool operator==(const TextId&, const TextId&) = default;
  friend std::strong_ordering operator<=>(const TextId& a, const TextId& b) { return compare_text(a.text, b.text); }
};

struct ConditionIdTag { static constexpr std::string_view type_name = "ConditionId"; };
struct SourcePlateIdTag { static constexpr std::string_view type_name = "SourcePlateId"; };
struct BatchIdTag { static constexpr std::string_view type_name = "BatchId"; };
struct ReplicateIdTag { static constexpr std::string_view type_name = "ReplicateId"; };

using ConditionId = TextId<ConditionIdTag>;
using SourcePlateId = TextId<SourcePlateIdTag>;
using BatchId = TextId<BatchIdTag>;
using ReplicateId = TextId<ReplicateIdTag>;

struct PlateKey {
  ConditionId condition;
  // Second part of the treatment name; absent and empty are different values.
  std::optional<std::string> detail;
  SourcePlateId source_plate;
  BatchId batch;
  ReplicateId replicate;

  friend bool operator==(const PlateKey&, const PlateKey&) = default;
  friend std::strong_ordering operator<=>(const PlateKey& a, const PlateKey& b) {
    if (const auto order = a.condition <=> b.condition; order != 0) return order;
    if (const auto order = compare_detail(a.detail, b.detail); order != 0) return order;
    if (const auto order = a.source_plate <=> b.source_plate; order != 0) return order;
    if (const auto order = a.batch <=> b.batch; order != 0) return order;
    return a.replicate <=> b.replicate;
  }
};

struct ConditionBatchKey {
  ConditionId condition;
  std::optional<std::string> detail;
  BatchId batch;

  friend bool operator==(const ConditionBatchKey&, const ConditionBatchKey&) = default;
  friend std::strong_ordering operator<=>(const ConditionBatchKey& a, const ConditionBatchKey& b) {
    if (const auto order = a.condition <=> b.condition; order != 0) return order;
    if (const auto order = compare_detail(a.detail, b.detail); order != 0) return order;
    return a.batch <=> b.batch;
  }
};

struct TreatmentKey {
  std::string condition;
  std::optional<std::string> detail;

  friend bool operator==(const TreatmentKey&, const TreatmentKey&) = default;
  friend std::strong_ordering operator<=>(const TreatmentKey& a, const TreatmentKey& b) {
    if (const auto order = compare_text(a.condition, b.condition); order != 0) return order;
    return compare_detail(a.detail, b.detail);
  }
};

// A position on a plate, both counted from 1; row 0 and column 0 never name a position.
struct Coordinate {
  std::uint16_t row = 0;
  std::uint16_t column = 0;

  friend bool operator==(const Coordinate&, const Coordinate&) = default;
  friend std::strong_ordering operator<=>(const Coordinate&, const Coordinate&) = default;
};

// One position of one treatment on one source plate.
struct MappedPositionKey {
  std::string condition;
  std::optional<std::string> detail;
  std::string source_plate;
  Coordinate coordinate;

  friend bool operator==(const MappedPositionKey&, const MappedPositionKey&) = default;
  friend std::strong_ordering operator<=>(const MappedPositionKey& a, const MappedPositionKey& b) {
    if (const auto order = compare_text(a.condition, b.condition); order != 0) return order;
    if (const auto order = compare_detail(a.detail, b.detail); order != 0) return order;
    if (const auto order = compare_text(a.source_plate, b.source_plate); order != 0) return order;
    return a.coordinate <=> b.coordinate;
  }
};

// The names other modules give to the plate order.
inline std::strong_ordering compare_plate_keys(const PlateKey& a, const PlateKey& b) { return a <=> b; }
inline bool plate_key_less(const PlateKey& a, const PlateKey& b) { return (a <=> b) < 0; }

// Structured text: ConditionId("c1"),
// PlateKey { condition: ConditionId("c1"), detail: None, source_plate: SourcePlateId("p1"), ... },
// always on one line.
template <typename Tag>
std::string debug_text(const TextId<Tag>& id) {
  return std::string(Tag::type_name) + "(" + debug_quote(id.text) + ")";
}
std::string debug_text(const PlateKey& key);
std::string debug_text(const ConditionBatchKey& key);
inline std::string debug_plate_key(const PlateKey& key) { return debug_text(key); }

// Field names of the serialized forms, in field order (also the order of their array forms).
inline constexpr std::array<std::string_view, 5> plate_key_field_names = {"condition", "detail", "source_plate", "batch",
                                                                          "replicate"};
inline constexpr std::array<std::string_view, 3> condition_batch_key_field_names = {"condition", "detail", "batch"};
inline constexpr std::array<std::string_view, 2> treatment_key_field_names = {"condition", "detail"};
inline constexpr std::array<std::string_view, 2> coordinate_field_names = {"row", "column"};

// The index in plate_key_field_names of the field a key text names, matched byte for byte;
// plate_key_field_names.size() (5) for any other text, which readers skip.
std::size_t identify_plate_key_field(std::string_view key);

}  // namespace tarvix::core
