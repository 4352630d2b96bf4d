// Paths as the operating system gives them: byte strings where only "/" separates names. Orders paths
// component by component and shows them as text.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core_error.hpp"

namespace tarvix::platform {

// Compares the components of two paths in turn: the root, then "." (kept only at the start of a
// relative path), "..", and names as byte strings, in that kind order. Repeated separators, a trailing
// separator and interior "." are ignored; a path whose components lead another's comes first. So
// "/a/b/c" sorts before "/a/b-c", unlike a plain byte comparison.
std::strong_ordering compare_path_components(std::string_view a, std::string_view b);

// A text whose byte order (as unsigned bytes) is the order of compare_path_components, equal exactly
// when it finds two paths equal: for hashing paths, or for sorting many by keys made once.
std::string path_components_key(std::string_view path);

struct PathComponentLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return compare_path_components(a.native(), b.native()) < 0;
  }
};

// The last component when it is a name: repeated and trailing separators and "." components are
// ignored; a path that ends in "..", is only a root or is empty has none ("a/b/" and "a/b/." give "b").
std::optional<std::string_view> file_name(std::string_view path);
// The part of the last component after its last dot, where that dot is not the component's first
// character: "a/b.tar.gz" gives "gz", "a/.tarvixt" and "a/b" give none, "a/b." gives the empty text.
std::optional<std::string_view> file_extension(std::string_view path);
// The file name without the last extension: "a/b.tar.gz" gives "b.tar", "a/b." gives "b", "a/.hidden"
// and "a/b" keep the whole name; none where `file_name` gives none.
std::optional<std::string_view> file_stem(std::string_view path);
// The byte with an ASCII capital letter lowered; every other byte kept.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Whether two texts are equal when ASCII letters are compared without regard to case ("TOML", "toml").
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// The text with its ASCII letters lowered; every other byte kept ("Größe" gives "größe").
std::string ascii_lowercase(std::string_view text);
// Whether the path's extension equals `extension` without regard to ASCII letter case.
bool has_extension_ignoring_case(std::string_view path, std::string_view extension);

// The path's bytes as UTF-8 text, each invalid sequence shown as U+FFFD: the text a record stores or a
// hash is made over. A person reads a path through printed_path instead.
std::string display_path(const std::filesystem::path& path);

// The one form in which a path reaches the user, from its own bytes: each run of control characters
// (C0, DEL, C1) and bytes that are not UTF-8 written $'\xNN...', as a POSIX shell with $'' quoting
// reads it, every other character as it is ("a\x1bb\xff" gives a$'\x1b'b$'\xff'). Nothing is lost,
// and nothing that could drive a terminal is printed.
std::string printed_path(std::string_view bytes);
// The same, with the printable text between single quotes and every apostrophe written '"'"', so that
// a shell turns it back into the very bytes; the empty text gives ''. For a path in a printed command:
// "a\x1bb" gives 'a'$'\x1b''b'.
std::string quote_shell_argument(std::string_view bytes);
// The printed form of the path's canonical form (absolute, links resolved) when the system can
// resolve it, else of the path as given. Never fails.
std::string display_path_canonical(const std::filesystem::path& path);

}  // namespace tarvix::platform
