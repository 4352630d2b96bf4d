// The closed enumerations of the settings records: each one's file texts in declaration order, and
// the lookups between values and texts that the readers, writers and messages share.
// Thread-safety: constant tables; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tarvix::core {

// Specialised per enumeration with `static constexpr std::array<std::string_view, N> file`, the file
// text of each value at the value's position.
template <typename E>
struct SettingsEnumTexts;

template <typename E>
constexpr std::span<const std::string_view> settings_enum_texts() {
  return SettingsEnumTexts<E>::file;
}

template <typename E>
constexpr std::string_view settings_enum_text(E value) {
  return SettingsEnumTexts<E>::file[static_cast<std::size_t>(value)];
}

// Exact comparison: letter case, hyphens and underscores all matter.
template <typename E>
constexpr std::optional<E> find_settings_enum_text(std::string_view text) {
  const auto& texts = SettingsEnumTexts<E>::file;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace tarvix::core
