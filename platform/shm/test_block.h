// Test helper (header only, so the library glob never compiles it): a shared-block key of the
// test's own and the removal of both objects of that key when the test ends, so that concurrent
// test runs on one host never meet in /dev/shm.
#ifndef PLATFORM_SHM_TEST_BLOCK_H_
#define PLATFORM_SHM_TEST_BLOCK_H_

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>

#include "platform/shm/named_object.h"

namespace platform::shm::testing {

// A positive 31-bit key that no other test process uses at the same time: the process id in the
// high bits, a per-process sequence in the low ones, and a random offset against reused ids.
inline int32_t UniqueKey() {
  static std::atomic<uint32_t> sequence{0};
  static const uint32_t offset = std::random_device{}() & 0x3f;
  const uint32_t pid = static_cast<uint32_t>(getpid()) & 0x3fffff;
  return static_cast<int32_t>(((pid << 9) | ((offset + sequence++) & 0x1ff)) & 0x7fffffff);
}

// Owns a key; unlinks the block and mutex objects of that key when it goes.
class ScopedKey {
 public:
  ScopedKey() : key_(UniqueKey()) {
    BlockName(key_, block_);
    MutexName(key_, mutex_);
    Remove();
  }
  ~ScopedKey() { Remove(); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  int32_t key() const { return key_; }
  const char* block_name() const { return block_; }
  const char* mutex_name() const { return mutex_; }
  // The objects' paths in the host's namespace, for tests that alter them behind the API.
  std::string block_path() const { return std::string("/dev/shm") + block_; }
  std::string mutex_path() const { return std::string("/dev/shm") + mutex_; }

  void Remove() const {
    ::shm_unlink(block_);
    ::shm_unlink(mutex_);
  }

 private:
  int32_t key_;
  char block_[kNameCapacity];
  char mutex_[kNameCapacity];
};

}  // namespace platform::shm::testing

#endif  // PLATFORM_SHM_TEST_BLOCK_H_
