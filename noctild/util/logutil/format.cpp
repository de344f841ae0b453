/*
 * Turns captured log arguments into text, either joined one after another or filled into a
 * printf-style format. AppendFormatted walks the format once, parses each directive into a Verb
 * and hands it with the next argument to AppendOne, which picks a conversion by the argument's
 * kind first and by the verb second. The conversions build an unpadded piece and leave the width
 * to AppendPadded. Joining, leftover arguments, bools and pointers take the plain form from
 * AppendValue instead. Results are appended to the caller's string, so what it already holds
 * stays, and no state is kept between calls.
 */
#include "noctild/util/logutil/format.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace noctild::logutil::format {

namespace {

// NaN and the infinities are handled first because to_chars would write them as "nan" and "inf".
// Without a precision argument, to_chars gives the fewest digits that read back as the same
// double: 0.1 becomes "0.1".
void AppendShortestFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kText:
      out += a.text();
      break;
    case Arg::Kind::kInt:
      out += std::to_string(a.i());
      break;
    case Arg::Kind::kUint:
      out += std::to_string(a.u());
      break;
    case Arg::Kind::kFloat:
      AppendShortestFloat(out, a.f());
      break;
    case Arg::Kind::kBool:
      out += a.b() ? "true" : "false";
      break;
    case Arg::Kind::kPointer: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(a.p()));
      out += buf;
      break;
    }
  }
}

