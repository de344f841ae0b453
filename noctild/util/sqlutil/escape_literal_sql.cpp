#include "noctild/util/sqlutil/escape_literal_sql.h"

#include <array>
#include <cstring>

#include "tessel/lang/constants.h"

namespace noctild::sqlutil {
namespace {

// Byte classes; each has one handler.
enum Class : uint8_t {
  kOther,
  kLetter,  // A-Z, a-z, underscore
  kDigit,
  kQuote,   // '
  kDquote,  // " (PHP types; otherwise kOther)
  kBslash,  // \ (PHP types; otherwise kOther)
  kStar,
  kMinus,
  kDot,
  kSlash,
  kColon,
};

using ClassTable = std::array<uint8_t, 256>;

constexpr ClassTable MakeClasses(bool php) {
  ClassTable t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t k = kOther;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') k = kLetter;
    if (c >= '0' && c <= '9') k = kDigit;
    if (c == '\'') k = kQuote;
    if (c == '"' && php) k = kDquote;
    if (c == '\\' && php) k = kBslash;
    if (c == '*') k = kStar;
    if (c == '-') k = kMinus;
    if (c == '.') k = kDot;
    if (c == '/') k = kSlash;
    if (c == ':') k = kColon;
    t[static_cast<size_t>(c)] = k;
  }
  return t;
}

constexpr ClassTable kPlainClasses = MakeClasses(false);
constexpr ClassTable kPhpClasses = MakeClasses(true);

// The bytes that a word or the space between words copies unchanged to the normalised text, and
// the state after each: ALPABET after a letter, NORMAL after any other byte of the run. A digit
// continues a word (kInWord) but starts a number outside one; every other byte (0) goes to its
// handler. The state after a byte never depends on a table lookup of the byte before, so a run
// has no serial load chain.
inline constexpr uint8_t kInWord = 0xFF;
using RunTable = std::array<uint8_t, 256>;

constexpr RunTable MakeRun(const ClassTable& cls) {
  RunTable t{};
  for (size_t c = 0; c < 256; ++c) {
    const uint8_t k = cls[c];
    if (k == kOther || k == kStar || k == kDot) t[c] = NORMAL;
    if (k == kLetter) t[c] = ALPABET;
    if (k == kDigit) t[c] = kInWord;
  }
  return t;
}

constexpr RunTable kPlainRun = MakeRun(kPlainClasses);
constexpr RunTable kPhpRun = MakeRun(kPhpClasses);

// Appends to a buffer that was sized for the worst case before the scan.
struct Out {
  char* p;
  void Put(char c) { *p++ = c; }
  void Put(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
};

}  // namespace

EscapeLiteralSQL::EscapeLiteralSQL(std::string_view sql, int32_t app_type)
    : php_(app_type == tessel::lang::APP_TYPE_PHP || app_type == tessel::lang::APP_TYPE_KVR_PHP),
      sql_(sql) {}

EscapeLiteralSQL& EscapeLiteralSQL::Setsubstitute(std::string_view text) {
  substitute_ = text;
  substitute_num_ = substitute_str_mode_ ? "'" + substitute_ + "'" : substitute_;
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::SetSubstituteStringMode(bool flag) {
  if (flag != substitute_str_mode_) {
    substitute_str_mode_ = flag;
    substitute_num_ = flag ? "'" + substitute_ + "'" : substitute_;
  }
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::SetIncludeComment(bool flag) {
  include_comment_ = flag;
  return *this;
}

EscapeLiteralSQL& EscapeLiteralSQL::Reset(std::string_view sql) {
  sql_ = sql;
  parsed_len_ = 0;
  param_len_ = 0;
  status_ = 0;
  sql_type_ = 0;
  return *this;
}

void EscapeLiteralSQL::Reserve(std::unique_ptr<char[]>& buf, size_t& cap, size_t need) {
  if (need <= cap) return;
  buf.reset(new char[need]);
  cap = need;
}

EscapeLiteralSQL& EscapeLiteralSQL::Process() {
  const auto* s = reinterpret_cast<const uint8_t*>(sql_.data());
  const size_t n = sql_.size();
  // Worst cases per input byte: a closing quote writes the substitute between two quotes, a
  // number's first digit writes the number substitute (at most the substitute plus two quotes);
  // the parameter text gets at most a comma and the byte.
  Reserve(parsed_, parsed_cap_, n * (substitute_.size() + 2));
  Reserve(param_, param_cap_, n * 2);

  const ClassTable& cls = php_ ? kPhpClasses : kPlainClasses;
  const RunTable& run = php_ ? kPhpRun : kPlainRun;
  const bool php = php_;
  const std::string_view sub = substitute_;
  const std::string_view sub_num = substitute_num_;
  const bool kept = include_comment_;
  char* const param_begin = param_.get();
  Out out{parsed_.get()};
  Out par{param_begin};
  uint8_t st = NORMAL;
  uint8_t type = sql_type_;

  // A literal opened from NORMAL is separated from the previous one by a comma.
  auto sep = [&] {
    if (par.p != param_begin) par.Put(',');
  };
  // The first letter of the first word outside comments and literals names the statement kind.
  auto word = [&](uint8_t c) {
    if (type != 0) return;
    const uint8_t up = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
    type = (up == 'D' || up == 'I' || up == 'S' || up == 'U') ? up : '*';
  };

  for (size_t pos = 0; pos < n; ++pos) {
    // Runs of bytes that need no decision are copied in tight loops; the byte that ends a run
    // goes to its handler below.
    if (st == QUTATION || st == DQUTATION) {
      const uint8_t end = st == QUTATION ? '\'' : '"';
      while (pos < n && s[pos] != end && !(php && s[pos] == '\\'))
        par.Put(static_cast<char>(s[pos++]));
    } else if (st == COMMENT) {
      while (pos < n && s[pos] != '*') {
        if (kept) out.Put(static_cast<char>(s[pos]));
        ++pos;
      }
    } else if (type != 0 && (st == NORMAL || st == ALPABET)) {
      // A letter in NORMAL counts only once the type is known: the first one decides it.
      for (; pos < n; ++pos) {
        const uint8_t to = run[s[pos]];
        if (to == 0 || (to == kInWord && st != ALPABET)) break;
        if (to != kInWord) st = to;
        out.Put(static_cast<char>(s[pos]));
      }
    }
    if (pos == n) break;

    const uint8_t c = s[pos];
    const char ch = static_cast<char>(c);
    // The byte after the current one; 0 stands for none (the end of the text, or a NUL byte).
    const uint8_t next = pos + 1 < n ? s[pos + 1] : 0;

    if (st == COMMENT) {
      // Inside a block comment only a star can matter.
      if (kept) out.Put(ch);
      if (c == '*' && next == '/') {
        if (kept) out.Put('/');
        ++pos;
        st = NORMAL;
      }
      continue;
    }
    if (st == QUTATION || st == DQUTATION) {
      switch (cls[c]) {
        case kQuote:
          if (st == DQUTATION) {
            par.Put(ch);
          } else if (next == '\'') {
            // A doubled quote stays inside the literal.
            par.Put("''");
            ++pos;
          } else {
            par.Put(ch);
            out.Put('\'');
            out.Put(sub);
            out.Put('\'');
            st = NORMAL;
          }
          break;
        case kDquote:
          if (st == QUTATION) {
            par.Put(ch);
          } else {
            par.Put(ch);
            out.Put(sub);
            st = NORMAL;
          }
          break;
        case kBslash:
          // An escaped byte never ends the literal.
          if (next != 0) {
            par.Put(ch);
            par.Put(static_cast<char>(next));
            ++pos;
          }
          break;
        default:
          par.Put(ch);
          break;
      }
      continue;
    }

    // NORMAL, ALPABET, NUMBER or COLON.
    switch (cls[c]) {
      case kQuote:
      case kDquote: {
        const uint8_t literal = c == '"' ? DQUTATION : QUTATION;
        if (st == NORMAL) {
          sep();
          par.Put(ch);
          st = literal;
        } else if (st != COLON) {
          out.Put(ch);
          st = literal;
        }
        break;
      }
      case kBslash:
        // The backslash itself is dropped; an escaped quote opens a literal without a comma.
        if (next != 0) {
          ++pos;
          if (next == '"') {
            par.Put('"');
            st = DQUTATION;
          } else if (next == '\'') {
            par.Put('\'');
            st = QUTATION;
          } else {
            out.Put(static_cast<char>(next));
          }
        }
        break;
      case kStar:
        out.Put(ch);
        st = NORMAL;
        break;
      case kMinus:
        if (next == '-') {
          // A line comment runs up to and including the line feed, or to the end.
          if (kept) out.Put(ch);
          while (pos + 1 < n) {
            ++pos;
            if (kept) out.Put(static_cast<char>(s[pos]));
            if (s[pos] == '\n') break;
          }
        } else {
          out.Put(ch);
        }
        st = NORMAL;
        break;
      case kDot:
        if (st == NUMBER) {
          par.Put(ch);
        } else if (st != COLON) {
          out.Put(ch);
          st = NORMAL;
        }
        break;
      case kSlash:
        if (next == '*') {
          if (kept) out.Put("/*");
          ++pos;
          st = COMMENT;
        } else {
          out.Put(ch);
          st = NORMAL;
        }
        break;
      case kDigit:
        if (st == NORMAL) {
          sep();
          par.Put(ch);
          out.Put(sub_num);
          st = NUMBER;
        } else if (st == NUMBER) {
          par.Put(ch);
        } else {
          out.Put(ch);
        }
        break;
      case kColon:
        out.Put(ch);
        st = COLON;
        break;
      case kLetter:
        if (st == NORMAL || st == COLON) {
          word(c);
          st = ALPABET;
        } else if (st == NUMBER) {
          st = NORMAL;
        }
        out.Put(ch);
        break;
      default:
        out.Put(ch);
        st = NORMAL;
        break;
    }
  }

  parsed_len_ = static_cast<size_t>(out.p - parsed_.get());
  param_len_ = static_cast<size_t>(par.p - param_begin);
  status_ = st;
  sql_type_ = type;
  return *this;
}

}  // namespace noctild::sqlutil
