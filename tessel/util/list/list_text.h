// The conversions between the element types of the typed lists (integers, 32-bit and 64-bit
// floats, texts) and the failure texts of the list operations.
//
// Texts of floats:
// - FixedText: exactly six digits after the point, rounded to nearest from the exact stored value;
//   not-a-number is "NaN", the infinities "+Inf" and "-Inf".
// - ShortestText: the fewest digits that read back to the same value at the element's precision,
//   in exponent form ("1e+06", "1.5e-07": at least two exponent digits) when the decimal exponent
//   is below -4 or 6 and above, plain otherwise ("123456", "0.0001"); "NaN", "+Inf", "-Inf".
// Parsing:
// - ParseInt: the whole text is a base-10 integer with an optional "+" or "-" that fits 64 bits.
// - ParseFloat32 / ParseFloat64: the whole text is an optionally signed decimal number (digits,
//   an optional fraction, an optional exponent) or one of the words inf, infinity and nan in any
//   letter case; rounded to nearest at the width; too large for the width fails, too small gives
//   zero of the text's sign.
// A failed parse raises std::invalid_argument with " Parse error string(" + text + suffix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessel::list {

// Truncation toward zero; not-a-number and values outside the int64 range give INT64_MIN.
int64_t FloatToInt(double d);
// Nearest 32-bit float; magnitudes beyond the float range round to an infinity.
float DoubleToFloat(double d);

std::string IntText(int64_t v);
std::string FixedText(double d);
std::string ShortestText(double d);
std::string ShortestText(float f);

int64_t ParseInt(std::string_view text, const char* suffix);
float ParseFloat32(std::string_view text, const char* suffix);
double ParseFloat64(std::string_view text, const char* suffix);

// Position checks. A position at or beyond size raises std::out_of_range with the text of a read
// ("Index out of bounds  Index:  5 , Size:  3\n") or of a change ("Index out of bounds Index:  5
// , Size:  3\n"); a negative position raises std::out_of_range without that text.
void CheckGetIndex(int64_t pos, int64_t size);
void CheckSetIndex(int64_t pos, int64_t size);

// Raised by growth beyond the largest table a list may have.
[[noreturn]] void ThrowTooBig();

}  // namespace tessel::list
