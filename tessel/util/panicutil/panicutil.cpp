/*
 * Formats a log line, hands it to one process-wide writer and moves the file aside when it grows
 * too large. WriteLine gets the writer from Writer, which creates it on first use, and passes it
 * the finished line; Write then opens the file if needed, rotates at most once and appends.
 * Rotation names the old file with BackupName, and pruning recognises such files with IsBackupOf,
 * so the two must agree on the name format. Two locks are involved: one guards the creation of the
 * writer, the other, inside the writer, guards its descriptor and size.
 */
#include "tessel/util/panicutil/panicutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tessel::panicutil {

namespace {

// "/var/log/error.log" gives "/var/log", "/error.log" gives "/", and a bare "error.log" gives ".",
// so the result can always be opened as a directory.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "error-2026-01-07T09-15-02.123.log" for "error.log", by the UTC clock.
std::string BackupName(const std::string& base) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char stamp[96];
  // Every field is zero-padded to a fixed width, so comparing names as text also compares their
  // times; PruneLocked sorts on that.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  const size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  return stem + "-" + stamp + ext;
}

// Whether `name` is a rotated file of `base` as BackupName makes it: the stem, "-", the time
// stamp "yyyy-mm-ddThh-mm-ss.mmm", the extension, and maybe "." and a number.
bool IsBackupOf(std::string_view name, const std::string& base) {
  constexpr std::string_view kForm = "0000-00-00T00-00-00.000";
  const size_t dot = base.rfind('.');
  const std::string_view stem = std::string_view(base).substr(0, dot);
  const std::string_view ext =
      dot == std::string::npos ? std::string_view() : std::string_view(base).substr(dot);
  // The length test must come before the indexing: it guarantees the "-" and all 23 stamp
  // characters exist. For "error.log" the shortest accepted name has 5 + 1 + 23 + 4 = 33
  // characters.
  if (!name.starts_with(stem) || name.size() < stem.size() + 1 + kForm.size() + ext.size() ||
      name[stem.size()] != '-') {
    return false;
  }
  std::string_view rest = name.substr(stem.size() + 1);
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = rest[i] >= '0' && rest[i] <= '9';
    // A '0' in the form stands for any digit; the other characters must match exactly. Field
    // ranges are not checked, so month 99 passes.
    if (kForm[i] == '0' ? !digit : rest[i] != kForm[i]) return false;
  }
  rest.remove_prefix(kForm.size());
  if (!rest.starts_with(ext)) return false;
  rest.remove_prefix(ext.size());
  if (rest.empty()) return true;
  // After the extension, ".12" is accepted, while "." alone or ".gz" is not.
  if (rest.size() < 2 || rest[0] != '.') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Shared {
  std::mutex mu;
  std::string dir;                         // guarded by mu: "" means the program's directory
  std::unique_ptr<RotatingWriter> writer;  // guarded by mu
};

// Leaked: library code may write from threads that outlive main.
Shared& GetShared() {
  static Shared* const s = new Shared;
  return *s;
}

RotatingWriter& Writer() {
  Shared& s = GetShared();
  std::lock_guard<std::mutex> g(s.mu);
  // The writer is stored only after the directory is known, so a throw below leaves it null and
  // the next call starts over.
  if (!s.writer) {
    std::string dir = s.dir;
    if (dir.empty()) {
      char buf[4096];
      const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n <= 0)
        throw std::runtime_error("program path unknown: " + std::string(std::strerror(errno)));
      // readlink does not terminate the buffer with a zero, so the length comes from n.
      dir = DirOf(std::string(buf, static_cast<size_t>(n)));
    }
    s.writer =
        std::make_unique<RotatingWriter>(dir + "/error.log", kMaxBytes, kMaxBackups, kMaxAgeDays);
  }
  return *s.writer;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, int64_t max_bytes, int max_backups,
                               int max_age_days)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      max_age_days_(max_age_days) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Does nothing when the file is already open, so Write can call it each time. On failure fd_ stays
