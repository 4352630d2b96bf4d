#include "platform/csv_cuts.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/workers.hpp"

namespace tarvix::platform {
namespace {

// Where the reader stands between two bytes: at a record's start (blank lines are skipped there), at a
// later field's start, inside an unquoted field (or the plain rest of a quoted one), inside quotes, or
// just after a quote inside quotes (a second quote makes it a quote of the text, anything else ends
// the quoted part).
enum class CutState : std::uint8_t { record, field, plain, quoted, after_quote };
constexpr std::size_t kCutStates = 5;

struct Classes {
  char delimiter;
  char quote;
};

CutState next_state(CutState state, char byte, const Classes& classes) {
  const bool line_end = byte == '\r' || byte == '\n';
  switch (state) {
    case CutState::quoted: return byte == classes.quote ? CutState::after_quote : CutState::quoted;
    case CutState::plain:
      if (line_end) return CutState::record;
      return byte == classes.delimiter ? CutState::field : CutState::plain;
    case CutState::record:
    case CutState::field:
    case CutState::after_quote:
      if (line_end) return CutState::record;
      if (byte == classes.delimiter) return CutState::field;
      if (byte == classes.quote) return CutState::quoted;
      return CutState::plain;
  }
  return state;
}

// What a stretch does to a reader that enters it in a given state: the state it leaves in, and where
// (from the stretch's start) the first record begins.
struct Passage {
  CutState exit = CutState::record;
  std::optional<std::size_t> first_record;
};

Passage pass_bytes(std::string_view bytes, CutState state, const Classes& classes) {
  Passage passage;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char byte = bytes[at];
    if (!passage.first_record && state == CutState::record && byte != '\r' && byte != '\n') passage.first_record = at;
    state = next_state(state, byte, classes);
  }
  passage.exit = state;
  return passage;
}

// Without a quote in the stretch the passage is plain to see: quotes are never left, and from any
// other state the stretch's last byte decides the state, records starting after line ends.
Passage pass_bytes_without_quotes(std::string_view bytes, CutState state, const Classes& classes) {
  if (state == CutState::quoted) return Passage{CutState::quoted, std::nullopt};
  Passage passage;
  const char last = bytes.back();
  passage.exit = last == '\r' || last == '\n' ? CutState::record
                 : last == classes.delimiter   ? CutState::field
                                               : CutState::plain;
  std::size_t at = 0;
  if (state != CutState::record) {
    at = bytes.find_first_of("\r\n");
    if (at == std::string_view::npos) return passage;
  }
  at = bytes.find_first_not_of("\r\n", at);
  if (at != std::string_view::npos) passage.first_record = at;
  return passage;
}

using Passages = std::array<Passage, kCutStates>;

Passages passages_of(std::string_view bytes, const Classes& classes) {
  const bool has_quote = std::memchr(bytes.data(), classes.quote, bytes.size()) != nullptr;
  Passages passages;
  for (std::size_t s = 0; s < kCutStates; ++s) {
    const auto state = static_cast<CutState>(s);
    passages[s] = has_quote ? pass_bytes(bytes, state, classes) : pass_bytes_without_quotes(bytes, state, classes);
  }
  return passages;
}

}  // namespace

std::vector<std::size_t> csv_record_cuts(std::string_view text, const CsvOptions& options, std::size_t stretch_bytes) {
  const auto is_line_end = [](char byte) { return byte == '\r' || byte == '\n'; };
  if (options.comment || is_line_end(options.delimiter) || is_line_end(options.quote) ||
      options.delimiter == options.quote || stretch_bytes == 0 || text.size() <= stretch_bytes) {
    return {};
  }
  const Classes classes{options.delimiter, options.quote};
  const std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  const std::size_t stretches = (text.size() + stretch_bytes - 1) / stretch_bytes;
  // Each stretch is followed from every state at once; then the one true entry state is carried along.
  std::vector<Passages> passages(stretches);
  WorkerPool::shared_default().for_each_index(stretches, [&](std::size_t k) {
    const std::size_t begin = std::max(start, k * stretch_bytes);
    const std::size_t end = std::min(text.size(), (k + 1) * stretch_bytes);
    if (begin < end) passages[k] = passages_of(text.substr(begin, end - begin), classes);
  });
  std::vector<std::size_t> cuts;
  CutState state = CutState::record;
  for (std::size_t k = 0; k < stretches; ++k) {
    const std::size_t begin = std::max(start, k * stretch_bytes);
    if (begin >= std::min(text.size(), (k + 1) * stretch_bytes)) continue;
    const Passage& passage = passages[k][static_cast<std::size_t>(state)];
    if (k > 0 && passage.first_record) cuts.push_back(begin + *passage.first_record);
    state = passage.exit;
  }
  return cuts;
}

}  // namespace tarvix::platform
