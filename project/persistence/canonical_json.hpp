// The canonical text of the JSON values that configuration hashes digest and that stage records embed:
// compact (no whitespace at all), object members in ascending byte order of their keys at every depth
// (of a key given twice only the last member), texts escaping only the quotation mark, the backslash
// and bytes below 0x20 (\b \t \n \f \r by name, the others as \u00 and two lower-case hex digits),
// every other byte written as it is.
//
// Reals take the program's one JSON number notation, fixed for good because every configuration hash
// digests it: the shortest digits that read back to the same double; plain for decimal exponents
// -5..15, a whole number keeping ".0" ("2.0", "100.0", "0.05", "0.00001"), else scientific with a
// signed exponent only when negative ("1e-12", "1.5e-6") and "+" when positive ("1e+16"); "-0.0" for
// negative zero; NaN and the infinities as null. Unsigned integers are written in decimal.
//
// The settings values themselves come from the settings records' own builders (keys as in the
// project file, absent calculation fixes left out, absent optional values null).
// Thread-safety: stateless functions.
#pragma once

#include <string>

#include "core/settings/analysis_profile.hpp"
#include "platform/json_value.hpp"

namespace tarvix::project {

std::string canonical_json_text(const platform::JsonValue& value);

// Reduces every object, at every depth, to the last member of each key, as a parsed record is read:
// a key the text repeats keeps its last value. The value's depth is the parser's, so it is bounded.
void keep_last_of_repeated_keys(platform::JsonValue& value);

// The bare profile text.
platform::JsonValue analysis_profile_to_json_value(core::AnalysisProfile profile);

}  // namespace tarvix::project
