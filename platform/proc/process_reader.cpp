/*
 * Turns the text files of a proc tree into ProcessSample values. List and Read open the root
 * directory and pass its descriptor to ReadInto, which loads one file after another through ReadAt
 * into a shared buffer and picks the fields out with ParseStat, NextField and KeyedNumber. A stat
 * file that cannot be read or parsed drops the process; the remaining files merely leave zeros or
 * empty text. The boot time is read in the constructor, since start times are computed from it.
 * The user-name cache at the end has its own mutex.
 */
#include "platform/proc/process_reader.h"

#include "platform/host/host_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>

namespace platform::proc {

namespace {

// The largest file read here (a stat line is well below 1 KiB; a long command line is cut).
constexpr size_t kMaxFileBytes = 64 * 1024;

// Reads a file relative to dir_fd into buf (replacing it); false when it cannot be opened or read.
bool ReadAt(int dir_fd, const char* path, std::string& buf) {
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  buf.clear();
  char chunk[4096];
  bool ok = true;
  // A full chunk is needed to go round again, so buf ends at 16 × 4096 = 65536 bytes at most; the
  // rest of a longer file is dropped and the result is still true.
  while (buf.size() < kMaxFileBytes) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // A short read is the end (regular files, and the proc files read here, which hand out whole
    // records): saves the second read that would answer 0.
    if (static_cast<size_t>(n) < sizeof chunk) break;
  }
  ::close(fd);
  return ok;
}

// The whole of s must be the number: "", " 7" and "12x" fail, and so does a value too large for T.
// After a failure on trailing text, out may already have changed.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The next blank-separated field of s, consumed; empty at the end.
std::string_view NextField(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
  size_t j = i;
  while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
  // At the end of s both indexes equal its size, so f is empty and later calls go on returning
  // empty fields.
  const std::string_view f = s.substr(i, j - i);
  s.remove_prefix(j);
  return f;
}

// The number after "key" at the start of a line of text ("btime 1700000000", "MemTotal: 16 kB").
std::optional<uint64_t> KeyedNumber(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The first line that begins with key decides; if no number follows it, the search ends there.
    // In "MemTotal:       4096 kB" the field is "4096", and the unit is left to the caller.
    if (line.substr(0, key.size()) == key) {
      line.remove_prefix(key.size());
      const std::string_view f = NextField(line);
      uint64_t v = 0;
      if (ParseNumber(f, v)) return v;
      return std::nullopt;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Failures give 0, and start times then count from boot instead of from 1970.
int64_t ReadBootTime(const std::string& root) {
  std::string buf;
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  const bool ok = ReadAt(dir, "stat", buf);
  ::close(dir);
  if (!ok) return 0;
  const std::optional<uint64_t> v = KeyedNumber(buf, "btime");
  return v ? static_cast<int64_t>(*v) : 0;
}

}  // namespace

std::optional<ProcessStat> ParseStat(std::string_view line) {
  // In "12 (php ) x) R 4" the first "(" is at 3 and the last ")" at 11, so comm is the 7 bytes
  // from 4: "php ) x". Splitting at blanks from the start would shift the later fields.
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessStat st;
  std::string_view pid_text = line.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!ParseNumber(pid_text, st.pid)) return std::nullopt;
  st.comm.assign(line.substr(open + 1, close - open - 1));
  std::string_view rest = line.substr(close + 1);
  // Fields after comm, counted from 3 (state) as in proc(5).
  std::string_view f[20];
  // The index is the field number minus 3. A line cut short leaves empty fields here, which the
  // number checks below reject.
  for (int i = 0; i < 20; ++i) f[i] = NextField(rest);
  // f[0] state (3), f[1] ppid (4), f[11] utime (14), f[12] stime (15), f[19] starttime (22).
  if (f[0].size() != 1) return std::nullopt;
  st.state = f[0][0];
  if (!ParseNumber(f[1], st.ppid) || !ParseNumber(f[11], st.utime) ||
      !ParseNumber(f[12], st.stime) || !ParseNumber(f[19], st.start_ticks)) {
    return std::nullopt;
  }
  return st;
}

// The members are set in the order of their declaration, so root_ is ready when the boot time is
// read. A sysconf failure (-1) is raised to 1, which keeps the divisions by clock_ticks_ from
// dividing by zero.
ProcessReader::ProcessReader(std::string proc_root, int64_t clock_ticks)
    : root_(std::move(proc_root)),
      clock_ticks_(clock_ticks > 0 ? clock_ticks : std::max<long>(::sysconf(_SC_CLK_TCK), 1)),
      page_size_(std::max<long>(::sysconf(_SC_PAGESIZE), 1)),
      boot_time_(ReadBootTime(root_)) {}

// Both failing returns come before s is touched; after them each field is set or reset, so nothing
// of an earlier process stays in s. buf is scratch space that the next file overwrites.
bool ProcessReader::ReadInto(int dir_fd, int32_t pid, unsigned flags, ProcessSample& s,
                             std::string& buf) const {
  char path[48];
  // The result points into the one path buffer and holds until the next call.
  const auto at = [&](const char* leaf) {
    std::snprintf(path, sizeof path, "%d/%s", pid, leaf);
    return path;
  };
  if (!ReadAt(dir_fd, at("stat"), buf)) return false;
  std::optional<ProcessStat> st = ParseStat(buf);
  if (!st) return false;
  s.pid = st->pid;
  s.ppid = st->ppid;
  s.name = std::move(st->comm);
  const uint64_t ticks = st->utime + st->stime;
  // Multiplied before dividing, to keep fractions of a second: 1 tick at 100 per second gives
  // 100000 units, where dividing first would give 0.
  s.cpu = ticks * 10000000ull / static_cast<uint64_t>(clock_ticks_);
  s.create_time = boot_time_ + static_cast<int64_t>(st->start_ticks / clock_ticks_);

  s.rss_bytes = 0;
  if (ReadAt(dir_fd, at("statm"), buf)) {
    std::string_view v = buf;
    NextField(v);  // size
    int64_t pages = 0;
    if (ParseNumber(NextField(v), pages)) s.rss_bytes = pages * page_size_;
  }

  s.uid = 0;
  std::snprintf(path, sizeof path, "%d", pid);
  struct stat sb;
  // Looks at the directory "<pid>" itself; uid stays 0 if that fails.
  if (::fstatat(dir_fd, path, &sb, 0) == 0) s.uid = sb.st_uid;

  s.cmdline.clear();
  if ((flags & kWithCmdline) != 0 && ReadAt(dir_fd, at("cmdline"), buf)) {
    while (!buf.empty() && buf.back() == '\0') buf.pop_back();
    // The arguments are separated by NUL bytes. With the trailing ones gone, "php\0-v\0" becomes
    // "php -v" without a blank at the end.
    for (char& c : buf) {
      if (c == '\0') c = ' ';
    }
    s.cmdline = buf;
  }

  s.read_bytes = s.write_bytes = 0;
  if ((flags & kWithIo) != 0 && ReadAt(dir_fd, at("io"), buf)) {
    // The keys match at the start of a line only, so "cancelled_write_bytes:" is not taken for
    // "write_bytes:".
    s.read_bytes = KeyedNumber(buf, "read_bytes:").value_or(0);
    s.write_bytes = KeyedNumber(buf, "write_bytes:").value_or(0);
  }
  return true;
}

bool ProcessReader::List(std::vector<ProcessSample>& out, unsigned flags) const {
  out.clear();
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) return false;
  const int dir_fd = ::dirfd(dir);
  std::string buf;
  buf.reserve(1024);
  size_t used = 0;
  while (const dirent* e = ::readdir(dir)) {
    int32_t pid = 0;
    const std::string_view name = e->d_name;
    // The first-digit test passes over "self", ".." and "0"; a name such as "12ab" fails in
    // ParseNumber.
    if (name.empty() || name[0] < '1' || name[0] > '9' || !ParseNumber(name, pid)) continue;
    if (used == out.size()) out.emplace_back();
    // The slot is filled in place and counted only on success. A process that ended meanwhile
    // leaves it to the next one, and the resize below drops a last slot left unfilled.
    if (ReadInto(dir_fd, pid, flags, out[used], buf)) ++used;
  }
  ::closedir(dir);
  out.resize(used);
  return true;
}

