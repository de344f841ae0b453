#include "php_noctil/intercept/connection_mask.h"

#include <cstring>
#include <string_view>

#include "php_noctil/core/request_text.h"
#include "php_noctil/intercept/masked_copy.h"

namespace php_noctil::intercept {

namespace {

struct Span {
  size_t begin;
  size_t end;  // exclusive; a span with begin == end is absent
};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (lower(tail[i]) != suffix[i]) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ends_with_ci(text.substr(0, prefix.size()), prefix);
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool is_separator(char c) {
  return c == ';' || c == '&' || is_blank(c);
}

// The password field of a CUBRID URL.
Span cubrid_password(std::string_view text) {
  size_t pos = 0;
  for (int colons = 0; colons < 5; ++colons) {
    pos = text.find(':', pos);
    if (pos == std::string_view::npos) return {0, 0};
    ++pos;
  }
  size_t end = text.size();
  const size_t last = text.rfind(':');
  if (last != std::string_view::npos && last >= pos &&
      (last + 1 == text.size() || text[last + 1] == '?')) {
    end = last;
  }
  return {pos, end};
}

// The password of the user part of a URI.
Span uri_password(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return {0, 0};
  const size_t authority = scheme_end + 3;
  size_t stop = text.find_first_of("?#", authority);
  if (stop == std::string_view::npos) stop = text.size();
  const size_t at = text.substr(0, stop).rfind('@');
  if (at == std::string_view::npos || at < authority) return {0, 0};
  const size_t colon = text.substr(0, at).find(':', authority);
  if (colon == std::string_view::npos) return {0, 0};
  return {colon + 1, at};
}

// Where a value that starts at `pos` ends: after its closing quote or brace, else at the next
// separator.
size_t value_end(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  const char open = text[pos];
  if (open == '\'' || open == '"') {
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == open) {
        return i + 1;
      }
    }
    return text.size();
  }
  if (open == '{') {
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] != '}') continue;
      if (i + 1 < text.size() && text[i + 1] == '}') {
        ++i;
        continue;
      }
      return i + 1;
    }
    return text.size();
  }
  size_t i = pos;
  while (i < text.size() && !is_separator(text[i])) ++i;
  return i;
}

// Walks the secret spans of `text` in order, overlapping ones merged, and hands each to `emit`.
template <class Emit>
void for_each_secret(std::string_view text, Emit&& emit) {
  if (starts_with_ci(text, "cubrid:")) {
    const Span span = cubrid_password(text);
    if (span.end > span.begin) emit(span);
    return;
  }
  Span pending{0, 0};
  auto add = [&](Span span) {
    if (span.end <= span.begin) return;
    if (pending.end > pending.begin && span.begin <= pending.end) {
      if (span.end > pending.end) pending.end = span.end;
      return;
    }
    if (pending.end > pending.begin) emit(pending);
    pending = span;
  };
  Span uri = uri_password(text);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) break;
    // The password of a URI's user part is masked whole, whatever it holds.
    if (uri.end > uri.begin && equals >= uri.begin && equals < uri.end) {
      pos = uri.end;
      continue;
    }
    size_t key_end = equals;
    while (key_end > pos && is_blank(text[key_end - 1])) --key_end;
    size_t key_begin = key_end;
    while (key_begin > pos && is_key_char(text[key_begin - 1])) --key_begin;
    size_t value = equals + 1;
    while (value < text.size() && is_blank(text[value])) ++value;
    const size_t end = value_end(text, value);
    const std::string_view key = text.substr(key_begin, key_end - key_begin);
    if (ends_with_ci(key, "password") || ends_with_ci(key, "pwd")) {
      if (uri.end > uri.begin && uri.begin <= value) {
        add(uri);
        uri = {0, 0};
      }
      add({value, end});
    }
    pos = end > equals ? end : equals + 1;
  }
  add(uri);
  if (pending.end > pending.begin) emit(pending);
}

}  // namespace

char* mask_connection_secrets(const char* text, size_t length, const core::RequestAllocator& heap) {
  if (text == nullptr) return nullptr;
  const std::string_view input(text, length);
  return masked_copy(text, length, heap, [&](auto emit) { for_each_secret(input, emit); });
}

}  // namespace php_noctil::intercept
