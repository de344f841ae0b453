// EscapeLiteralSQL: the one-pass scanner that turns an SQL text into its normalised form (every
// quoted string and number replaced by a substitute, "#" by default), the comma-joined text of
// the literals it replaced, and a type letter taken from the first word.
//
// The scan is a seven-state machine over bytes with a look-ahead of one byte. It never reads
// past the last byte and never fails: any byte sequence (not UTF-8, NUL bytes, an unterminated
// literal or comment) gives some normalised text, parameter text and type.
//
// Ownership: the scanner reads the caller's text in place; the text must stay alive and
// unchanged until Process returns. GetParsedSql and GetParameter view the scanner's own
// buffers, valid until the next Reset, Process or the scanner's destruction. A scanner is used
// by one thread at a time.
//
// Allocation: Process sizes each output buffer once, to the most the text can produce; a
// scanner that is Reset onto a text no longer than one it has already scanned allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace noctild::sqlutil {

// Scanner states.
inline constexpr uint8_t NORMAL = 1;     // between tokens; the state at the start
inline constexpr uint8_t COMMENT = 2;    // inside a block comment
inline constexpr uint8_t ALPABET = 3;    // inside a word
inline constexpr uint8_t NUMBER = 4;     // inside a number literal
inline constexpr uint8_t QUTATION = 5;   // inside a single-quoted literal
inline constexpr uint8_t COLON = 6;      // directly after a colon (a bind such as :name or :1)
inline constexpr uint8_t DQUTATION = 7;  // inside a double-quoted literal (PHP types only)

class EscapeLiteralSQL {
 public:
  // app_type decides whether the double quote and the backslash are special: only for the PHP
  // application types (4 and 21), where a double-quoted text is a literal and a backslash
  // escapes the byte after it.
  EscapeLiteralSQL(std::string_view sql, int32_t app_type);

  EscapeLiteralSQL(EscapeLiteralSQL&&) noexcept = default;
  EscapeLiteralSQL& operator=(EscapeLiteralSQL&&) noexcept = default;

  // The replacement of a quoted literal, and of a number (the same text, or the same text between
  // single quotes while the string mode is on).
  EscapeLiteralSQL& Setsubstitute(std::string_view text);
  EscapeLiteralSQL& SetSubstituteStringMode(bool flag);
  // Whether comments are copied into the normalised text (on in a new scanner).
  EscapeLiteralSQL& SetIncludeComment(bool flag);

  // Points the scanner at another text: state, type and outputs start over; the substitutes,
  // the comment rule, the application type and the buffers' capacity stay.
  EscapeLiteralSQL& Reset(std::string_view sql);

  // One complete scan of the text.
  EscapeLiteralSQL& Process();

  std::string_view GetParsedSql() const { return {parsed_.get(), parsed_len_}; }
  std::string_view GetParameter() const { return {param_.get(), param_len_}; }
  // 0 until the first word outside comments and literals, then 'D', 'I', 'S', 'U' or '*'.
  uint8_t SqlType() const { return sql_type_; }
  uint8_t Status() const { return status_; }

 private:
  static void Reserve(std::unique_ptr<char[]>& buf, size_t& cap, size_t need);

  std::string substitute_ = "#";
  std::string substitute_num_ = "#";
  bool substitute_str_mode_ = false;
  bool include_comment_ = true;
  bool php_ = false;

  std::string_view sql_;
  std::unique_ptr<char[]> parsed_;
  size_t parsed_cap_ = 0;
  size_t parsed_len_ = 0;
  std::unique_ptr<char[]> param_;
  size_t param_cap_ = 0;
  size_t param_len_ = 0;
  uint8_t status_ = 0;
  uint8_t sql_type_ = 0;
};

inline EscapeLiteralSQL NewEscapeLiteralSQL(std::string_view sql, int32_t app_type) {
  return EscapeLiteralSQL(sql, app_type);
}

}  // namespace noctild::sqlutil
