/*
 * Turns interpreter values into bounded text at the end of a smart_str, and joins short texts and
 * numbers for errors and header lines. The value functions each build a Printer, which fixes the
 * end position once and sends every piece through put, where the cut is made. Its value and
 * elements call each other to descend into arrays, passing the depth along. The joining functions
 * at the end write straight to the string and have no bound. None of them closes the string with a
 * zero byte, so a caller that needs a C string calls smart_str_0.
 */
#include "php_noctil/core/value_text.h"

#include <cstring>
#include <string_view>

#include "php_noctil/core/request_text.h"
#include "php_noctil/core/util.h"

namespace php_noctil::core {

namespace {

// A smart_str has no string until something is appended, so a null `s` counts as length 0.
size_t length_of(const smart_str* out) {
  return out->s == nullptr ? 0 : ZSTR_LEN(out->s);
}

// Appends to `out` until its length reaches `end`; every piece past that point is dropped, so the
// result is the unbounded text cut at `end`.
class Printer {
 public:
  Printer(smart_str* out, ValueTextBound bound) : out_(out), mask_(bound.mask_secret_keys) {
    // The room counts from what `out` already holds: with 10 bytes present and a room of 5 the end
    // is 15. A sum that would overflow becomes SIZE_MAX instead of wrapping to a small end.
    const size_t start = length_of(out);
    end_ = bound.room > SIZE_MAX - start ? SIZE_MAX : start + bound.room;
  }

  bool full() const { return length_of(out_) >= end_; }

  void put(const char* bytes, size_t length) {
    const size_t have = length_of(out_);
    if (have >= end_) return;
    // With 12 bytes present and the end at 15, a piece of 8 is cut to 3.
    if (length > end_ - have) length = end_ - have;
    if (length > 0) smart_str_appendl(out_, bytes, length);
  }
  void put(std::string_view text) { put(text.data(), text.size()); }

  void number(int64_t value) {
    char digits[kDecimalSize];
    put(digits, format_decimal(value, digits));
  }

  // The text of `value`; `limit` bounds strings when `limited` (arrays are then "ARRAY").
  void value(const zval* value, int depth, bool limited, size_t limit) {
    switch (Z_TYPE_P(value)) {
      case IS_NULL:
        put("NULL");
        break;
      case IS_FALSE:
        put("false");
        break;
      case IS_TRUE:
        put("true");
        break;
      case IS_LONG:
        number(Z_LVAL_P(value));
        break;
      case IS_DOUBLE: {
        char text[kFixed4Size];
        put(text, format_fixed4(Z_DVAL_P(value), text));
        break;
      }
      case IS_STRING: {
        const char* bytes = Z_STRVAL_P(value);
        size_t length = Z_STRLEN_P(value);
        // The cut at the zero byte comes before the limit, and the quotes do not count toward the
        // limit: ab, a zero byte and cd give "ab" in quotes, or "a" with a limit of 1.
        const void* zero = std::memchr(bytes, '\0', length);
        if (zero != nullptr) length = static_cast<size_t>(static_cast<const char*>(zero) - bytes);
        if (limited && length > limit) length = limit;
        put("\"");
        put(bytes, length);
        put("\"");
        break;
      }
      case IS_ARRAY:
        if (limited) {
          put("ARRAY");
        } else if (depth >= kValueTextDepth) {
          put("[ ... ]");
        } else {
          put("[ ");
          // The outermost array has depth 0, so depths 0 to 15 are written out, 16 levels, and an
          // array at depth 16 becomes "[ ... ]".
          elements(Z_ARRVAL_P(value), depth + 1, UINT32_MAX, false, 0);
          put(" ]");
        }
        break;
      case IS_OBJECT: {
        // The object's own truth test: its class's cast handler, which for ordinary objects
        // answers true without running any of the script's code.
        zend_object* object = Z_OBJ_P(value);
        zval truth;
        // Gives the cleanup below a defined value even if the handler fails without storing a
        // result.
        ZVAL_UNDEF(&truth);
        if (object->handlers->cast_object(object, &truth, _IS_BOOL) == SUCCESS &&
            Z_TYPE(truth) == IS_TRUE) {
          put("Object");
        }
        zval_ptr_dtor(&truth);
        break;
      }
      case IS_RESOURCE:
        if (Z_RES_HANDLE_P(value) != 0) number(Z_RES_HANDLE_P(value));
        break;
      case IS_REFERENCE:
        // A reference is not a level of its own, so the depth stays the same. An array that
        // reaches itself through one still ends, because each array on the way adds a level.
        this->value(Z_REFVAL_P(value), depth, limited, limit);
        break;
      default:
        break;
    }
  }