std::optional<ProcessSample> ProcessReader::Read(int32_t pid, unsigned flags) const {
  const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  ProcessSample s;
  std::string buf;
  const bool ok = ReadInto(dir, pid, flags, s, buf);
  ::close(dir);
  if (!ok) return std::nullopt;
  return s;
}

std::optional<double> ProcessReader::CpuTimeMs(int32_t pid) const {
  const std::optional<ProcessSample> s = Read(pid, 0);
  if (!s) return std::nullopt;
  // 1 ms is 10000 units of 100 ns: 20000000 units are 2000 ms.
  return static_cast<double>(s->cpu) / 10000.0;
}

uint64_t ProcessReader::MemTotalBytes() const {
  const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::string buf;
  const bool ok = ReadAt(dir, "meminfo", buf);
  ::close(dir);
  if (!ok) return 0;
  // The file counts in units of 1024 bytes: 4096 kB gives 4194304.
  return KeyedNumber(buf, "MemTotal:").value_or(0) * 1024;
}

const ProcessReader& SystemProcessReader() {
  static const ProcessReader* const reader = new ProcessReader();  // leaked: used until exit
  return *reader;
}

int32_t LogicalCpuCount() {
  static const int32_t count = host::SystemHostInfo().UsableCpuCount();
  return count;
}

std::string UserName(uint32_t uid) {
  static std::mutex* const mu = new std::mutex();  // leaked with the cache
  static auto* const cache = new std::map<uint32_t, std::string>();
  {
    std::lock_guard<std::mutex> g(*mu);
    auto it = cache->find(uid);
    if (it != cache->end()) return it->second;
  }
  // The lookup runs without the lock, as it can be slow. Two threads may then look up the same
  // uid; emplace keeps the first entry.
  std::string name;
  passwd pw;
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  // A failed lookup leaves the name empty, and that answer is cached as well.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    name = found->pw_name;
  }
  std::lock_guard<std::mutex> g(*mu);
  // Bounded: a host has few users; an id never seen again costs one entry.
  if (cache->size() < 4096) cache->emplace(uid, name);
  return name;
}

}  // namespace platform::proc
