// Text operations used all over the agent. Texts are UTF-8 byte strings; nothing here requires
// them to be valid UTF-8, and no operation reads past its input or fails on broken bytes.
//
// White space is the Unicode White_Space set (the ASCII blank, tab, line feed, vertical tab, form
// feed and carriage return, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
//
// Searches "without regard to case" fold ASCII letters and compare every other byte as it is, so
// every offset they find is an offset in the text as written and a cut never lands inside a
// character of a valid UTF-8 text.
//
// Every function is pure and may run on any thread at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace tessel::stringutil {

// The pieces of s between runs of any of the characters of delims (UTF-8 characters); empty
// pieces are left out. When s or delims is empty: a list with s as its one element.
std::vector<std::string> Tokenizer(std::string_view s, std::string_view delims);

// The pieces of s between the occurrences of sep, empty pieces kept (s empty: one empty piece).
// An empty sep gives s as the one piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The characters of s whose first byte lies before byte offset n, in order. A byte that does not
// start a valid UTF-8 sequence counts as one character and comes out as U+FFFD, so the result
// can be longer than n bytes; it never ends in a cut character.
std::string TruncateRune(std::string_view s, int64_t n);

// s when it is at most n bytes long, else its first n bytes (a character may be split). A
// negative n on a non-empty text throws std::out_of_range.
std::string Truncate(std::string_view s, int64_t n);

// The text between the first `start` and the following `end`, both found without regard to
// case, trimmed of white space. No `start`: the empty text. An empty or missing `end`: up to the
// end of s.
std::string Substring(std::string_view s, std::string_view start, std::string_view end);

// The trimmed parts of s before and after the first sep, found without regard to case; two empty
// texts when sep does not occur.
std::pair<std::string, std::string> ToPair(std::string_view s, std::string_view sep);

// The part of s after the last occurrence of sep; s itself when sep does not occur.
std::string CutLastString(std::string_view s, std::string_view sep);

// s without leading and trailing white space.
std::string TrimEmpty(std::string_view s);
// The same as a view into s (no copy); the caller keeps s alive.
std::string_view TrimView(std::string_view s);

// True when some element, trimmed and upper-cased, equals s trimmed and upper-cased. Upper-casing
// covers the ASCII letters; other bytes must match exactly.
bool InArray(std::string_view s, std::span<const std::string> list);

// The decimal texts of the numbers joined by sep; the empty text for an empty list.
std::string ArrayInt16ToString(std::span<const int16_t> values, std::string_view sep);

// The text read as a signed decimal number: an optional sign, then ASCII digits only, no blanks.
// 0 when it is empty, not a number or out of range.
int32_t ParseInt32(std::string_view s);
int64_t ParseInt64(std::string_view s);

// The empty text for 0, else v in decimal.
std::string ParseStringZeroToEmpty(int64_t v);

// h = 0, then h = 31 * h + b for every byte b (0 to 255), wrapping on 64 bits.
int64_t HashCode(std::string_view s);

// The pattern "\\[0-9]{3}" (a backslash followed by exactly three decimal digits), compiled once
// on first use.
const re2::RE2& LinuxPattern();

}  // namespace tessel::stringutil
