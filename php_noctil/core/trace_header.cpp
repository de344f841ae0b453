/*
 * Turns a caller's trace headers into fields of the RequestRecord, and that record into the
 * headers of outgoing calls. parse_trace_headers runs first, because build_trace_headers takes the
 * trace id, depth and received id text from the record; reset_trace releases the texts of both
 * sides. Numbers travel as hexa32 tokens or fixed-width hex, for which the codecs are here too.
 * Texts come from the RequestAllocator passed in and are released through it before being
 * replaced, so one record needs the same allocator throughout.
 */
#include "php_noctil/core/trace_header.h"

#include <cstring>
#include <initializer_list>
#include <string_view>

namespace php_noctil::core {

namespace {

// The position of a character is its digit value, from 0 to 31.
constexpr char kDigits32[] = "0123456789abcdefghijklmnopqrstuv";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length must match exactly; letters of either case are accepted.
bool is_hex_text(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

// The fields of `text` between `separator`s; at most `max` are kept, the last running to the end.
size_t split(const char* text, char separator, std::string_view* fields, size_t max) {
  size_t count = 0;
  const char* start = text;
  while (count < max) {
    // The last permitted field takes the rest of the text, separators included: "a,b,c" with max 2
    // gives "a" and "b,c". An empty text still gives one empty field, so with a nonzero max the
    // first field is always set.
    const char* end = count + 1 == max ? nullptr : std::strchr(start, separator);
    if (end == nullptr) {
      fields[count++] = std::string_view(start);
      break;
    }
    fields[count++] = std::string_view(start, static_cast<size_t>(end - start));
    start = end + 1;
  }
  return count;
}

// The C library's decimal conversion of a field's leading number (white space, sign, digits),
// 0 when there is none; a value beyond 32 bits is held at the nearest bound.
int32_t leading_int32(std::string_view field) {
  size_t i = 0;
  while (i < field.size() && is_space(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  int64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
    // Stopping here keeps long digit runs from overflowing 64 bits. The value is held at
    // 2147483648, which negates to exactly INT32_MIN and is cut to INT32_MAX when positive.
    if (value > INT32_MAX) {
      value = static_cast<int64_t>(INT32_MAX) + 1;
      break;
    }
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(value);
}

// A new text of the pieces one after the other; null pieces add nothing.
char* join(std::initializer_list<const char*> pieces, const RequestAllocator& allocator) {
  // The pieces are measured first and copied second, so a single allocation suffices; if it fails
  // the result is null.
  size_t length = 0;
  for (const char* piece : pieces) length += piece == nullptr ? 0 : std::strlen(piece);
  auto* text = static_cast<char*>(allocator.alloc(length + 1));
  if (text == nullptr) return nullptr;
  size_t pos = 0;
  for (const char* piece : pieces) {
    if (piece == nullptr) continue;
    const size_t n = std::strlen(piece);
    std::memcpy(text + pos, piece, n);
    pos += n;
  }
  text[pos] = '\0';
  return text;
}

char* copy_field(std::string_view field, const RequestAllocator& allocator) {
  return copy_bounded(field.data(), field.size(), field.size(), allocator);
}

// Nulling the caller's pointer makes a repeated release harmless.
void release(char*& text, const RequestAllocator& allocator) {
  if (text != nullptr) allocator.release(text);
  text = nullptr;
}

// The new value is built before this call, so it may be made from the old text. A null value still
// drops the old one, leaving null and not an outdated text.
void replace(char*& text, char* value, const RequestAllocator& allocator) {
  release(text, allocator);
  text = value;
}

void replace_line(char*& line, const char* name, const char* value,
                  const RequestAllocator& allocator) {
  // Without a key or value the line keeps whatever it held.
  if (value == nullptr || name == nullptr || name[0] == '\0') return;
  replace(line, join({name, ": ", value}, allocator), allocator);
}

void clear_incoming(RequestRecord& r, const RequestAllocator& allocator) {
  release(r.trace_id_text, allocator);
  release(r.caller_spec, allocator);
  release(r.caller_url, allocator);
  release(r.caller_poid, allocator);
  r.mtid = 0;
  r.mdepth = 0;
  r.caller_txid = 0;
  r.caller_step_id = 0;
  r.span_id = 0;
}

}  // namespace

// Digits come out lowest first and are then reversed: 12345 gives 25, 1, 12, written "c1p". A
// 64-bit value needs at most 13 digits, so `out` must have room for 14 characters with the
// terminator.
size_t hexa32_digits(uint64_t value, char* out) {
  char reversed[13];
  size_t n = 0;
  while (value >= 32) {
    reversed[n++] = kDigits32[value % 32];
    value /= 32;
  }
  reversed[n++] = kDigits32[value];
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  out[n] = '\0';
  return n;
}

// A character outside 0-9 and a-v counts as digit 0 and does not end the number, so "1-" reads as
// 32. Values beyond 64 bits wrap.
uint64_t hexa32_digits_value(const char* text, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'v') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    }
    value = value * 32 + digit;
  }
  return value;
}

// The first character tells the form: 9 is "9", 10 is "xa", -1 is "z1". With its prefix and
// terminator a token takes up to 15 characters.
size_t hexa32_encode(int64_t value, char* out) {
  if (value < 0) {
    out[0] = 'z';
    // Negating as unsigned avoids signed overflow for INT64_MIN, whose magnitude 2^63 does not fit
    // an int64_t.
    return 1 + hexa32_digits(0 - static_cast<uint64_t>(value), out + 1);
  }
  if (value < 10) return hexa32_digits(static_cast<uint64_t>(value), out);
  out[0] = 'x';
  return 1 + hexa32_digits(static_cast<uint64_t>(value), out + 1);
}

int64_t hexa32_decode(const char* text, size_t length) {
  if (text == nullptr || length == 0) return 0;
  if (text[0] == 'x') return static_cast<int64_t>(hexa32_digits_value(text + 1, length - 1));
  if (text[0] == 'z') return static_cast<int64_t>(0 - hexa32_digits_value(text + 1, length - 1));
  // Text without a prefix is read in base 32 as well, so "10" is 32 and not ten.
  return static_cast<int64_t>(hexa32_digits_value(text, length));
}

int64_t hexa32_decode(const char* text) {
  return text == nullptr ? 0 : hexa32_decode(text, std::strlen(text));
}

void format_hex16(uint64_t value, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Filling from the right always gives 16 digits with leading zeros: 255 ends in "ff" after
  // fourteen zeros. `out` needs 17 characters.
  for (int i = 15; i >= 0; --i) {
    out[i] = kHex[value & 0xF];
    value >>= 4;
  }
  out[16] = '\0';
}

uint64_t parse_hex_u64(const char* text, size_t length) {
  if (text == nullptr) return 0;
  size_t i = 0;
  while (i < length && is_space(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // "0x" is a prefix only when a digit follows; otherwise the "0" is the number.
  if (i + 2 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      hex_value(text[i + 2]) >= 0) {
    i += 2;
  }
  uint64_t value = 0;
  bool any = false;
  for (; i < length; ++i) {
    const int digit = hex_value(text[i]);
    // The number ends at the first character that is not a hex digit: "1fz" gives 31.
    if (digit < 0) break;
    // Once any of the top four bits is in use, another shift would lose it.
    if (value > (UINT64_MAX >> 4)) return 0;  // does not fit 64 bits
    value = (value << 4) | static_cast<uint64_t>(digit);
    any = true;
  }
  if (!any) return 0;
  // Negation is modulo 2^64, so "-1" gives UINT64_MAX.
  return negative ? 0 - value : value;
}

uint64_t parse_hex_u64(const char* text) {
  return text == nullptr ? 0 : parse_hex_u64(text, std::strlen(text));
}

void parse_trace_headers(const IncomingTrace& in, int64_t rate, IdDraw draw, RequestRecord& r,
                         const RequestAllocator& allocator) {
  // Earlier texts are released first, so a record can be parsed into again without leaking them.
  clear_incoming(r, allocator);
  r.mdepth = 1;

  bool has_context = false;
  if (in.traceparent != nullptr) {
    std::string_view fields[5];
    const size_t count = split(in.traceparent, '-', fields, 5);
    // The first field is not examined, and a fourth may be absent.
    if (count >= 3 && is_hex_text(fields[1], 32) && is_hex_text(fields[2], 16)) {
      has_context = true;
      r.trace_id_text = copy_field(fields[1], allocator);
      // The record's id holds only the low 64 bits, the last 16 of the 32 digits; the full text is
      // kept for passing on.
      r.mtid = static_cast<int64_t>(parse_hex_u64(fields[1].data() + 16, 16));
      r.caller_step_id = static_cast<int64_t>(parse_hex_u64(fields[2].data(), 16));
    }
  }

  bool caller_agrees = true;
  if (in.caller != nullptr) {
    std::string_view fields[5];  // a fifth field and beyond are ignored
    const size_t count = split(in.caller, ',', fields, 5);
    // A missing field reads as empty, which hexa32_decode turns into 0.
    const auto field = [&](size_t i) { return i < count ? fields[i] : std::string_view(); };
    const int64_t m = hexa32_decode(field(0).data(), field(0).size());
    const int64_t t = hexa32_decode(field(2).data(), field(2).size());
    const int64_t s = hexa32_decode(field(3).data(), field(3).size());
    if (!field(1).empty()) r.mdepth = leading_int32(field(1));
    // The trace context takes precedence. With one present, the caller's transaction id is
    // accepted only if both headers name the same step: parent id 00000000000000ff agrees with
    // "x7v", as both are 255. On a mismatch the depth read above still stands.
    if (!has_context) {
      r.mtid = m;
      r.caller_txid = t;
      r.caller_step_id = s;
    } else if (r.caller_step_id == s) {
      r.caller_txid = t;
    } else {
      caller_agrees = false;
    }
  }

  // Sampling for a request that brought no id. The bucket is the hundreds and thousands digits of
  // the drawn number: 1234567 gives 45, kept when rate is above 45. A rate of 0 keeps none and 100
  // keeps all.
  if (r.mtid == 0 && draw != nullptr) {
    const int64_t candidate = draw();
    int64_t bucket = (candidate / 100) % 100;
    // The remainder of a negative number is negative, and would otherwise pass any rate of 0 or
    // more.
    if (bucket < 0) bucket = -bucket;
    if (bucket < rate) r.mtid = candidate;
  }

  // When the two headers disagree, the other caller details are not taken either; their fields
  // stay null from the clearing above.
  if (!caller_agrees) return;
  if (in.service != nullptr) {
    std::string_view fields[3];
    const size_t count = split(in.service, ',', fields, 3);
    r.caller_spec = copy_field(fields[0], allocator);
    if (count > 1) r.caller_url = copy_field(fields[1], allocator);
  }
  if (in.poid != nullptr) r.caller_poid = copy_field(std::string_view(in.poid), allocator);
}

void build_trace_headers(const TraceBuildInput& in, int64_t span_id, RequestRecord& r,
                         OutgoingTrace& out, const RequestAllocator& allocator) {
  r.span_id = span_id;
  char span_hex[17];
  format_hex16(static_cast<uint64_t>(span_id), span_hex);

  // These two carry the span id and are rebuilt on each call. With no trace id they are left as
  // they were.
  if (r.mtid != 0) {
    char low_hex[17];
    format_hex16(static_cast<uint64_t>(r.mtid), low_hex);
    // A received id is forwarded with all 32 digits unchanged; otherwise 16 zeros pad the record's
    // own 64-bit id to that length.
    const char* high = r.trace_id_text != nullptr ? r.trace_id_text : "0000000000000000";
    const char* low = r.trace_id_text != nullptr ? nullptr : low_hex;
    replace(out.traceparent, join({"00-", high, low, "-", span_hex, "-01"}, allocator), allocator);

    char mtid[kHexa32Size], depth[kDecimalSize], txid[kHexa32Size], span[kHexa32Size];
    hexa32_encode(r.mtid, mtid);
    // Widened before adding 1, so a depth of INT32_MAX does not overflow.
    format_decimal(static_cast<int64_t>(r.mdepth) + 1, depth);
    hexa32_encode(in.txid, txid);
    hexa32_encode(span_id, span);
    replace(out.caller, join({mtid, ",", depth, ",", txid, ",", span}, allocator), allocator);
  }
  // This text and the next do not depend on the span, so they are built once and reused until
  // reset_trace releases them.
  if (out.service == nullptr) {
    char crc[kDecimalSize];
    format_decimal(crc32_text(in.uri), crc);
    out.service = join({in.service_version, ",", crc}, allocator);
  }
  if (out.poid == nullptr) {
    char pcode[kHexa32Size], okind[kHexa32Size], oid[kHexa32Size];
    hexa32_encode(in.pcode, pcode);
    hexa32_encode(in.okind_hash, okind);
    hexa32_encode(in.oid, oid);
    out.poid = join({pcode, ",", okind, ",", oid}, allocator);
  }

  // Built last, since each line is a separate copy of the value settled above.
  replace_line(out.line_traceparent, in.traceparent_key, out.traceparent, allocator);
  replace_line(out.line_caller, in.caller_key, out.caller, allocator);
  replace_line(out.line_service, in.service_key, out.service, allocator);
  replace_line(out.line_poid, in.poid_key, out.poid, allocator);
}

void reset_trace(RequestRecord& r, OutgoingTrace& out, const RequestAllocator& allocator) {
  // Leaves the depth at 0; parse_trace_headers is what sets it to 1.
  clear_incoming(r, allocator);
  // Iterates over the addresses of the pointers so that release can null each one, which makes the
  // next build start afresh.
  for (char** text : {&out.traceparent, &out.caller, &out.service, &out.poid, &out.line_traceparent,
                      &out.line_caller, &out.line_service, &out.line_poid}) {
    release(*text, allocator);
  }
}

}  // namespace php_noctil::core