// One parsed directive. A width or precision of -1 means none was given, which differs from 0:
// "%.0f" writes 3.7 as "4", while "%f" falls back to six decimals.
struct Verb {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Pads `piece` to the verb's width; zeros go after a leading sign when the verb asks for them.
void AppendPadded(std::string& out, std::string_view piece, const Verb& s, bool numeric) {
  const int len = static_cast<int>(piece.size());
  // Also taken when no width was given, as -1 is below every length. A piece longer than the width
  // is never cut.
  if (s.width <= len) {
    out += piece;
    return;
  }
  const size_t pad = static_cast<size_t>(s.width - len);
  // The minus flag wins over the zero flag, since zeros on the right would change a number's
  // value.
  if (s.minus) {
    out += piece;
    out.append(pad, ' ');
  } else if (s.zero && numeric) {
    size_t sign =
        (!piece.empty() && (piece[0] == '-' || piece[0] == '+' || piece[0] == ' ')) ? 1 : 0;
    out += piece.substr(0, sign);
    out.append(pad, '0');
    out += piece.substr(sign);
  } else {
    out.append(pad, ' ');
    out += piece;
  }
}

// Takes sign and magnitude apart, so that one unsigned conversion serves the whole int64 and
// uint64 ranges. A verb without a case of its own writes decimal.
void AppendInteger(std::string& out, bool negative, uint64_t mag, const Verb& s) {
  int base = 10;
  bool upper = false;
  std::string_view prefix;
  switch (s.verb) {
    case 'x':
      base = 16;
      if (s.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (s.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (s.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  // Base 2 is the longest case, with 64 digits for a uint64.
  char digits[70];
  auto r = std::to_chars(digits, digits + sizeof digits, mag, base);
  std::string body(digits, r.ptr);
  if (upper) {
    for (char& c : body) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  // Precision is the minimum number of digits, not counting sign or prefix: "%.3d" writes -5 as
  // "-005".
  if (s.precision >= 0 && static_cast<int>(body.size()) < s.precision) {
    body.insert(0, static_cast<size_t>(s.precision) - body.size(), '0');
  }
  std::string piece;
  if (negative) {
    piece += '-';
  } else if (s.plus) {
    piece += '+';
  } else if (s.space) {
    piece += ' ';
  }
  piece += prefix;
  piece += body;
  // A given precision turns zero padding off, as in printf: "%08.3d" of 5 gives "005" after five
  // blanks.
  AppendPadded(out, piece, s, s.precision < 0);
}

void AppendFloat(std::string& out, double v, const Verb& s) {
  if (s.verb == 'v' && s.precision < 0) {
    std::string piece;
    if (s.plus && !std::signbit(v)) piece += '+';
    AppendShortestFloat(piece, v);
    AppendPadded(out, piece, s, true);
    return;
  }
  char conv = s.verb;
  if (conv == 'v') conv = 'g';
  // Builds a format such as "%+.*f" for snprintf. Width, minus and zero are left out because
  // AppendPadded applies them afterwards.
  char fmt[16];
  int n = 0;
  fmt[n++] = '%';
  if (s.plus) fmt[n++] = '+';
  if (s.space) fmt[n++] = ' ';
  if (s.sharp) fmt[n++] = '#';
  fmt[n++] = '.';
  fmt[n++] = '*';
  fmt[n++] = conv;
  fmt[n] = '\0';
  const int prec = s.precision >= 0 ? s.precision : 6;
  char buf[512];
  int len = std::snprintf(buf, sizeof buf, fmt, prec > 100 ? 100 : prec, v);
  if (len < 0) return;
  // snprintf returns the full length without the terminator, so a length equal to the buffer size
  // already means the text was cut. The second run needs one more byte for the terminator, which
  // pop_back then drops.
  if (len >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<size_t>(len) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt, prec > 100 ? 100 : prec, v);
    big.pop_back();
    AppendPadded(out, big, s, true);
    return;
  }
  AppendPadded(out, std::string_view(buf, static_cast<size_t>(len)), s, true);
}

// Control bytes without a short escape become \x and two hex digits, so byte 1 gives \x01. Bytes
// from 0x80 up pass unchanged, which keeps UTF-8 text readable.
void AppendQuoted(std::string& out, std::string_view t) {
  out += '"';
  for (unsigned char c : t) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendOne(std::string& out, const Arg& a, const Verb& s) {
  const char v = s.verb;
  switch (a.kind()) {
    case Arg::Kind::kInt:
    case Arg::Kind::kUint: {
      const bool neg = a.kind() == Arg::Kind::kInt && a.i() < 0;
      // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude of 2^63
      // does not fit a signed value.
      const uint64_t mag = a.kind() == Arg::Kind::kUint ? a.u()
                           : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i())
                                 : static_cast<uint64_t>(a.i());
      if (v == 'c') {
        // Only the lowest byte is written: 321 is 0x141, so "%c" gives "A".
        std::string piece(1, static_cast<char>(mag & 0xff));
        AppendPadded(out, piece, s, false);
      } else if (v == 'f' || v == 'F' || v == 'e' || v == 'E' || v == 'g' || v == 'G') {
        AppendFloat(out, neg ? -static_cast<double>(mag) : static_cast<double>(mag), s);
      } else if (v == 'q') {
        std::string piece;
        AppendQuoted(piece, std::string(1, static_cast<char>(mag & 0xff)));
        AppendPadded(out, piece, s, false);
      } else {
        AppendInteger(out, neg, mag, s);
      }
      return;
    }
    case Arg::Kind::kFloat:
      // Passing a double to snprintf under a verb such as %d or %s would be undefined behaviour,
      // so these verbs write the value as %v does: "%d" of 2.5 gives "2.5".
      if (v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b' || v == 'c' || v == 's' ||
          v == 'q' || v == 't' || v == 'p' || v == 'w') {
        Verb plain = s;
        plain.verb = 'v';
        AppendFloat(out, a.f(), plain);
      } else {
        AppendFloat(out, a.f(), s);
      }
      return;
    case Arg::Kind::kText: {
      std::string_view t = a.text();
      if (v == 'q') {
        std::string piece;
        AppendQuoted(piece, t);
        AppendPadded(out, piece, s, false);
        return;
      }
      if (v == 'x' || v == 'X') {
        static constexpr char kLower[] = "0123456789abcdef";
        static constexpr char kUpper[] = "0123456789ABCDEF";
        const char* digits = v == 'x' ? kLower : kUpper;
        std::string piece;
        // Two digits for each byte, high half first: "AZ" under %x gives "415a". The precision is
        // not applied here or under %q.
        for (unsigned char c : t) {
          piece += digits[c >> 4];
          piece += digits[c & 15];
        }
        AppendPadded(out, piece, s, false);
        return;
      }
      // For the remaining verbs precision is a maximum length in bytes: "%.3s" of "abcdef" gives
      // "abc".
      if (s.precision >= 0 && static_cast<size_t>(s.precision) < t.size()) {
        t = t.substr(0, static_cast<size_t>(s.precision));
      }
      AppendPadded(out, t, s, false);
      return;
    }
    case Arg::Kind::kBool:
    // The verb and precision have no effect on these kinds; only the width and the minus flag do.
    case Arg::Kind::kPointer: {
      std::string piece;
      AppendValue(piece, a);
      AppendPadded(out, piece, s, false);
      return;
    }
  }
}

}  // namespace

// Gives the header's MakeArg template, which writes the elements of a sequence with it, access to
// the file-local AppendValue.
void AppendJoinedOne(std::string& out, const Arg& a) {
  AppendValue(out, a);
}

void AppendJoined(std::string& out, std::span<const Arg> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // The values "n=", 1, 2, "x", 3 join to "n=1 2x3": only 1 and 2 are neighbours without a text
    // between them.
    if (i > 0 && !args[i - 1].IsText() && !args[i].IsText()) out += ' ';
    AppendValue(out, args[i]);
  }
}

void AppendFormatted(std::string& out, std::string_view fmt, std::span<const Arg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out += fmt.substr(i);
      break;
    }
    out += fmt.substr(i, pct - i);
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Verb s;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%08d" reads
    // as the zero flag and width 8.
    for (; i < fmt.size(); ++i) {
      const char c = fmt[i];
      if (c == '-') {
        s.minus = true;
      } else if (c == '+') {
        s.plus = true;
      } else if (c == '#') {
        s.sharp = true;
      } else if (c == ' ') {
        s.space = true;
      } else if (c == '0') {
        s.zero = true;
      } else {
        break;
      }
    }
    auto read_number = [&](int& dst) {
      int n = 0;
      bool any = false;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        // Further digits are consumed but ignored once n reaches 10000, so n stays at or below
        // 99999 and cannot overflow.
        if (n < 10000) n = n * 10 + (fmt[i] - '0');
        any = true;
        ++i;
      }
      if (any) dst = n;
      return any;
    };
    read_number(s.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, as in printf.
      s.precision = 0;
      read_number(s.precision);
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = fmt[i++];
    // The verb is already consumed, so the scan goes on behind it: "%d %d" with only 1 gives "1
    // %!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    AppendOne(out, args[next++], s);
  }
  // Also reached after a format that breaks off: "100%" with 7 gives "100%!(NOVERB)%!(EXTRA 7)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      AppendValue(out, args[k]);
    }
    out += ')';
  }
}

}  // namespace noctild::logutil::format
