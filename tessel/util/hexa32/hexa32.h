// The signed base-32 number text of access keys and transaction ids: "0" to "9" for 0 to 9, "x"
// and the base-32 digits for values from 10 up, "z" and the digits of the magnitude for negative
// values, "z8000000000000" for the most negative. Digits are "0"-"9" then "a"-"v", most
// significant first, no leading zeros. Pure functions, no allocation beyond the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessel::hexa32 {

inline constexpr char PLUS = 'x';   // prefix of values from 10 up
inline constexpr char MINUS = 'z';  // prefix of negative values

std::string ToString32(int64_t v);

// Reads a number text: "" gives 0; "x" and digits the magnitude; "z" and digits minus the
// magnitude ("z8000000000000" the most negative value); any other text a signed decimal number
// (optional sign, digits only), 0 when it is not one. A digit counts "0"-"9" as 0-9 and letters
// of either case as 10-35 ("w"-"z" included, unchecked against the base), anything else as 0; a
// magnitude beyond 2^63 - 1 reads as 0.
int64_t ToLong32(std::string_view s);

}  // namespace tessel::hexa32
