// php_noctil/intercept: the copy of a text with its secrets masked, shared by the maskers of
// connection texts and of URLs.
//
// Pure C++ without interpreter headers.
#ifndef PHP_NOCTIL_INTERCEPT_MASKED_COPY_H_
#define PHP_NOCTIL_INTERCEPT_MASKED_COPY_H_

#include <cstddef>
#include <cstring>
#include <string_view>

#include "php_noctil/core/request_text.h"
#include "php_noctil/core/util.h"

namespace php_noctil::intercept {

// A new NUL-terminated text (from `heap`) holding the `length` bytes of `text` with each secret
// replaced by core::kSecretMask; null when no memory was given. `for_each_secret(emit)` walks the
// secrets in order, without overlaps, and hands each to `emit` as a span (its `begin` and `end`,
// exclusive); it is walked twice, once to size the copy and once to fill it.
template <class ForEachSecret>
char* masked_copy(const char* text, size_t length, const core::RequestAllocator& heap,
                  ForEachSecret&& for_each_secret) {
  constexpr std::string_view mask = core::kSecretMask;
  size_t size = length;
  for_each_secret([&](auto span) { size = size - (span.end - span.begin) + mask.size(); });
  auto* out = static_cast<char*>(heap.alloc(size + 1));
  if (out == nullptr) return nullptr;
  size_t written = 0;
  size_t copied_to = 0;
  for_each_secret([&](auto span) {
    std::memcpy(out + written, text + copied_to, span.begin - copied_to);
    written += span.begin - copied_to;
    std::memcpy(out + written, mask.data(), mask.size());
    written += mask.size();
    copied_to = span.end;
  });
  std::memcpy(out + written, text + copied_to, length - copied_to);
  written += length - copied_to;
  out[written] = '\0';
  return out;
}

}  // namespace php_noctil::intercept

#endif  // PHP_NOCTIL_INTERCEPT_MASKED_COPY_H_
