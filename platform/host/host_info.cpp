/*
 * Reads the machine's facts from small text files, uname, sysconf and the scheduler. ReadSmallFile
 * fetches a text, and the pure parsers OsReleaseValue and CpuModelOf pick a value out of it, so
 * they can be tested without files. LinuxHostInfo joins the two and turns each failure into a
 * Found code, a nullopt or a fallback number.
 */
#include "platform/host/host_info.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

namespace platform::host {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One os-release value as the shell would read it; nullopt for a quote that never closes.
std::optional<std::string> Unquote(std::string_view v) {
  // Quoted and bare pieces are joined as they come, as in a shell word: a"b c"'d' gives ab cd.
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    if (c == '"') {
      ++i;
      for (;;) {
        if (i >= v.size()) return std::nullopt;
        const char d = v[i++];
        if (d == '"') break;
        // Between double quotes a backslash vanishes only before these four characters. Before any
        // other it is kept, so \n stays a backslash and an n.
        if (d == '\\' && i < v.size() &&
            (v[i] == '"' || v[i] == '\\' || v[i] == '$' || v[i] == '`')) {
          out += v[i++];
        } else {
          out += d;
        }
      }
    } else if (c == '\'') {
      // Single quotes have no escapes: the next one always closes the piece.
      const size_t end = v.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(v.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[i + 1];
      i += 2;
    } else {
      // A lone backslash at the very end also lands here and is kept as it is.
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> ReadSmallFile(const std::string& path) {
  // Files read here are small: os-release a few hundred bytes, cpuinfo a few KiB per processor,
  // mountinfo and diskstats a few hundred bytes per entry.
  constexpr size_t kMaxFileBytes = 4 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  while (text.size() < kMaxFileBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop the loop, and what was read so far is returned. An
    // empty file therefore gives "", not nullopt.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key) {
  // Set only by a value that unquotes, so a later line with an unclosed quote leaves an earlier
  // good value standing.
  std::optional<std::string> found;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest, so an unterminated last
    // line is read too.
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    // The name must match exactly up to the "=": "KEY =x" does not match "KEY", since the blank
    // belongs to the name.
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    // A later assignment wins, as when the shell sources the file.
    if (auto v = Unquote(line.substr(eq + 1))) found = std::move(*v);
  }
  return found;
}

std::optional<std::string> CpuModelOf(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    const size_t nl = cpuinfo.find('\n');
    const std::string_view line = cpuinfo.substr(0, nl);
    cpuinfo = nl == std::string_view::npos ? std::string_view() : cpuinfo.substr(nl + 1);
    const size_t colon = line.find(':');
    // The label is padded with a tab before the colon ("model name\t: ..."), so it is trimmed
    // before the comparison.
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != "model name") continue;
    return std::string(Trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
#endif
}

Lookup<std::string> LinuxHostInfo::RegistryText(std::string_view, std::string_view) {
  return {Found::kNoKey, {}};
}

Lookup<uint32_t> LinuxHostInfo::RegistryNumber(std::string_view, std::string_view) {
  return {Found::kNoKey, 0};
}

Lookup<std::string> LinuxHostInfo::OsProductName() {
  std::optional<std::string> text = ReadSmallFile(paths_.os_release);
  // The fallback is read only when the first file cannot be opened. A first file without
  // PRETTY_NAME ends in kNoValue below.
  if (!text) text = ReadSmallFile(paths_.os_release_fallback);
  if (!text) return {Found::kNoKey, {}};
  std::optional<std::string> name = OsReleaseValue(*text, "PRETTY_NAME");
  if (!name || name->empty()) return {Found::kNoValue, {}};
  return {Found::kValue, std::move(*name)};
}

Lookup<std::string> LinuxHostInfo::OsBuildNumber() {
  struct utsname u {};
  if (::uname(&u) != 0) return {Found::kNoKey, {}};
  std::string release = u.release;
  if (release.empty()) return {Found::kNoValue, {}};
  return {Found::kValue, std::move(release)};
}

int64_t LinuxHostInfo::PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  // Both factors are widened first, because long may be 32 bits: 2097152 pages of 4096 bytes make
  // 8589934592, which would not fit.
  return static_cast<int64_t>(pages) * static_cast<int64_t>(page_size);
}

int32_t LinuxHostInfo::UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this thread may run on, which can be fewer than are
  // online. The call fails when the kernel's mask is larger than cpu_set_t, and then the online
  // count stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int32_t>(online) : 1;
}

std::optional<std::string> LinuxHostInfo::CpuModel() {
  const std::optional<std::string> text = ReadSmallFile(paths_.cpuinfo);
  if (!text) return std::nullopt;
  return CpuModelOf(*text);
}

HostInfo& SystemHostInfo() {
  static HostInfo* const host = new LinuxHostInfo();  // never destroyed
  return *host;
}

}  // namespace platform::host
