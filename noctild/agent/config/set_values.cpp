#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "noctild/agent/config/pass.h"
#include "noctild/agent/config/reload.h"
#include "noctild/agent/config/store.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/env/env.h"
#include "tessel/util/fileutil/fileutil.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::config {

namespace {

constexpr int64_t kMaxConfigBytes = 16 << 20;

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!WordChar(c) && c != '.') return false;
  }
  return true;
}

bool HasControl(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsBlankText(std::string_view v) {
  return tessel::stringutil::TrimEmpty(v).empty();
}

std::string FileKey(std::string_view key, int app_type) {
  if (key == "extension") return std::string(key);
  if (app_type == 4 && !key.starts_with("noctil.")) return "noctil." + std::string(key);
  if (app_type == 21 && !key.starts_with("vantrelux.")) return "vantrelux." + std::string(key);
  return std::string(key);
}

// Keys whose values the agent runs as shell command lines: only the local file sets them, never a
// remote change (in any spelling: with or without the application type's prefix).
bool CommandKey(std::string_view key) {
  for (std::string_view prefix : {"noctil.", "vantrelux."}) {
    if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
  }
  return key.starts_with("oss_") && key.find("_command_") != std::string_view::npos;
}

// The file a link points to (through every link), so the rewrite replaces that file and the link
// stays; the path itself when it cannot be resolved.
std::string LinkTarget(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  std::free(real);
  return out;
}

// Whether a present, blank line of this file key keeps an environment value out of the lookup:
// then leaving the line out would change the key's value.
bool HidesEnvironment(std::string_view file_key, int app_type) {
  std::vector<std::string> lookup_keys{std::string(file_key)};
  const std::string_view prefix = app_type == 4 ? "noctil." : app_type == 21 ? "vantrelux." : "";
  if (!prefix.empty()) {
    if (!file_key.starts_with(prefix)) return false;  // the lookup never reads this line
    lookup_keys.emplace_back(file_key.substr(prefix.size()));
  }
  for (const std::string& k : lookup_keys) {
    if (!platform::env::Get(k).empty()) return true;
    if (const char* var = EnvKeyOf(k); var != nullptr && !IsBlankText(platform::env::Get(var))) {
      return true;
    }
  }
  return false;
}

// A value as the reader reads it back: backslashes doubled, line breaks escaped, a leading blank
// kept by its escape.
std::string EscapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\f':
        out += "\\f";
        break;
      case ' ':
      case '\t':
        if (i == 0) out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeKey(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    const char c = k[i];
    if (c == ' ' || c == '\t' || c == ':' || c == '=' || ((c == '#' || c == '!') && i == 0)) {
      out += '\\';
      out += c;
    } else if (c == '\\' || c == '\n' || c == '\r' || c == '\f') {
      out += EscapeValue(std::string_view(&c, 1));
    } else {
      out += c;
    }
  }
  return out;
}

// The physical lines: ends at LF, CRLF or a lone CR (as the reader ends them).
std::vector<std::string> PhysicalLines(std::string_view raw) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = i;
    while (j < raw.size() && raw[j] != '\n' && raw[j] != '\r') ++j;
    lines.emplace_back(raw.substr(i, j - i));
    if (j < raw.size() && raw[j] == '\r') ++j;
    if (j < raw.size() && raw[j] == '\n') ++j;
    i = j;
  }
  return lines;
}

