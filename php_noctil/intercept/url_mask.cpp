#include "php_noctil/intercept/url_mask.h"

#include <cstring>

#include "php_noctil/core/request_text.h"
#include "php_noctil/intercept/masked_copy.h"

namespace php_noctil::intercept {

namespace {

constexpr std::string_view kMask = core::kSecretMask;

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return false;
  for (const char c : text) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Where the authority that begins at `from` ends. Inside a longer text a quote, a blank or a
// control character ends it too (the value texts quote their strings).
size_t authority_end(std::string_view text, size_t from, bool in_text) {
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' || c == '?' || c == '#') return i;
    if (in_text && (c == '"' || c == '\'' || static_cast<unsigned char>(c) <= ' ')) return i;
  }
  return text.size();
}

// The password of the user part of the authority [begin, end).
TextSpan authority_password(std::string_view text, size_t begin, size_t end) {
  size_t at = end;
  while (at > begin && text[at - 1] != '@') --at;
  if (at == begin) return {};
  --at;
  const void* colon = std::memchr(text.data() + begin, ':', at - begin);
  if (colon == nullptr) return {};
  const size_t from = static_cast<size_t>(static_cast<const char*>(colon) - text.data()) + 1;
  return {from, at};
}

// Walks the passwords of the URLs in `text` in order and hands each non-empty one to `emit`.
template <class Emit>
void for_each_password(std::string_view text, Emit&& emit) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t separator = text.find("://", pos);
    if (separator == std::string_view::npos) return;
    const size_t begin = separator + 3;
    const size_t end = authority_end(text, begin, true);
    const TextSpan secret = authority_password(text, begin, end);
    if (!secret.empty()) emit(secret);
    pos = end > begin ? end : begin;
  }
}

}  // namespace

TextSpan url_password(std::string_view url) {
  // Most URLs carry no user part at all.
  if (std::memchr(url.data(), '@', url.size()) == nullptr) return {};
  size_t begin = 0;
  const size_t separator = url.find("://");
  if (separator != std::string_view::npos && is_scheme(url.substr(0, separator))) {
    begin = separator + 3;
  } else if (url.substr(0, 2) == "//") {
    begin = 2;
  }
  return authority_password(url, begin, authority_end(url, begin, false));
}

size_t masked_length(std::string_view text, TextSpan secret) {
  if (secret.empty()) return text.size();
  return text.size() - (secret.end - secret.begin) + kMask.size();
}

void write_masked(std::string_view text, TextSpan secret, char* out) {
  if (secret.empty()) {
    std::memcpy(out, text.data(), text.size());
    return;
  }
  std::memcpy(out, text.data(), secret.begin);
  std::memcpy(out + secret.begin, kMask.data(), kMask.size());
  std::memcpy(out + secret.begin + kMask.size(), text.data() + secret.end,
              text.size() - secret.end);
}

char* mask_url(const char* text, size_t length, const core::RequestAllocator& heap) {
  if (text == nullptr) return nullptr;
  const TextSpan secret = url_password(std::string_view(text, length));
  return masked_copy(text, length, heap, [&](auto emit) {
    if (!secret.empty()) emit(secret);
  });
}

char* mask_urls_in_text(const char* text, size_t length, const core::RequestAllocator& heap) {
  if (text == nullptr) return nullptr;
  const std::string_view input(text, length);
  return masked_copy(text, length, heap, [&](auto emit) { for_each_password(input, emit); });
}

}  // namespace php_noctil::intercept
