/*
 * Wraps RE2: a pattern is compiled once, with its length, syntax and group names checked, and then
 * searched for in texts. A match holds views into the searched text, so that text must outlive it,
 * and looks group names up in the compiled pattern. Exhausted memory while compiling or searching
 * comes back as an error value.
 */
#include "platform/regex.hpp"

#include <re2/re2.h>

#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/memory_exhaustion.hpp"

namespace tarvix::platform {
namespace {

std::shared_ptr<const re2::RE2> compile_pattern(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);  // a library never writes to the program's streams
  // A pattern whose compiled form does not fit this budget fails `ok()` in `compile`.
  options.set_max_mem(kMaxRegexMemoryBytes);
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  // Among alternatives starting at the same place the earlier one wins: `a|ab` takes "a" from
  // "ab".
  options.set_longest_match(false);
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// An empty view without storage would make every group look absent; give it a place to point at.
std::string_view with_storage(std::string_view text) {
  // Static, so the address is the same on every call and stays valid for matches that point at it.
  static constexpr char kEmpty[] = "";
  return text.data() == nullptr ? std::string_view(kEmpty, 0) : text;
}

// This engine lets two groups share a name, which would leave a name's group to chance: refused.
std::optional<std::string> repeated_group_name(const re2::RE2& pattern) {
  std::set<std::string_view> seen;
  // This map runs from index to name, so a repeated name shows up twice; a map keyed by name holds
  // it once.
  for (const auto& [index, name] : pattern.CapturingGroupNames()) {
    if (!seen.insert(name).second) return name;
  }
  return std::nullopt;
}

CoreError matching_out_of_memory() {
  return CoreError::invalid_configuration("not enough memory to match a regular expression");
}

}  // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  if (pattern.size() > kMaxRegexPatternBytes) {
    return std::unexpected("regular expression is longer than " + std::to_string(kMaxRegexPatternBytes) + " bytes");
  }
  try {
    auto compiled = compile_pattern(pattern);
    if (!compiled->ok()) return std::unexpected(compiled->error());
    if (const auto repeated = repeated_group_name(*compiled)) {
      return std::unexpected("duplicate capture group name: " + *repeated);
    }
    return Regex(std::move(compiled));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("out of memory"));
  }
}

bool Regex::declares_group(std::string_view name) const {
  const auto& names = pattern_->NamedCapturingGroups();
  return names.find(std::string(name)) != names.end();
}

Result<std::optional<RegexMatch>> Regex::search(std::string_view text) const {
  text = with_storage(text);
  return catch_memory_exhaustion(
      [&]() -> Result<std::optional<RegexMatch>> {
        // Slot 0 is the whole match, so group n sits at index n: `(a)(b)?` needs three slots.
        const int count = 1 + pattern_->NumberOfCapturingGroups();
        std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(count));
        const re2::StringPiece subject(text.data(), text.size());
        if (!pattern_->Match(subject, 0, text.size(), re2::RE2::UNANCHORED, pieces.data(), count)) {
          return std::optional<RegexMatch>();
        }
        std::vector<std::optional<std::string_view>> groups;
        groups.reserve(pieces.size());
        for (const auto& piece : pieces) {
          // A null pointer marks a group that took no part, while one that matched nothing has an
          // address and size 0. Searching "a" with `(a)(b)?` leaves group 2 absent.
          if (piece.data() == nullptr) {
            groups.emplace_back();
          } else {
            groups.emplace_back(std::string_view(piece.data(), piece.size()));
          }
        }
        return std::optional<RegexMatch>(RegexMatch(pattern_, std::move(groups)));
      },
      matching_out_of_memory);
}

Result<std::optional<RegexMatch>> Regex::match_whole(std::string_view text) const {
  // Done here as well as in `search`, so that the address compared below is the one the match was
  // made on, even for an empty text.
  text = with_storage(text);
  auto found = TARVIX_TRY(search(text));
  if (!found) return found;
  const std::string_view whole = found->text();
  if (whole.data() != text.data() || whole.size() != text.size()) return std::optional<RegexMatch>();
  return found;
}

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
  const auto& names = pattern_->NamedCapturingGroups();
  const auto index = names.find(std::string(name));
  if (index == names.end()) return std::nullopt;
  // The index fits because `search` makes a slot for every group the pattern has. An absent result
  // means either an undeclared name or a group that took no part; `declares_group` tells them
  // apart.
  return groups_[static_cast<std::size_t>(index->second)];
}

}  // namespace tarvix::platform
