// Number text: parsing numbers from text cells and settings, and writing 64-bit floats as the
// shortest text that reads back as the same value, in each layout the program's files use.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <string>

namespace tarvix {

// Generic JSON number rule: plain notation for decimal exponents -5..15 ("100.0", "0.00012"),
// otherwise "1e+16", "1.5e-6"; zero "0.0", negative zero "-0.0"; NaN and infinities "null".
std::string json_number_text(double value);
// Flat-command JSON encodings: "3.0", "0.00001", "1e16", "1.5e-7" (no plus sign); non-finite "null".
std::string flat_json_number_text(double value);
// Positional cells: never an exponent, no fraction for whole values ("2", "0.0000001", "-0");
// "NaN", "inf", "-inf" for the non-finite values.
std::string positional_number_text(double value);

}  // namespace tarvix
