/*
 * Handles request texts with plain byte operations. List matching trims views and leaves its input
 * unchanged, while trim_text writes into its buffer. The project code is decoded in two stages,
 * from key tokens to a byte array and from there to a signed number, and secret names are found by
 * a case-blind substring search.
 */
#include "php_noctil/core/request_text.h"

#include <cstring>

#include "php_noctil/core/trace_header.h"
#include "php_noctil/core/util.h"

namespace php_noctil::core {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The two ends differ: only spaces go at the back, so a trailing tab stays and counts in
// comparisons.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `word` (lower case) starts at `at` in `text`, letters compared without case.
bool folded_at(std::string_view text, size_t at, std::string_view word) {
  // Needs at <= text.size(), since the unsigned subtraction would wrap otherwise.
  if (text.size() - at < word.size()) return false;
  for (size_t j = 0; j < word.size(); ++j) {
    if (lower(text[at + j]) != word[j]) return false;
  }
  return true;
}

int64_t sign_extend(uint64_t value, int bits) {
  // For 24 bits, 0xFFFFFE ^ 0x800000 is 0x7FFFFE, and subtracting 0x800000 gives -2.
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((value ^ sign) - sign);
}

}  // namespace

char* trim_text(char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
  while (is_space(*text)) ++text;
  // May point past the start of the buffer, so an owner must keep the original pointer for
  // freeing.
  return text;
}

int in_comma_list(const char* list, const char* value) {
  if (list == nullptr || value == nullptr) return 0;
  const std::string_view wanted = trimmed(value);
  std::string_view rest(list);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view entry = trimmed(rest.substr(0, comma));
    if (!entry.empty() && entry == wanted) return 1;
    // Tested after the comparison, so the last entry, which has no comma behind it, is still
    // checked.
    if (comma == rest.npos) return 0;
    rest.remove_prefix(comma + 1);
  }
}

int64_t project_code_from_key(const char* key) {
  if (key == nullptr || key[0] == '\0') return 0;
  // A Decimal takes at most 9 bytes: the first two tokens are all that can matter.
  uint8_t bytes[16] = {};
  size_t tokens = 0;
  const char* p = key;
  while (*p != '\0' && tokens < 2) {
    while (*p == '-') ++p;
    const char* end = p;
    while (*end != '\0' && *end != '-') ++end;
    if (end == p) break;
    // The first token fills bytes 0 to 7 and the second bytes 8 to 15, exactly the array's size.
    write_be64(bytes, 8 * tokens++, hexa32_decode(p, static_cast<size_t>(end - p)));
    p = end;
  }
  int64_t value = 0;
  // The top byte of the first token is the tag. With tag 2 and then FF FE, the result is -2.
  switch (bytes[0]) {
    case 0:
      return 0;
    case 1:
      return static_cast<int8_t>(bytes[1]);
    case 2: {
      int16_t v;
      read_be16(bytes, 1, &v);
      return v;
    }
    case 3: {
      uint32_t v;
      read_be24(bytes, 1, &v);
      return sign_extend(v, 24);
    }
    case 4: {
      int32_t v;
      read_be32(bytes, 1, &v);
      return v;
    }
    case 5: {
      uint64_t v;
      read_be40(bytes, 1, &v);
      return sign_extend(v, 40);
    }
    default:
      // Reads bytes 1 to 8, so the lowest byte comes from the second token, or is 0 without one.
      read_be64(bytes, 1, &value);
      return value;
  }
}

// Matches anywhere in the name, so "author" counts as secret through "auth".
bool is_secret_name(std::string_view name) {
  // One pass: only the first letters of the five words start a comparison.
  for (size_t i = 0; i < name.size(); ++i) {
    switch (lower(name[i])) {
      case 'p':
        if (folded_at(name, i, "pass") || folded_at(name, i, "pwd")) return true;
        break;
      case 's':
        if (folded_at(name, i, "secret")) return true;
        break;
      case 't':
        if (folded_at(name, i, "token")) return true;
        break;
      case 'a':
        if (folded_at(name, i, "auth")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace php_noctil::core
