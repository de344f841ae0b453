/*
 * Reads key/value text in the properties format and resolves the ${name} references inside the
 * values. Parser turns the text into lines, Load merges them into a map in which the last
 * duplicate wins, and ExpandAll then computes the expanded texts that Get returns, while Raw
 * returns the text before expansion. Expansion runs after all the lines are in, so a value may
 * refer to a key defined further down. Syntax errors, cycles and exceeded limits make the whole
 * load fail, with the reason in the optional error text.
 */
#include "noctild/agent/config/properties.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/env/env.h"

namespace noctild::config {

namespace {

// Levels of nested references. This also bounds the recursion of ExpandAt, and so its stack use.
constexpr int kMaxDepth = 64;
// Limits each expanded text to 1048576 bytes. Without it a short file could grow exponentially: 20
// keys that each refer twice to the next turn one byte into 2^20.
constexpr size_t kMaxExpanded = 1 << 20;
constexpr int64_t kMaxFileBytes = 16 << 20;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\f';
}
bool IsLineEnd(char c) {
  return c == '\n' || c == '\r';
}

// The lead byte carries the length and each following byte six bits: 0x20AC becomes E2 82 AC.
// Expects no surrogate halves; ReadPart replaces them before calling.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Works in one forward pass over a view, so the text must outlive the parser. Each physical line
// end passes through EndLine, which keeps line_ right for error messages even across continued
// lines.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {
    // A UTF-8 byte order mark would otherwise become part of the first key.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  std::optional<std::vector<PropertyLine>> Run(std::string* error) {
    std::vector<PropertyLine> out;
    while (pos_ < s_.size()) {
      while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
      if (pos_ >= s_.size()) break;
      const char c = s_[pos_];
      if (IsLineEnd(c)) {
        EndLine();
        continue;
      }
      if (c == '#' || c == '!') {
        while (pos_ < s_.size() && !IsLineEnd(s_[pos_])) ++pos_;
        EndLine();
        continue;
      }
      PropertyLine line;
      // The three steps depend on each other's stopping point: the key stops in front of the
      // separator, SkipSeparator stops at the first character of the value, and the value stops in
      // front of its line end. A key with nothing after it gets an empty value.
      if (!ReadPart(&line.key, /*is_key=*/true, error)) return std::nullopt;
      line.equals = SkipSeparator();
      if (!ReadPart(&line.value, /*is_key=*/false, error)) return std::nullopt;
      EndLine();
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  // Consumes one line end (LF, CR or CRLF) at pos_, if there is one.
  void EndLine() {
    if (pos_ < s_.size() && s_[pos_] == '\r') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
    } else if (pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
    }
    ++line_;
  }

  // After a backslash at the end of a line: the line end and the next line's leading blanks.
  void Continue() {
    EndLine();
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
  }

