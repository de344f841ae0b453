/*
 * Cuts, trims, searches and converts byte strings that may hold broken UTF-8. One decoder, which
 * takes at least one byte per call, serves the tokenizer, the character-wise truncation and the
 * trimming, so their loops advance on any input. Searches without regard to case fold single bytes
 * in place instead of making a lower-cased copy, which keeps their offsets valid in the original
 * text. Substring and ToPair locate their cuts with that search, trim views and copy only the
 * final parts. The one object that outlives a call is the compiled pattern.
 */
#include "tessel/util/stringutil/stringutil.h"

#include <re2/re2.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace tessel::stringutil {
namespace {

// Also a character that a text may really contain (EF BF BD). That one decodes with size 3, a
// broken byte with size 1, so the size tells them apart.
constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t size;  // bytes taken from the text, at least 1
};

// Decodes the character at s[pos] (pos < s.size()). Overlong forms, surrogates, code points past
// U+10FFFF and cut sequences are one invalid byte, reported as U+FFFD of size 1.
Rune DecodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  char32_t v;
  // The leads C0 and C1 could only spell values below 0x80, so they are left out here and end in
  // the error branch, as do stray continuation bytes and leads from F5 up.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    v = b0 & 0x0F;
    // After E0 a second byte below A0 would spell a value under U+0800, which has a shorter form.
    // After ED one above 9F would give a surrogate, starting at U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    v = b0 & 0x07;
    // The same for four bytes: F0 needs at least 90 to reach U+10000, and F4 90 would already be
    // U+110000, past the last code point.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // The length test has to come first: it keeps p[1], and the later bytes read in the loop, inside
  // the text.
  if (left < need || p[1] < lo || p[1] > hi) return {kRuneError, 1};
  // Each further byte adds six bits: C3 A9 starts with v = 3 and gives 3 * 64 + 0x29 = 0xE9.
  v = (v << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return {kRuneError, 1};
    v = (v << 6) | (p[i] & 0x3F);
  }
  return {v, need};
}

// Writes r in its shortest form, the reverse of DecodeRune. r must be a valid code point, as no
// range is checked here; U+FFFD comes out as EF BF BD.
void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// U+2000 to U+200A is tested as a range in the default branch. The zero-width space U+200B lies
// just past it and does not count.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Byte length of the white-space character that ends s, or 0. Every white-space character
// starts with an ASCII or lead byte, so matching the last one to three bytes is exact.
size_t TrailingSpace(std::string_view s) {
  const size_t n = s.size();
  if (n == 0) return 0;
  const auto last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return IsSpaceRune(last) ? 1 : 0;
  // The only two-byte white-space characters, U+0085 and U+00A0, share the lead C2, so no other
  // two-byte lead needs a look.
  if (n >= 2 && static_cast<unsigned char>(s[n - 2]) == 0xC2) {
    const Rune r = DecodeRune(s, n - 2);
    return r.size == 2 && IsSpaceRune(r.value) ? 2 : 0;
  }
  if (n >= 3) {
    const auto lead = static_cast<unsigned char>(s[n - 3]);
    if (lead >= 0xE0 && lead <= 0xEF) {
      const Rune r = DecodeRune(s, n - 3);
      return r.size == 3 && IsSpaceRune(r.value) ? 3 : 0;
    }
  }
  // No white-space character takes four bytes, so nothing further back has to be tried.
  return 0;
}