// negative and the next Write tries to open again.
bool RotatingWriter::OpenLocked(std::string* error) {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    *error = "open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Content left by an earlier run counts towards the limit, since the file is opened for
  // appending.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return true;
}

// Expects an open fd_ and leaves it at -1, so the caller must call OpenLocked again before
// writing; that call creates the fresh file once the old one has been renamed.
void RotatingWriter::RotateLocked() {
  ::close(fd_);
  fd_ = -1;
  const std::string dir = DirOf(path_);
  std::string name = BackupName(BaseOf(path_));
  // Two rotations within one millisecond: the second gets a suffix.
  for (int i = 1; ::access((dir + "/" + name).c_str(), F_OK) == 0; ++i) {
    name = BackupName(BaseOf(path_)) + "." + std::to_string(i);
  }
  ::rename(path_.c_str(), (dir + "/" + name).c_str());
  PruneLocked();
}

void RotatingWriter::PruneLocked() {
  const std::string dir = DirOf(path_);
  const std::string base = BaseOf(path_);
  std::vector<std::pair<std::string, time_t>> backups;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (!IsBackupOf(n, base)) continue;
      struct stat st {};
      // lstat does not follow symbolic links, so a link with a matching name is neither counted
      // nor removed.
      if (::lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      backups.emplace_back(n, st.st_mtime);
    }
    ::closedir(d);
  }
  // The names carry the rotation time: in reverse name order the newest come first.
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // Age is measured from the last modification, which renaming leaves unchanged, not from the
  // stamp in the name. With 37 days the cutoff lies 37 * 86400 = 3196800 seconds back.
  const time_t oldest = ::time(nullptr) - static_cast<time_t>(max_age_days_) * 86400;
  for (size_t i = 0; i < backups.size(); ++i) {
    // i is the rank from newest to oldest: with max_backups_ at 2, ranks 0 and 1 survive unless
    // they are too old.
    if (static_cast<int>(i) >= max_backups_ || backups[i].second < oldest) {
      ::unlink((dir + "/" + backups[i].first).c_str());
    }
  }
}

WriteResult RotatingWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu_);
  WriteResult r;
  if (!OpenLocked(&r.error)) return r;
  // With a limit of 100, a file of 40 bytes takes 60 more without rotating (exactly 100), but one
  // of 60 rotates first (120). An empty file is never rotated, so a single write above the limit
  // still goes through whole.
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > max_bytes_) {
    RotateLocked();
    if (!OpenLocked(&r.error)) return r;
  }
  // write may accept only part of the bytes. Advancing size_ and written after each part keeps
  // both right when a later part fails, so a failed result can still report bytes written.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = "write " + path_ + ": " + std::strerror(errno);
      return r;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += n;
    r.written += n;
  }
  return r;
}

namespace detail {

void AppendValue(std::string& out, std::string_view text) {
  out += text;
}
void AppendValue(std::string& out, int64_t v) {
  out += std::to_string(v);
}
void AppendValue(std::string& out, uint64_t v) {
  out += std::to_string(v);
}
void AppendValue(std::string& out, double v) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, such
  // as "2.5", regardless of locale.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void AppendValue(std::string& out, bool v) {
  out += v ? "true" : "false";
}

WriteResult WriteLine(std::string_view tag, const std::string& list) {
  RotatingWriter& w = Writer();
  const time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The line is assembled completely and passed to one Write, so lines from different threads
  // cannot mix and a rotation cannot split one.
  std::string line = stamp;
  line += " [";
  line += tag;
  line += "]  ";
  line += list;
  line += '\n';
  return w.Write(line);
}

}  // namespace detail

namespace testing {
void SetDirectory(std::string dir) {
  Shared& s = GetShared();
  std::lock_guard<std::mutex> g(s.mu);
  s.dir = std::move(dir);
  // Dropping the writer closes its file; Writer builds a new one from dir on the next call.
  s.writer.reset();
}
}  // namespace testing

}  // namespace tessel::panicutil
