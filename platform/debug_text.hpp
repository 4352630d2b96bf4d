// Renders texts the way messages quote them: between double quotes, with \" \\ \t \r \n \0 escaped
// and every non-printable character or combining mark written as \u{hex}; or bare, where nothing needs
// escaping.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvix {

// Bytes of `text` that are not valid UTF-8 show as U+FFFD, as in a lossy conversion.
std::string debug_quote(std::string_view text);
// The text itself when debug_quote would escape none of its characters, else debug_quote of it: how a
// message shows a name read from a file, never passing a control character or NUL through raw.
std::string debug_quote_if_escaped(std::string_view text);
// "None" or "Some(<quoted>)".
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace tarvix
