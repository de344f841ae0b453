/*
 * Holds the current parameter key as an immutable pair and renews it from files in the home
 * directory. Reload is the way in: it creates security.conf if absent, seeding it through
 * ReadKeyFile, and hands a changed file to LoadConf. Both routes end in SetKey, the one place that
 * replaces the pair after construction. Encrypt and IsSafe work on whatever pair Current returns,
 * so they need no lock while they use it.
 */
#include "noctild/agent/secure/param_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "noctild/agent/config/config.h"
#include "noctild/agent/config/properties.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/stringutil/stringutil.h"
#include "tessel/util/uuidutil/uuidutil.h"

#ifndef NOCTIL_DEFAULT_PARAM_KEY
#error "NOCTIL_DEFAULT_PARAM_KEY must be set by the build"
#endif

namespace noctild::secure {
namespace {

constexpr char kConfName[] = "security.conf";
constexpr char kKeyFileName[] = "paramkey.txt";
constexpr size_t kKeyFileReadMax = 512;
// Counted before trimming, line end included: "ab" with a newline is 3 bytes and gives the default
// key, "abc" with a newline is 4 and gives "abc".
constexpr size_t kKeyFileMinBytes = 4;

std::string Join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

std::string_view DefaultParamKey() {
  return NOCTIL_DEFAULT_PARAM_KEY;
}

ParamKey::ParamKey(std::string key) : key_(std::move(key)), hash_(tessel::hash::HashStr(key_)) {}

void ParamKey::Encrypt(std::span<uint8_t> data, uint8_t& checksum) const {
  const size_t n = key_.size();
  for (size_t i = 0, k = 0; i < data.size(); ++i) {
    // The checksum must take the byte before it is mixed, as Decrypt folds in restored bytes. With
    // key "AB" and data 01 02 03, the data becomes 40 40 42 and a checksum started at 0 ends at 0
    // on both sides.
    checksum ^= data[i];
    data[i] ^= static_cast<uint8_t>(key_[k]);
    if (++k == n) k = 0;
  }
}

ParamSecurity::ParamSecurity(Options options)
    : options_(std::move(options)),
      current_(std::make_shared<const ParamKey>(options_.default_key)) {}

std::shared_ptr<const ParamKey> ParamSecurity::Current() const {
  std::lock_guard<std::mutex> hold(lock_);
  return current_;
}

void ParamSecurity::SetKey(std::string key) {
  std::string trimmed = tessel::stringutil::TrimEmpty(key);
  // The pair, hash included, is built before the lock is taken, so readers wait only for a pointer
  // move. Threads that still hold the old pair keep it alive until they let go.
  auto next =
      std::make_shared<const ParamKey>(trimmed.empty() ? options_.default_key : std::move(trimmed));
  std::lock_guard<std::mutex> hold(lock_);
  current_ = std::move(next);
}

void ParamSecurity::Decrypt(std::span<uint8_t> data, uint8_t& checksum,
                            std::span<const uint8_t> key) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (!key.empty()) data[i] ^= key[i % key.size()];
    checksum ^= data[i];
  }
}

bool ParamSecurity::IsSafe(std::string_view text) const {
  return !text.empty() && text == Current()->Key();
}

std::string ParamSecurity::getKey() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  uint64_t draws[6];
  // One call fetches all six numbers, so a failure yields an empty string and never a shorter key.
  if (!tessel::uuidutil::internal::SystemRandom(draws, sizeof(draws))) return "";
  std::string key;
  // The remainder stays within the 36 characters and off the array's closing NUL: 0 gives "A", 26
  // gives "1", 35 gives "0".
  for (uint64_t d : draws) key.push_back(kAlphabet[d % 36]);
  return key;
}

bool ParamSecurity::ReadKeyFile(const std::string& path, std::string& key) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[kKeyFileReadMax];
  const ssize_t n = read(fd, buf, sizeof(buf));
  // Saved at once, because close may overwrite errno before the message is built.
  const int err = errno;
  close(fd);
  if (n < 0) {
    logutil::Println("NC1003", std::string(" Read File Error ") + std::strerror(err));
    return false;
  }
  key = static_cast<size_t>(n) < kKeyFileMinBytes ? options_.default_key
                                                  : std::string(buf, static_cast<size_t>(n));
  return true;
}

void ParamSecurity::CreateConf(const std::string& path, std::string_view key) {
  // Exclusive: a file that appeared meanwhile is left as it is.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) {
      logutil::Println("NC1004", std::string(" Create File Error ") + std::strerror(errno));
    }
    return;
  }
  const std::string line = "paramkey = " + std::string(key) + "\n";
  const ssize_t n = write(fd, line.data(), line.size());
  const int err = errno;
  close(fd);
  // A short write sets no errno, so it is reported in words of its own.
  if (n != static_cast<ssize_t>(line.size())) {
    logutil::Println("NC1005", std::string(" Write File security.conf Error ") +
                                   (n < 0 ? std::strerror(err) : "short write"));
  }
}

void ParamSecurity::LoadConf(const std::string& path) {
  std::string error;
  const std::optional<config::Properties> props = config::Properties::LoadFile(path, &error);
  if (!props) {
    logutil::Println("NC1001", "load security.conf error ", error);
    return;
  }
  SetKey(props->Get("paramkey").value_or(""));
}

void ParamSecurity::Reload() {
  std::lock_guard<std::mutex> hold(reload_lock_);
  try {
    const std::string home = options_.home ? options_.home() : std::string(".");
    const std::string conf = Join(home, kConfName);
    struct stat st;
    // Only a file that does not exist is created; after another stat error the second stat below
    // decides whether to go on.
    if (stat(conf.c_str(), &st) != 0 && errno == ENOENT) {
      std::string key;
      if (ReadKeyFile(Join(home, kKeyFileName), key)) {
        SetKey(key);
        // Writes the key as SetKey left it, trimmed or replaced by the default, not the raw text,
        // which may hold a line end.
        CreateConf(conf, Current()->Key());
      } else {
        CreateConf(conf, options_.default_key);
      }
    }
    // Asked again because the file may have just been created. If that failed, a key taken from
    // paramkey.txt stays in use.
    if (stat(conf.c_str(), &st) != 0) return;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    // Tests for a difference, not for a later time, so restoring an older file also loads it.
    if (mtime == lasttime_) return;
    // Stored before loading, so a file that cannot be loaded is reported once and not tried again
    // until its time changes.
    lasttime_ = mtime;
    LoadConf(conf);
  } catch (const std::exception& e) {
    logutil::Println("NC1000", std::string(" Recover ") + e.what());
  }
}

ParamSecurity& GetParamSecurity() {
  // Allocated and never destroyed, so threads still running at process exit can go on using it.
  static ParamSecurity* const ps = new ParamSecurity(ParamSecurity::Options{
      [] { return config::GetNoctilHome(); },
      std::string(DefaultParamKey()),
  });
  return *ps;
}

}  // namespace noctild::secure