  // Returns whether the separator held "=".
  bool SkipSeparator() {
    // Accepts at most one ":" or "=", with blanks around it; a second one belongs to the value. "a
    // = =b" gives the value "=b", and "a b" is a valid line whose equals is false.
    bool took = false;
    bool equals = false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (IsBlank(c)) {
        ++pos_;
      } else if ((c == ':' || c == '=') && !took) {
        took = true;
        equals = c == '=';
        ++pos_;
      } else if (c == '\\' && pos_ + 1 < s_.size() && IsLineEnd(s_[pos_ + 1])) {
        ++pos_;
        Continue();
      } else {
        break;
      }
    }
    return equals;
  }

  bool Fail(std::string* error, std::string_view what) {
    if (error != nullptr) *error = "line " + std::to_string(line_) + ": " + std::string(what);
    return false;
  }

  bool ReadHex4(uint32_t* cp, std::string* error) {
    if (pos_ + 4 > s_.size()) return Fail(error, "premature EOF");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_ + static_cast<size_t>(i)];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return Fail(error, "invalid unicode literal");
      }
    }
    pos_ += 4;
    *cp = v;
    return true;
  }

  // A key (ends at an unescaped blank, ":" or "=") or a value (ends at the line end).
  bool ReadPart(std::string* out, bool is_key, std::string* error) {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      // The line end is left unread for the caller, since EndLine has to see CR and LF together to
      // count them as one line.
      if (IsLineEnd(c)) return true;
      if (is_key && (IsBlank(c) || c == ':' || c == '=')) return true;
      ++pos_;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos_ >= s_.size()) return true;  // a backslash at the very end joins nothing
      const char e = s_[pos_];
      if (IsLineEnd(e)) {
        Continue();
        continue;
      }
      ++pos_;
      switch (e) {
        case 't':
          *out += '\t';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!ReadHex4(&cp, error)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            const size_t mark = pos_;
            pos_ += 2;
            uint32_t low = 0;
            if (!ReadHex4(&low, error)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = mark;  // not a pair: the high half alone, the next escape read again
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A half without its partner has no valid UTF-8 form, so the replacement character
            // U+FFFD stands in for it.
            cp = 0xFFFD;
          }
          AppendUtf8(*out, cp);
          break;
        }
        // Any other escaped character stands for itself, which is how a key can contain a blank,
        // ":" or "=", and how a doubled backslash gives a single one.
        default:
          *out += e;
      }
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

std::optional<std::vector<PropertyLine>> ParseProperties(std::string_view text,
                                                         std::string* error) {
  return Parser(text).Run(error);
}

std::optional<Properties> Properties::Load(std::string_view text, std::string* error) {
  auto pairs = ParseProperties(text, error);
  if (!pairs) return std::nullopt;
  Properties p;
  for (PropertyLine& l : *pairs) {
    // A repeated key keeps its first position in order_ but takes the latest value. The key is
    // copied into order_ before it is moved into the map.
    auto it = p.values_.find(l.key);
    if (it == p.values_.end()) {
      p.order_.push_back(l.key);
      p.values_.emplace(std::move(l.key), std::move(l.value));
    } else {
      it->second = std::move(l.value);
    }
  }
  if (!p.ExpandAll(error)) return std::nullopt;
  return p;
}

std::optional<Properties> Properties::LoadFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = "open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && st.st_size > kMaxFileBytes) {
    if (error != nullptr) *error = "read " + path + ": file too large";
    ::close(fd);
    return std::nullopt;
  }
  char buf[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size from fstat is not enough: a file can grow while it is read, and some special files
    // report a size of 0. The limit is therefore applied to the bytes actually received as well.
    if (static_cast<int64_t>(text.size()) > kMaxFileBytes) {
      if (error != nullptr) *error = "read " + path + ": file too large";
      ::close(fd);
      return std::nullopt;
    }
  }
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) {
    if (error != nullptr) *error = "read " + path + ": " + std::strerror(err);
    return std::nullopt;
  }
  return Load(text, error);
}

