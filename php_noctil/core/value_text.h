// php_noctil/core: the short texts that step messages carry for interpreter values (parameter
// lists, argument lists, error-information arrays), and the small text appenders of error types
// and header lines. All of them append to the interpreter's growable string (smart_str).
//
// Value texts, by kind: null "NULL"; false "false"; true "true"; an integer in signed decimal; a
// float as "%.4f" in the C locale (at most 99 characters); a string between double quotes, its
// bytes up to the first zero byte, nothing escaped; an array "[ " its elements " ]", elements
// joined by ",", a string key written before its value as `key => `; an object "Object" when it
// counts as true; a resource its handle (nothing for handle 0); a reference the text of what it
// refers to; anything else nothing. No user code runs: objects are never converted to strings
// and no property is read.
//
// Every printer appends at most `room` bytes, and exactly the first `room` bytes of the text it
// would write without that bound, so a caller passes the bound of the field the text feeds and
// never builds more. Arrays nested deeper than kValueTextDepth levels are written "[ ... ]", which
// also ends the text of an array that contains itself.
#ifndef PHP_NOCTIL_CORE_VALUE_TEXT_H_
#define PHP_NOCTIL_CORE_VALUE_TEXT_H_

#include <cstddef>
#include <cstdint>

#include "php_noctil/core/php_headers.h"

extern "C" {
#include "zend_smart_str.h"
}

namespace php_noctil::core {

inline constexpr int kValueTextDepth = 16;
// The largest text a message field carries.
inline constexpr size_t kValueTextRoom = 65535;

// With mask_secret_keys, an array element whose string key names a secret (is_secret_name) is
// written with kSecretMask in place of its value, at every depth.
struct ValueTextBound {
  size_t room = kValueTextRoom;
  bool mask_secret_keys = false;
};

// The text of one value, arrays in full.
void append_value_text(smart_str* out, const zval* value, ValueTextBound bound = {});
// The elements of an array as in its value text, without the brackets; null appends nothing.
void append_array_values(smart_str* out, const zend_array* array, ValueTextBound bound = {});
// The text of one value with strings cut to `limit` bytes between the quotes and arrays written
// as the word "ARRAY".
void append_value_text_limited(smart_str* out, const zval* value, size_t limit,
                               ValueTextBound bound = {});
// The first `count` elements of an array, each as append_value_text_limited writes it, joined as
// in append_array_values: the parameter text of a SQL step (count 20, limit 256).
void append_array_values_range(smart_str* out, const zend_array* array, uint32_t count,
                               size_t limit, ValueTextBound bound = {});

// Error types, messages and header lines. Null texts are absent; an empty text is present.
// `text` then "(number)" when the number is not 0; nothing when `text` is absent.
void append_text_number(smart_str* out, int32_t number, const char* text);
// `text` then "(inner)" when `inner` is present; nothing when `text` is absent.
void append_text_paren(smart_str* out, const char* inner, const char* text);
// The number in signed decimal, then ":" `text` when present.
void append_number_colon(smart_str* out, int32_t number, const char* text);
// `text`, then ":" `second` when present; nothing when `text` is absent.
void append_text_colon(smart_str* out, const char* text, const char* second);
// `text`, then ": " `second` when present (a header line); nothing when `text` is absent.
void append_text_colon_space(smart_str* out, const char* text, const char* second);

}  // namespace php_noctil::core

#endif  // PHP_NOCTIL_CORE_VALUE_TEXT_H_
