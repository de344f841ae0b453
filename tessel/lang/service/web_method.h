// HTTP method codes of the transaction record's HttpMethod field, and the two tables between
// method texts and codes. The tables are built on first use and never change afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// winnt.h defines DELETE as a macro; keep the method constant's name usable next to it.
#pragma push_macro("DELETE")
#undef DELETE

namespace tessel::service {

inline constexpr uint8_t GET = 1;
inline constexpr uint8_t POST = 2;
inline constexpr uint8_t PUT = 3;
inline constexpr uint8_t DELETE = 4;
inline constexpr uint8_t PATCH = 5;
inline constexpr uint8_t OPTIONS = 6;
inline constexpr uint8_t HEAD = 7;
inline constexpr uint8_t TRACE = 8;

// Method text (upper case, exactly "GET", "POST", ...) to code.
const std::map<std::string, uint8_t, std::less<>>& WebMethodName();
// Code to method text.
const std::map<uint8_t, std::string>& WebMethodValue();

// The code of a method text, 0 for a text outside the table (the match is case-sensitive).
uint8_t WebMethodCode(std::string_view method);

}  // namespace tessel::service

#pragma pop_macro("DELETE")