// Tells a missing key (nullopt) from one whose value is empty; Pass::GetValue relies on that
// difference.
std::optional<std::string> Properties::Get(std::string_view key) const {
  auto it = expanded_.find(key);
  if (it == expanded_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Properties::Raw(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool Properties::Set(std::string_view key, std::string_view value, std::string* error) {
  // All changes go to a copy that replaces this object after its expansion succeeds. A new value
  // that closes a cycle or exceeds a limit therefore leaves the old state intact. Every key is
  // expanded again, because others may refer to this one.
  Properties next = *this;
  auto it = next.values_.find(key);
  if (it == next.values_.end()) {
    next.order_.emplace_back(key);
    next.values_.emplace(std::string(key), std::string(value));
  } else {
    it->second = std::string(value);
  }
  if (!next.ExpandAll(error)) return false;
  *this = std::move(next);
  return true;
}

bool Properties::ExpandAll(std::string* error) {
  Memo memo;
  std::vector<std::string> chain;
  for (const auto& [k, v] : values_) {
    // Already resolved as a reference from an earlier key.
    if (memo.find(k) != memo.end()) continue;
    // The chain starts with the key itself, so a value that refers to its own key is reported as
    // circular.
    chain.assign(1, k);
    Expanded e;
    if (!ExpandAt(v, 0, chain, &memo, &e.text, &e.height, error)) return false;
    memo.emplace(k, std::move(e));
  }
  std::map<std::string, std::string, std::less<>> expanded;
  for (auto& [k, e] : memo) expanded.emplace(k, std::move(e.text));
  expanded_ = std::move(expanded);
  return true;
}

// Expands a free text against the current values, without a memo. On failure, out may hold a
// partly expanded text, so use it only when the result is true.
bool Properties::Expand(std::string_view value, std::string* out, std::string* error) const {
  std::vector<std::string> chain;
  out->clear();
  int height = 0;
  return ExpandAt(value, 0, chain, nullptr, out, &height, error);
}

// Copies literal text and replaces each reference, recursing into the raw value of the named key.
// The chain holds the keys being expanded, outermost first. Height reports how many levels of
// references lie below this text: 0 for plain text, 1 for a reference to plain text.
bool Properties::ExpandAt(std::string_view value, int depth, std::vector<std::string>& chain,
                          Memo* memo, std::string* out, int* height, std::string* error) const {
  auto fail = [error](std::string what) {
    if (error != nullptr) *error = std::move(what);
    return false;
  };
  *height = 0;
  size_t i = 0;
  while (i < value.size()) {
    const size_t start = value.find("${", i);
    if (start == std::string_view::npos) {
      out->append(value.substr(i));
      break;
    }
    out->append(value.substr(i, start - i));
    // The first "}" closes the reference, so names do not nest. In "x${b}y", start is 1 and end is
    // 4, which gives the name "b", and scanning resumes at 5.
    const size_t end = value.find('}', start + 2);
    if (end == std::string_view::npos) return fail("malformed expression");
    const std::string_view name = value.substr(start + 2, end - start - 2);
    if (depth + 1 > kMaxDepth) return fail("expansion too deep");
    for (const std::string& c : chain) {
      if (c == name) {
        std::string what = "circular reference in:";
        // Lists the whole path, for example "circular reference in: a -> b -> a".
        for (const std::string& k : chain) what += " " + k + " ->";
        what += " " + std::string(name);
        return fail(what);
      }
    }
    auto it = values_.find(name);
    if (it == values_.end()) {
      // Names that are not keys come from the environment. That text is inserted as it is, and a
      // "${" in it is not expanded.
      out->append(platform::env::Get(name));
      *height = std::max(*height, 1);
    } else if (auto m = memo != nullptr ? memo->find(name) : Memo::iterator();
               memo != nullptr && m != memo->end()) {
      // A memoized text skips the recursion, so its stored height is added to the current depth.
      // This way the limit gives the same verdict whichever key happened to be expanded first.
      if (depth + 1 + m->second.height > kMaxDepth) return fail("expansion too deep");
      out->append(m->second.text);
      *height = std::max(*height, 1 + m->second.height);
    } else {
      chain.emplace_back(name);
      Expanded sub;
      const bool ok = ExpandAt(it->second, depth + 1, chain, memo, &sub.text, &sub.height, error);
      // Popped before the result is checked, so the chain is balanced on failure too. It also lets
      // a key be referenced twice side by side, which is not a cycle.
      chain.pop_back();
      if (!ok) return false;
      out->append(sub.text);
      *height = std::max(*height, 1 + sub.height);
      if (memo != nullptr) memo->emplace(std::string(name), std::move(sub));
    }
    // Checked after each reference so that growth stops early; the check after the loop covers
    // literal text at the end.
    if (out->size() > kMaxExpanded) return fail("expansion too long");
    i = end + 1;
  }
  if (out->size() > kMaxExpanded) return fail("expansion too long");
  return true;
}

}  // namespace noctild::config
