// The properties file of the configuration: loading one text with references expanded, looking
// up a key, setting a key, listing keys in file order.
//
// Format: each logical line is a key and a value. The key ends at the first unescaped blank, tab,
// form feed, ":" or "="; blanks, one ":" or "=", and blanks again separate it from the value,
// which runs to the end of the line. A line whose first non-blank character is "#" or "!" is a
// comment. A backslash escapes the next character (\t \n \r \f, \uXXXX; any other character
// stands for itself); a backslash at the end of a line joins the next line, whose leading blanks
// are dropped. Lines end at LF, CR or CRLF. A UTF-8 byte-order mark at the start is skipped. A key
// given twice keeps its first place and its last value.
//
// References: "${name}" in a value stands for the expanded value of the key `name`, or, when the
// file has no such key, for the environment variable of that name ("" when unset). Loading fails
// on a reference without its closing brace, a circular reference, references nested deeper than
// 64 levels, an expansion longer than 1 MiB (references can double a text at every level), a bad
// escape, or when any value cannot be expanded. Environment references are resolved when the
// text is loaded (and again at each Set).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noctild::config {

class Properties {
 public:
  // Parses and checks every value's expansion; on failure `error` (when given) gets the reason.
  static std::optional<Properties> Load(std::string_view text, std::string* error = nullptr);
  // Reads the file, then Load. A file that cannot be read fails with the system's reason.
  static std::optional<Properties> LoadFile(const std::string& path, std::string* error = nullptr);

  // The expanded value; nullopt when the key is absent.
  std::optional<std::string> Get(std::string_view key) const;
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  // The value as written (after escapes, before expansion).
  std::optional<std::string> Raw(std::string_view key) const;
  // Sets a key; refused (false, `error` set, old value kept) when the value cannot be expanded.
  bool Set(std::string_view key, std::string_view value, std::string* error = nullptr);
  // Keys in file order, then keys set later in the order they were first set.
  const std::vector<std::string>& Keys() const { return order_; }
  size_t Size() const { return order_.size(); }

  // The expansion of a text against these properties (and the environment).
  bool Expand(std::string_view value, std::string* out, std::string* error) const;

 private:
  struct Expanded {
    std::string text;
    int height = 0;  // the deepest nesting of references below the value
  };
  using Memo = std::map<std::string, Expanded, std::less<>>;
  // `memo` (may be null) keeps each key's expansion, so a key referred to many times is expanded
  // once. `height` receives the value's nesting of references.
  bool ExpandAt(std::string_view value, int depth, std::vector<std::string>& chain, Memo* memo,
                std::string* out, int* height, std::string* error) const;

  // Recomputes expanded_ from values_; false with `error` when some value cannot be expanded.
  bool ExpandAll(std::string* error);

  std::map<std::string, std::string, std::less<>> values_;    // as written
  std::map<std::string, std::string, std::less<>> expanded_;  // references replaced
  std::vector<std::string> order_;
};

// One key line as the parser read it.
struct PropertyLine {
  std::string key;
  std::string value;
  bool equals = false;  // the key and the value are separated by "=" (not ":" or blanks alone)
};

// Parsing only: the key lines of the text in order, escapes applied; nullopt with `error` on a
// bad escape.
std::optional<std::vector<PropertyLine>> ParseProperties(std::string_view text, std::string* error);

}  // namespace noctild::config
