#include "tessel/util/fileutil/fileutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tessel::fileutil {

namespace {

std::string ErrnoText(int err) {
  return std::strerror(err);
}

FileError Wrap(std::string_view what, const std::string& cause) {
  return FileError{std::string(what) + cause, cause};
}

bool WriteAll(int fd, std::string_view s, int* err) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A temporary file that is removed unless it was renamed away.
struct Temp {
  std::string path;
  int fd = -1;
  ~Temp() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool MakeTemp(const std::string& dir, std::string_view prefix, std::string_view suffix, Temp* t,
              int* err) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  const int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  t->fd = fd;
  t->path = tmpl;
  return true;
}

// Writes, gives the mode (and the owner, where allowed), syncs and closes the temporary file.
bool FillTemp(Temp* t, std::string_view text, const struct stat* like, unsigned mode, int* err) {
  if (!WriteAll(t->fd, text, err)) return false;
  if (like != nullptr) {
    ::fchmod(t->fd, like->st_mode & 07777);
    if (::fchown(t->fd, like->st_uid, like->st_gid) != 0) {
      // Only a privileged process may hand a file to another owner; the content matters more.
    }
  } else {
    ::fchmod(t->fd, mode);
  }
  if (::fsync(t->fd) != 0) {
    *err = errno;
    return false;
  }
  const int fd = std::exchange(t->fd, -1);
  if (::close(fd) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Copies `from` to `to` through a temporary file (for file systems without hard links).
bool CopyFile(const std::string& from, const std::string& to, int* err) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *err = errno;
    return false;
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      ::close(in);
      return false;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  struct stat st {};
  ::fstat(in, &st);
  ::close(in);
  Temp t;
  if (!MakeTemp(DirName(to), "temp-", ".tmp", &t, err)) return false;
  if (!FillTemp(&t, content, &st, 0, err)) return false;
  if (::rename(t.path.c_str(), to.c_str()) != 0) {
    *err = errno;
    return false;
  }
  t.path.clear();
  return true;
}

}  // namespace

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

ReadResult ReadFile(const std::string& path, int64_t max) {
  ReadResult r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = Wrap("open " + path + ": ", ErrnoText(errno));
    return r;
  }
  char buf[4096];
  while (static_cast<int64_t>(r.bytes.size()) < max) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, max - static_cast<int64_t>(r.bytes.size())));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = Wrap("read " + path + ": ", ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r.count = static_cast<int64_t>(r.bytes.size());
  return r;
}

namespace {

// The text in a new temporary file beside `path` (named `prefix`, six random characters,
// ".tmp"), synced, with the permissions of the current file (or `mode`); when `backup` the
// current file also gets the name path + ".old"; then the temporary file replaces `path`.
std::optional<FileError> Replace(const std::string& path, std::string_view text,
                                 const std::string& prefix, unsigned mode, bool backup) {
  const std::string dir = DirName(path);
  int err = 0;
  Temp t;
  if (!MakeTemp(dir, prefix, ".tmp", &t, &err)) {
    return Wrap("Failed to create temporary file: ", ErrnoText(err));
  }
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!FillTemp(&t, text, exists ? &st : nullptr, mode, &err)) {
    return Wrap("Failed to write temporary file: ", ErrnoText(err));
  }
  if (exists && backup) {
    // The backup is a second name of the current file (or a copy), so the target never goes
    // missing: a reader between the two steps still finds the old content.
    const std::string old = path + ".old";
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
      return Wrap("Failed to back up existing files: ", ErrnoText(errno));
    }
    if (::link(path.c_str(), old.c_str()) != 0 && !CopyFile(path, old, &err)) {
      return Wrap("Failed to back up existing files: ", ErrnoText(err));
    }
  }
  if (::rename(t.path.c_str(), path.c_str()) != 0) {
    return Wrap("Failed to rename temporary file: ", ErrnoText(errno));
  }
  t.path.clear();
  SyncDir(dir);
  return std::nullopt;
}

}  // namespace

std::optional<FileError> ReplaceFileWithOldBackup(const std::string& path, std::string_view text) {
  return Replace(path, text, "temp-", 0644, /*backup=*/true);
}

std::optional<FileError> WriteFileAtomically(const std::string& path, std::string_view text,
                                             unsigned mode) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return Replace(path, text, "." + base + ".", mode, /*backup=*/false);
}

}  // namespace tessel::fileutil