// Does not depend on the locale, and leaves bytes from 0x80 up unchanged even where char is
// signed.
char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// Offset of the first occurrence of needle in hay at or after from, ASCII letters folded;
// npos when there is none. An empty needle is found at from.
size_t FindFold(std::string_view hay, std::string_view needle, size_t from) {
  // Keeps hay.size() - from below from wrapping around to a huge number.
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  if (needle.size() > hay.size() - from) return std::string_view::npos;
  const char first = FoldAscii(needle[0]);
  // Last offset at which the needle still fits: 5 bytes of hay and 2 of needle give 3. The check
  // above guarantees that from does not lie past it.
  const size_t last = hay.size() - needle.size();
  for (size_t i = from; i <= last; ++i) {
    if (FoldAscii(hay[i]) == first &&
        EqualFoldAscii(hay.substr(i + 1, needle.size() - 1), needle.substr(1))) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Returns 0 for every failure, so a caller cannot tell a broken text from a written "0".
template <typename T>
T ParseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus sign of its own; after a plus only digits may follow.
    if (s.empty() || s[0] == '-') return 0;
  }
  T v{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both tests are needed: "12a" parses as 12 without an error but stops at the letter, while a
  // number too large for T is consumed whole and reported only through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::vector<std::string> Tokenizer(std::string_view s, std::string_view delims) {
  std::vector<std::string> out;
  if (s.empty() || delims.empty()) {
    out.emplace_back(s);
    return out;
  }
  bool ascii = true;
  for (char c : delims) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::vector<char32_t> runes;
  std::array<bool, 128> table{};
  if (ascii) {
    for (char c : delims) table[static_cast<unsigned char>(c)] = true;
  } else {
    // A broken byte among the delimiters becomes U+FFFD and then matches any broken byte of s as
    // well as a real U+FFFD.
    for (size_t i = 0; i < delims.size();) {
      const Rune r = DecodeRune(delims, i);
      runes.push_back(r.value);
      i += r.size;
    }
  }
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    bool delim;
    if (ascii) {
      // ASCII bytes never occur inside a multi-byte character, so a byte scan is exact.
      const auto b = static_cast<unsigned char>(s[i]);
      // The range test must stay in front, since the table has entries for 0 to 127 only.
      delim = b < 0x80 && table[b];
    } else {
      const Rune r = DecodeRune(s, i);
      size = r.size;
      delim = false;
      for (char32_t d : runes) delim = delim || d == r.value;
    }
    if (delim) {
      // Skips empty pieces: in "a,,b" the second comma sits at offset 2, where start already is.
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + size;
    }
    i += size;
  }
  if (s.size() > start) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty sep would be found at start again and again without moving on, so the loop would not
  // end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // Adds the rest even when it is empty: "a=>b=>" cut at "=>" leaves start at 6, the end of the
  // text, and yields a third, empty piece.
  out.emplace_back(s.substr(start));
  return out;
}

