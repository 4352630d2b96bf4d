#include "platform/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/path_resolution.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform {

namespace {

// Declaration order is the order of component kinds.
enum class ComponentKind { Root, CurrentDir, ParentDir, Name };

struct Component {
  ComponentKind kind;
  std::string_view name;

  std::strong_ordering operator<=>(const Component& other) const {
    if (auto order = kind <=> other.kind; order != 0) return order;
    return name.compare(other.name) <=> 0;
  }
};

// Yields the components of a path one at a time, without allocating.
class ComponentReader {
 public:
  explicit ComponentReader(std::string_view path) : rest_(path) {}

  std::optional<Component> next() {
    if (at_start_) {
      at_start_ = false;
      if (rest_.starts_with('/')) return Component{ComponentKind::Root, {}};
      if (rest_ == "." || rest_.starts_with("./")) {
        rest_.remove_prefix(1);
        return Component{ComponentKind::CurrentDir, {}};
      }
    }
    while (true) {
      const auto start = rest_.find_first_not_of('/');
      if (start == std::string_view::npos) return std::nullopt;
      rest_.remove_prefix(start);
      const auto name = rest_.substr(0, rest_.find('/'));
      rest_.remove_prefix(name.size());
      if (name == ".") continue;
      if (name == "..") return Component{ComponentKind::ParentDir, {}};
      return Component{ComponentKind::Name, name};
    }
  }

 private:
  std::string_view rest_;
  bool at_start_ = true;
};

}  // namespace

std::strong_ordering compare_path_components(std::string_view a, std::string_view b) {
  ComponentReader left(a), right(b);
  while (true) {
    const auto x = left.next();
    const auto y = right.next();
    if (!x || !y) return x.has_value() <=> y.has_value();
    if (auto order = *x <=> *y; order != 0) return order;
  }
}

// Each component as its kind's byte, then a name's bytes and an end mark of two zero bytes, which
// sorts before every byte a name goes on with: a zero byte in a name is written as zero and one.
std::string path_components_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 8);
  ComponentReader reader(path);
  while (const auto component = reader.next()) {
    key.push_back(static_cast<char>('0' + static_cast<int>(component->kind)));
    if (component->kind != ComponentKind::Name) continue;
    for (const char byte : component->name) {
      key.push_back(byte);
      if (byte == '\0') key.push_back('\1');
    }
    key.append(2, '\0');
  }
  return key;
}

std::optional<std::string_view> file_name(std::string_view path) {
  ComponentReader reader(path);
  std::optional<Component> last;
  while (const auto component = reader.next()) last = component;
  if (!last || last->kind != ComponentKind::Name) return std::nullopt;
  return last->name;
}

std::optional<std::string_view> file_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string_view> file_stem(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

bool has_extension_ignoring_case(std::string_view path, std::string_view extension) {
  const auto found = file_extension(path);
  return found && equals_ignoring_ascii_case(*found, extension);
}

std::string display_path(const std::filesystem::path& path) { return to_lossy_utf8(path.native()); }

namespace {

// The length of the UTF-8 character that starts `text` when it is printable (not a C0 or C1 control
// character nor DEL); 0 when it is a control character or its bytes are not UTF-8.
std::size_t printable_character_length(std::string_view text) {
  const std::size_t length = valid_utf8_prefix_length(text.substr(0, std::min<std::size_t>(text.size(), 4)));
  const auto lead = static_cast<unsigned char>(text.front());
  if (length == 0) return 0;
  if (lead < 0x80) return lead < 0x20 || lead == 0x7F ? 0 : 1;
  const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (length < size) return 0;
  // U+0080 to U+009F: C2 80 to C2 9F.
  if (lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) return 0;
  return size;
}

// Printable runs as they are (between single quotes when `quoted`), every other byte as \xNN inside
// $'...', a run of such bytes sharing one.
std::string printed_bytes(std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string printed;
  printed.reserve(text.size() + 2);
  bool in_quotes = false;
  bool in_escapes = false;
  while (!text.empty()) {
    const std::size_t length = printable_character_length(text);
    if (length == 0) {
      if (in_quotes) printed += '\'';
      if (!in_escapes) printed += "$'";
      in_quotes = false;
      in_escapes = true;
      const auto byte = static_cast<unsigned char>(text.front());
      printed += "\\x";
      printed += kHex[byte >> 4];
      printed += kHex[byte & 0x0F];
      text.remove_prefix(1);
      continue;
    }
    if (in_escapes) printed += '\'';
    in_escapes = false;
    if (quoted && !in_quotes) printed += '\'';
    in_quotes = quoted;
    if (quoted && text.front() == '\'') {
      printed += "'\"'\"'";
    } else {
      printed.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  if (in_quotes || in_escapes) printed += '\'';
  if (quoted && printed.empty()) return "''";
  return printed;
}

}  // namespace

std::string printed_path(std::string_view bytes) { return printed_bytes(bytes, false); }

std::string quote_shell_argument(std::string_view bytes) { return printed_bytes(bytes, true); }

std::string display_path_canonical(const std::filesystem::path& path) {
  const auto resolved = resolved_path(path);
  return printed_path(resolved ? resolved->native() : path.native());
}

}  // namespace tarvix::platform