bool IsCommentOrBlank(std::string_view line) {
  size_t i = 0;
  if (line.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
  return i == line.size() || line[i] == '#' || line[i] == '!';
}

// An odd number of backslashes at the end joins the next line.
bool Continues(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

std::string RewriteProperties(std::string_view raw, const Properties& image,
                              const std::set<std::string>& set_keys, int app_type) {
  const std::vector<std::string> lines = PhysicalLines(raw);
  std::set<std::string> seen;
  std::string out;
  size_t i = 0;
  while (i < lines.size()) {
    // One logical line: a key line and the lines its continuations join.
    size_t end = i + 1;
    if (!IsCommentOrBlank(lines[i])) {
      while (end < lines.size() && Continues(lines[end - 1])) ++end;
    }
    std::string joined;
    for (size_t k = i; k < end; ++k) {
      if (k > i) joined += '\n';
      joined += lines[k];
    }
    auto copy = [&] {
      for (size_t k = i; k < end; ++k) out += lines[k] + "\n";
    };
    std::optional<std::vector<PropertyLine>> parsed = ParseProperties(joined, nullptr);
    if (!parsed || parsed->empty()) {
      copy();
    } else if (const PropertyLine& pl = parsed->front(); !pl.equals) {
      // "k: v" and "k v" stay as written; a key being set gets its line appended.
      copy();
      if (!set_keys.contains(pl.key)) seen.insert(pl.key);
    } else {
      seen.insert(pl.key);
      std::string value = pl.value;
      if (!pl.key.empty() && WordChar(pl.key.front())) {
        if (std::optional<std::string> v = image.Get(pl.key); v && !IsBlankText(*v)) value = *v;
      }
      if (!IsBlankText(value)) {
        out += EscapeKey(pl.key) + "=" + EscapeValue(value) + "\n";
      } else if (HidesEnvironment(pl.key, app_type)) {
        out += EscapeKey(pl.key) + "=\n";
      }
    }
    i = end;
  }
  for (const std::string& k : image.Keys()) {
    if (seen.contains(k) || k.empty() || !WordChar(k.front())) continue;
    const std::optional<std::string> v = image.Get(k);
    if (!v || IsBlankText(*v)) continue;
    out += EscapeKey(k) + "=" + EscapeValue(*v) + "\n";
  }
  return out;
}

void SetValues(const std::map<std::string, std::string>& pairs) {
  SetValuesIf(pairs, {});
}

bool SetValuesIf(const std::map<std::string, std::string>& pairs, const MergeCheck& accept) {
  try {
    const int app_type = GetConfig().AppType;
    internal::Store& store = internal::CurrentStore();
    std::lock_guard<std::mutex> g(store.mu);
    const std::string path = GetConfFile(app_type);
    const tessel::fileutil::ReadResult raw = tessel::fileutil::ReadFile(path, kMaxConfigBytes + 1);
    std::string error;
    std::optional<Properties> image;
    if (!raw.Ok()) {
      error = raw.error->message;
    } else if (raw.count > kMaxConfigBytes) {
      error = "file too large";
    } else {
      image = Properties::Load(raw.bytes, &error);
    }
    if (!image) {
      logutil::Errorf("NC21901", "error load properties %v", error);
      return false;
    }
    const Properties before = *image;
    std::set<std::string> set_keys;
    for (const auto& [key, value] : pairs) {
      if (IsBlankText(key)) continue;
      if (!ValidKey(key)) {
        logutil::Println("NC21902", "SetValues refused a key: ", key.substr(0, 64));
        continue;
      }
      if (CommandKey(key)) {
        logutil::Println("NC21902", "SetValues refused a command key: ", key);
        continue;
      }
      if (HasControl(value)) {
        logutil::Println("NC21902", "SetValues refused the value of ", key, ": control characters");
        continue;
      }
      const std::string file_key = FileKey(key, app_type);
      std::string why;
      if (!image->Set(file_key, value, &why)) {
        logutil::Println("NC21902", "SetValues refused the value of ", key, ": ", why);
        continue;
      }
      set_keys.insert(file_key);
    }
    // A checked merge with nothing left to set leaves the file as it is.
    if (accept && (set_keys.empty() || !accept(before, *image))) return false;
    // A file the operator made read-only is not rewritten.
    if (const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC); fd < 0) {
      logutil::Println("NC215", " Error ", path, ": ", std::strerror(errno));
      return false;
    } else {
      ::close(fd);
    }
    const std::string text = RewriteProperties(raw.bytes, *image, set_keys, app_type);
    if (auto e = tessel::fileutil::WriteFileAtomically(LinkTarget(path), text, 0640)) {
      logutil::Println("NC21903", " Error ", e->message);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    logutil::Println("NC215-01 Recover", e.what());
    return false;
  }
}

std::unique_lock<std::mutex> LockConfigFile() {
  return std::unique_lock<std::mutex>(internal::CurrentStore().mu);
}

}  // namespace noctild::config