  // The elements of `array` joined by ",", a string key before its value; at most `count`.
  void elements(const zend_array* array, int depth, uint32_t count, bool limited, size_t limit) {
    if (array == nullptr) return;
    uint32_t written = 0;
    zend_string* key;
    zval* element;
    // The IND form follows indirect slots, as symbol tables have them, to the real value and skips
    // undefined ones. The const_cast is there for the macro's plain pointer; the loop only reads.
    ZEND_HASH_FOREACH_STR_KEY_VAL_IND(const_cast<zend_array*>(array), key, element) {
      // put would drop the rest anyway, but stopping here saves walking a large or self-containing
      // array once the room is used up.
      if (written == count || full()) break;
      if (written++ > 0) put(",");
      if (key != nullptr) {
        put(ZSTR_VAL(key), ZSTR_LEN(key));
        put(" => ");
        // The key stays readable and the value is not visited at all, so nothing nested in it is
        // written either. The masked element still counts toward `count`. Elements with integer
        // keys have a null `key` and are written as the value alone.
        if (mask_ && is_secret_name(std::string_view(ZSTR_VAL(key), ZSTR_LEN(key)))) {
          put(kSecretMask);
          continue;
        }
      }
      value(element, depth, limited, limit);
    }
    ZEND_HASH_FOREACH_END();
  }

 private:
  smart_str* out_;
  size_t end_;
  bool mask_;
};

// The three texts must not be null, as their lengths are measured; callers test the optional one
// first and pass "" for no ending.
void append_after(smart_str* out, const char* before, const char* text, const char* after) {
  smart_str_appends(out, before);
  smart_str_appends(out, text);
  smart_str_appends(out, after);
}

}  // namespace

void append_value_text(smart_str* out, const zval* value, ValueTextBound bound) {
  if (value == nullptr) return;
  Printer(out, bound).value(value, 0, false, 0);
}

void append_array_values(smart_str* out, const zend_array* array, ValueTextBound bound) {
  // Starts at depth 1, as if the array had been entered from value, so nesting ends at the same
  // level as in append_value_text. A null array is handled in elements.
  Printer(out, bound).elements(array, 1, UINT32_MAX, false, 0);
}

void append_value_text_limited(smart_str* out, const zval* value, size_t limit,
                               ValueTextBound bound) {
  if (value == nullptr) return;
  Printer(out, bound).value(value, 0, true, limit);
}

void append_array_values_range(smart_str* out, const zend_array* array, uint32_t count,
                               size_t limit, ValueTextBound bound) {
  Printer(out, bound).elements(array, 1, count, true, limit);
}

void append_text_number(smart_str* out, int32_t number, const char* text) {
  if (text == nullptr) return;
  smart_str_appends(out, text);
  // 0 stands for no number: "error" with 7 gives "error(7)", with 0 just "error".
  if (number != 0) {
    smart_str_appendc(out, '(');
    smart_str_append_long(out, number);
    smart_str_appendc(out, ')');
  }
}

// `inner` comes first in the arguments but last in the result.
void append_text_paren(smart_str* out, const char* inner, const char* text) {
  if (text == nullptr) return;
  smart_str_appends(out, text);
  if (inner != nullptr) append_after(out, "(", inner, ")");
}

// Unlike its neighbours, this one still writes something when the text is null: the number alone.
void append_number_colon(smart_str* out, int32_t number, const char* text) {
  smart_str_append_long(out, number);
  if (text != nullptr) append_after(out, ":", text, "");
}

void append_text_colon(smart_str* out, const char* text, const char* second) {
  if (text == nullptr) return;
  smart_str_appends(out, text);
  if (second != nullptr) append_after(out, ":", second, "");
}

void append_text_colon_space(smart_str* out, const char* text, const char* second) {
  if (text == nullptr) return;
  smart_str_appends(out, text);
  if (second != nullptr) append_after(out, ": ", second, "");
}

}  // namespace php_noctil::core
