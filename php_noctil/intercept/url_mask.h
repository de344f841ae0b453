// php_noctil/intercept: the masking of passwords in URLs.
//
// The user part of a URL may carry a password: "scheme://user:password@host/...", or the same
// without a scheme ("user:password@host/..."), which curl accepts as well. Every URL that a
// recorder keeps (a curl request's URL, a file path, a socket host) and every text that may quote
// one (curl's transfer information) is masked first, so that no password leaves the process: the
// password is replaced by core::kSecretMask whatever its length; the user name and the rest of the
// text stay.
//
// The authority begins after "//" (or at the start of a URL without one) and ends at the first
// "/", "?" or "#"; the user part is the authority up to its last "@", so a password may hold "@"
// and ":". The password runs from the first ":" of the user part to that "@"; an empty password
// stays as it is.
//
// Pure C++ without interpreter headers.
#ifndef PHP_NOCTIL_INTERCEPT_URL_MASK_H_
#define PHP_NOCTIL_INTERCEPT_URL_MASK_H_

#include <cstddef>
#include <string_view>

#include "php_noctil/core/util.h"

namespace php_noctil::intercept {

// A part of a text: bytes begin to end (exclusive); empty when begin == end.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
  bool empty() const { return end <= begin; }
};

// The password of one URL (with or without a scheme); empty when it has none.
TextSpan url_password(std::string_view url);

// The length of `text` once `secret` is replaced by the mask, and the masked bytes (that many)
// written to `out`.
size_t masked_length(std::string_view text, TextSpan secret);
void write_masked(std::string_view text, TextSpan secret, char* out);

// A new NUL-terminated text (from `heap`) holding the `length` bytes of the URL `text` with its
// password masked; null for a null text or when no memory was given.
char* mask_url(const char* text, size_t length, const core::RequestAllocator& heap);

// The same for a longer text in which URLs stand among other words: every "://" begins an
// authority, which also ends at a quote, a blank or a control character.
char* mask_urls_in_text(const char* text, size_t length, const core::RequestAllocator& heap);

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_URL_MASK_H_
