// Unicode character properties that the structured text escapes by: printable and grapheme extend,
// from range tables generated out of the Unicode character database (scripts/gen-unicode-tables).
// Thread-safety: stateless lookups in constant tables; safe from any thread.
#pragma once

namespace tarvix::platform {

// False for unassigned code points and for control, format, surrogate, private-use and separator
// characters (the space U+0020 excepted); true for everything else.
bool is_printable(char32_t c);
// True for the characters that attach to the one before them (combining marks and the like).
bool is_grapheme_extend(char32_t c);

}  // namespace tarvix::platform
