// json_number.h: how the JSON readers turn number texts into values and render them in errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallyglass::detail {

// ParsedInteger classifies integer text the way it is exposed to readers: a non-negative
// integer up to 2^64-1 is unsigned, a negative one down to -2^63 is signed, anything else
// (larger magnitudes, and -0) is a floating point number.
struct ParsedInteger {
  enum Class { Unsigned, Signed, Float } cls;
  std::uint64_t magnitude;
};

// classify_integer classifies the text of an Integer value.
ParsedInteger classify_integer(std::string_view text);

// number_value is the double nearest to a JSON number's text.
double number_value(std::string_view text);

// shortest_float_text writes a double in its shortest round-trip digits: "1000.0", "0.5",
// "1e-7", "1.5e300"; it always shows a decimal point or an exponent.
std::string shortest_float_text(double value);

}  // namespace tallyglass::detail
