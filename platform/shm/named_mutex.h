// platform/shm: the block's named mutex, a process-shared robust pthread mutex kept in a named
// shared-memory object of its own ("/NOCTIL_SEM_<key>").
//
// Robust, because a holder may die inside its critical section (a PHP worker killed at its
// request time-out): the next try-lock then obtains the mutex as abandoned and makes it consistent
// again, where a semaphore would stay taken for good. Process-shared, because the holders are the
// agent and every PHP worker process of the host, also those forked from a master that opened the
// object before the fork.
//
// The creator makes the object with O_CREAT|O_EXCL, initialises the mutex and only then stores the
// ready mark with release order; a mutex without the mark is never obtained, so nobody locks a
// mutex that is still being initialised. Nobody ever waits: the only lock operation is a try-lock.
// The object stays mapped while its user runs (a mapping that a holder's robust list points into
// must not go away).
//
// Nothing here throws or allocates.
#ifndef PLATFORM_SHM_NAMED_MUTEX_H_
#define PLATFORM_SHM_NAMED_MUTEX_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/shm/named_object.h"

namespace platform::shm {

// The layout of the mutex object.
struct SharedMutex {
  std::atomic<uint32_t> ready;  // kMutexReady once the mutex is initialised
  uint32_t reserved;
  pthread_mutex_t mutex;
};

inline constexpr uint32_t kMutexReady = 0x4e435831;  // "NCX1"

// Maps an existing mutex object after the checks of OpenObject; null with `status` set. Never
// creates. A mutex not yet marked ready is returned all the same: TryLock refuses it until marked.
SharedMutex* OpenMutex(const char* name, ObjectStatus& status);

// Opens the mutex object, or creates and initialises it when absent (mode and group as
// OpenOrCreateObject). `created` tells which happened.
SharedMutex* OpenOrCreateMutex(const char* name, const char* access_account, bool& created,
                               ObjectStatus& status);

// Unmaps a mutex object (null is ignored). The caller must not hold it.
void CloseMutex(SharedMutex* mutex);

enum class LockResult {
  kObtained,   // the caller holds the mutex
  kAbandoned,  // its previous holder died holding it; now consistent and held by the caller
  kBusy,       // someone else holds it
  kNotReady,   // the creator has not finished initialising it
  kError,      // the try-lock failed; error_number says why
};

// Takes the mutex without waiting. Held afterwards exactly for kObtained and kAbandoned.
LockResult TryLock(SharedMutex* mutex, int& error_number);

inline bool Held(LockResult result) {
  return result == LockResult::kObtained || result == LockResult::kAbandoned;
}

// Releases a held mutex: 0, or the error number of the failed release.
int Unlock(SharedMutex* mutex);

}  // namespace platform::shm

#endif  // PLATFORM_SHM_NAMED_MUTEX_H_
