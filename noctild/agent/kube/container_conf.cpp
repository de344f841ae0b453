/*
 * Finds the directory for container.conf from the environment, creates it level by level and
 * writes the container id there as one line. CreateContainerConf checks the id before it touches
 * the disk, so a refused id leaves no directory behind. Failures travel back as text, with the
 * failed step put in front of the system's reason.
 */
#include "noctild/agent/kube/container_conf.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/env/env.h"
#include "tessel/util/fileutil/fileutil.h"
#include "tessel/util/fileutil/path.h"

namespace noctild::kube {

namespace {

// mkdir -p: every missing element made 0755 (less the umask); nullopt or the error's text.
std::optional<std::string> MakeDirectories(const std::string& dir) {
  std::string path;
  size_t i = 0;
  // Takes one more path element per turn: "/a/b" gives "" (skipped), then "/a", then "/a/b".
  while (i <= dir.size()) {
    const size_t slash = dir.find('/', i);
    const size_t end = slash == std::string::npos ? dir.size() : slash;
    path = dir.substr(0, end);
    i = end + 1;
    if (path.empty()) continue;
    // EEXIST is also the answer when a regular file has that name, so stat decides whether it can
    // serve as a directory.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
      if (!S_ISDIR(st.st_mode)) return "mkdir " + path + ": not a directory";
      continue;
    }
    return "mkdir " + path + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace

std::string GetContainerConfPath() {
  for (const char* name : {"NOCTIL_CONTAINER_CONF_PATH", "NOCTIL_HOME"}) {
    std::string dir = platform::env::Get(name);
    if (!dir.empty()) return dir;
  }
  return ".";
}

std::optional<std::string> CreateContainerConf(std::string_view id) {
  // A newline in the id would start a second line, which LoadContainerConf could read as a setting
  // of its own.
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return "failed to write container.conf: control character in the container id";
    }
  }
  const std::string dir = GetContainerConfPath();
  if (auto e = MakeDirectories(dir)) return "failed to create directory " + dir + ": " + *e;
  const std::string line = "container_id=" + std::string(id) + "\n";
  if (auto e = tessel::fileutil::WriteFileAtomically(tessel::fileutil::Join(dir, "container.conf"),
                                                     line, 0644)) {
    return "failed to write container.conf: " + e->message;
  }
  return std::nullopt;
}

}  // namespace noctild::kube
