/*
 * Parses the words against one table of flags and prints that same table as the flag list.
 * ParseFlags walks the words by index, looks each name up with Find, and handles bool flags itself
 * while Set converts and stores the others. The first error ends the walk and leaves rest empty.
 */
#include "noctild/entry/flags.h"

#include <charconv>

namespace noctild::entry {

namespace {

enum class Kind : uint8_t { kBool, kInt, kText };

// The one table of flags, in name order (the order of the flag list).
struct FlagRow {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  std::string_view default_text;  // shown when not the kind's zero value
};
// A new int or text row also needs a branch in Set, which otherwise returns true and drops the
// value.
constexpr FlagRow kFlags[] = {
    {"c", Kind::kText, "container id for creating container.conf file", ""},
    {"license", Kind::kText, "license", ""},
    {"noctilip", Kind::kText, "noctil ip address", ""},
    {"t", Kind::kInt, "an int ,Python 3 , PHP 4 ", "7"},
    {"v", Kind::kBool, "Version", ""},
};

const FlagRow* Find(std::string_view name) {
  for (const FlagRow& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Decimal with an optional sign, as the configuration's first load reads the type.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so one plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses a number with text after it: "4x" parses as 4 but stops before the end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool Set(Flags& flags, const FlagRow& f, std::string_view value) {
  if (f.name == "t") {
    const std::optional<int64_t> n = ParseInt(value);
    if (!n) return false;
    flags.t = *n;
  } else if (f.name == "c") {
    flags.c = value;
  } else if (f.name == "license") {
    flags.license = value;
  } else if (f.name == "noctilip") {
    flags.noctilip = value;
  }
  return true;
}

}  // namespace

ParsedArgs ParseFlags(const std::vector<std::string>& args) {
  ParsedArgs out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" counts as a word, not a flag. The index stays on the stopping word, so it opens
    // rest: "-t 4 install" stops at index 2 and leaves "install".
    if (s.size() < 2 || s[0] != '-') break;
    ++i;
    if (s == "--") break;
    std::string_view name = std::string_view(s).substr(1);
    if (name.front() == '-' || name.front() == '=') {
      out.error = "bad flag syntax: " + s;
      return out;
    }
    std::optional<std::string_view> value;
    // Only the first = splits, so "-license=a=b" has the value a=b, and "-c=" has an empty value,
    // not a missing one.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagRow* f = Find(name);
    if (f == nullptr) {
      out.error = "flag provided but not defined: -" + std::string(name);
      return out;
    }
    if (f->kind == Kind::kBool) {
      // A bool flag does not take the next word: in "-v false" the word false ends the flags.
      if (!value) {
        out.flags.v = true;
        continue;
      }
      const std::optional<bool> b = ParseBool(*value);
      if (!b) {
        out.error = "invalid boolean value " + Quoted(*value) + " for -" + std::string(name) +
                    ": parse error";
        return out;
      }
      out.flags.v = *b;
      continue;
    }
    if (!value) {
      if (i >= args.size()) {
        out.error = "flag needs an argument: -" + std::string(name);
        return out;
      }
      // The next word is taken whatever it looks like: "-c -v" makes -v the container id.
      value = args[i++];
    }
    if (!Set(out.flags, *f, *value)) {
      out.error =
          "invalid value " + Quoted(*value) + " for flag -" + std::string(name) + ": parse error";
      return out;
    }
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string FlagList(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const FlagRow& f : kFlags) {
    std::string line = "  -" + std::string(f.name);
    if (f.kind == Kind::kInt) line += " int";
    if (f.kind == Kind::kText) line += " string";
    // A one-letter flag without a kind keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    // Only -t has a default text, and it must match the initial value of Flags::t.
    if (!f.default_text.empty()) line += " (default " + std::string(f.default_text) + ")";
    text += line + "\n";
  }
  return text;
}

}  // namespace noctild::entry
