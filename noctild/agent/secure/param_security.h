// The parameter key: tracing mixes it into SQL parameter bytes (a repeating exclusive-or with a
// running checksum of the plain bytes) and labels each transaction with the key's CRC-32, so that
// the collection server, which knows keys by that hash, can restore the values. The format is the
// server's; the key comes from `security.conf` (entry `paramkey`) or `paramkey.txt` in the home
// directory, else from the build's default key.
//
// Threads: Reload runs on the counter thread while tracing threads mix parameters. The key and
// its hash are one immutable pair, replaced whole under `lock_` and read under it, so a parameter
// is never mixed with one key and labelled with another key's hash: tracing takes Current() once
// per transaction and uses that pair for both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace noctild::secure {

// The key used when no file gives one: six upper-case letters, a setting of the build.
std::string_view DefaultParamKey();

// A parameter key and its hash.
class ParamKey {
 public:
  // key must not be empty.
  explicit ParamKey(std::string key);

  const std::string& Key() const { return key_; }
  // CRC-32 of the key, signed: the cipher id of transaction records.
  int32_t KeyHash() const { return hash_; }

  // For byte i: checksum ^= the plain byte, then the byte ^= key[i % key length]. In place, no
  // allocation; checksum goes in and out (tracing starts it at 0).
  void Encrypt(std::span<uint8_t> data, uint8_t& checksum) const;

 private:
  std::string key_;
  int32_t hash_;
};

class ParamSecurity {
 public:
  struct Options {
    // The directory of security.conf and paramkey.txt, asked at every Reload.
    std::function<std::string()> home;
    // Must not be empty.
    std::string default_key{DefaultParamKey()};
  };

  // Starts with the default key; nothing is read before the first Reload.
  explicit ParamSecurity(Options options);
  ParamSecurity(const ParamSecurity&) = delete;
  ParamSecurity& operator=(const ParamSecurity&) = delete;

  // Re-reads the key files. Without security.conf: the key comes from paramkey.txt (its first 512
  // bytes, trimmed; fewer than 4 bytes read or a blank text give the default key) and
  // security.conf is created for the agent's account only, holding "paramkey = KEY\n" (the
  // default key when paramkey.txt cannot be read). Then security.conf is loaded when its
  // modification time (whole seconds) differs from the last one loaded; a missing or blank
  // `paramkey` gives the default key. Failures are logged (NC1000, NC1001, NC1003-NC1005) and
  // leave the key as it was.
  void Reload();

  // The current pair.
  std::shared_ptr<const ParamKey> Current() const;
  int32_t KeyHash() const { return Current()->KeyHash(); }
  // Mixes with the current key; see ParamKey::Encrypt.
  void Encrypt(std::span<uint8_t> data, uint8_t& checksum) const {
    Current()->Encrypt(data, checksum);
  }
  // The inverse with a given key: byte i ^= key[i % key length], then checksum ^= the restored
  // byte. An empty key restores nothing and only folds the checksum.
  static void Decrypt(std::span<uint8_t> data, uint8_t& checksum, std::span<const uint8_t> key);
  // Whether text is not empty and equals the current key.
  bool IsSafe(std::string_view text) const;
  // A new random key: six characters of "A"-"Z" and "1"-"9", "0", each an unsigned random 64-bit
  // number from the system's random source modulo 36. Empty when that source fails.
  static std::string getKey();

 private:
  void SetKey(std::string key);
  // The key of paramkey.txt (the default key for a short or blank text); false when the file
  // cannot be opened or read.
  bool ReadKeyFile(const std::string& path, std::string& key);
  void CreateConf(const std::string& path, std::string_view key);
  void LoadConf(const std::string& path);

  const Options options_;

  std::mutex reload_lock_;  // one Reload at a time
  int64_t lasttime_ = -1;   // guarded by reload_lock_: mtime of the security.conf last loaded

  mutable std::mutex lock_;                  // paramSecurityMutex
  std::shared_ptr<const ParamKey> current_;  // guarded by lock_
};

// The process's parameter key, made on first use with the default key; its home is the agent's
// home directory.
ParamSecurity& GetParamSecurity();

}  // namespace noctild::secure