std::string TruncateRune(std::string_view s, int64_t n) {
  std::string out;
  if (n <= 0) return out;
  // Limits where a character may start, not where it ends. Comparing in 64 bits before the cast
  // keeps a huge n from being cut down.
  const size_t limit = static_cast<uint64_t>(n) < s.size() ? static_cast<size_t>(n) : s.size();
  // A character that starts on the last allowed byte can reach three bytes further. Broken bytes
  // grow to three each and may still make the string reallocate.
  out.reserve(limit + 3);
  for (size_t i = 0; i < limit;) {
    const Rune r = DecodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) {
      AppendRune(&out, kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string Truncate(std::string_view s, int64_t n) {
  if (s.empty()) return {};
  // Has to come before the casts below, where -1 would turn into the largest unsigned value and
  // let the whole text through.
  if (n < 0) throw std::out_of_range("truncate: negative length " + std::to_string(n));
  if (s.size() <= static_cast<uint64_t>(n)) return std::string(s);
  return std::string(s.substr(0, static_cast<size_t>(n)));
}

std::string Substring(std::string_view s, std::string_view start, std::string_view end) {
  const size_t a = FindFold(s, start, 0);
  if (a == std::string_view::npos) return {};
  const size_t from = a + start.size();
  size_t to = s.size();
  // An empty end is skipped because the search would find it right at from and the result would be
  // empty. Searching from there also keeps an end text that stands before the start from matching.
  if (!end.empty()) {
    const size_t b = FindFold(s, end, from);
    if (b != std::string_view::npos) to = b;
  }
  return std::string(TrimView(s.substr(from, to - from)));
}

// A missing sep gives the same two empty texts as an s made of sep alone. An empty sep is found at
// offset 0, so all of s lands in the second part.
std::pair<std::string, std::string> ToPair(std::string_view s, std::string_view sep) {
  const size_t at = FindFold(s, sep, 0);
  if (at == std::string_view::npos) return {};
  return {std::string(TrimView(s.substr(0, at))), std::string(TrimView(s.substr(at + sep.size())))};
}

std::string CutLastString(std::string_view s, std::string_view sep) {
  // Compares bytes exactly, unlike ToPair. An empty sep is found at the end of s, which gives the
  // empty text.
  const size_t at = s.rfind(sep);
  if (at == std::string_view::npos) return std::string(s);
  return std::string(s.substr(at + sep.size()));
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s, 0);
    if (r.value == kRuneError || !IsSpaceRune(r.value)) break;
    s.remove_prefix(r.size);
  }
  // The front is decoded forwards, but the end has to be recognised backwards. The loop stops at
  // the first ending that is not white space, or when the view is empty.
  for (size_t n; (n = TrailingSpace(s)) != 0;) s.remove_suffix(n);
  return s;
}

std::string TrimEmpty(std::string_view s) {
  return std::string(TrimView(s));
}

bool InArray(std::string_view s, std::span<const std::string> list) {
  const std::string_view want = TrimView(s);
  for (const std::string& e : list) {
    if (EqualFoldAscii(TrimView(e), want)) return true;
  }
  return false;
}

std::string ArrayInt16ToString(std::span<const int16_t> values, std::string_view sep) {
  std::string out;
  // The longest value, "-32768", takes six characters, so the conversion cannot run out of room.
  // No terminator is written; r.ptr marks the end.
  char tmp[8];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(sep);
    const auto r = std::to_chars(tmp, tmp + sizeof(tmp), values[i]);
    out.append(tmp, r.ptr);
  }
  return out;
}

int32_t ParseInt32(std::string_view s) {
  return ParseDecimal<int32_t>(s);
}

int64_t ParseInt64(std::string_view s) {
  return ParseDecimal<int64_t>(s);
}

std::string ParseStringZeroToEmpty(int64_t v) {
  if (v == 0) return {};
  // The smallest 64-bit value takes 20 characters with its sign.
  char tmp[24];
  const auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  return std::string(tmp, r.ptr);
}

int64_t HashCode(std::string_view s) {
  // Eight bytes at a time: h = h * 31^8 + (b0 * 31^7 + ... + b7), the inner sum formed in SIMD
  // lanes within one 64-bit word. Every lane stays below its width (pairs below 2^16, quads below
  // 2^32), so the sum is exact and the result equals the byte-by-byte recurrence; the serial
  // chain costs one multiply per eight bytes instead of one per byte.
  constexpr uint64_t kP2 = 31 * 31, kP4 = kP2 * kP2, kP8 = kP4 * kP4;
  constexpr uint64_t kLo8 = 0x00FF00FF00FF00FFull, kLo16 = 0x0000FFFF0000FFFFull;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  uint64_t h = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // The lane arithmetic needs the first byte of the text in the lowest eight bits, as a
    // little-endian load puts it.
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    // Each 16-bit lane becomes b0 * 31 + b1, at most 255 * 31 + 255 = 8160. The next step yields
    // at most 8160 * 962 = 7849920, well within 32 bits.
    const uint64_t pairs = (w & kLo8) * 31 + ((w >> 8) & kLo8);
    const uint64_t quads = (pairs & kLo16) * kP2 + ((pairs >> 16) & kLo16);
    h = h * kP8 + ((quads & 0xFFFFFFFFull) * kP4 + (quads >> 32));
  }
  // Handles the last zero to seven bytes one at a time: "abc" goes 97, 3105, 96354.
  for (; n > 0; ++p, --n) h = 31 * h + *p;
  return static_cast<int64_t>(h);
}

const re2::RE2& LinuxPattern() {
  // A function-local static is initialised once even when several threads arrive together, and all
  // callers share the one object.
  static const re2::RE2 pattern("\\\\[0-9]{3}");
  return pattern;
}

}  // namespace tessel::stringutil
