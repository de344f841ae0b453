/*
 * Places one process-shared robust mutex in a named shared-memory object and hands callers a
 * pointer into the mapping. An open turns a checked descriptor into a mapping and closes the
 * descriptor; only the creating process goes on to initialise the mutex. The ready mark joins the
 * two sides, as the creator stores it last and a try-lock reads it first.
 */
#include "platform/shm/named_mutex.h"

#include <errno.h>

namespace platform::shm {

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the ready mark is shared between processes, so it must be lock-free");

SharedMutex* MapMutex(int& fd) {
  void* view = MapObject(fd, sizeof(SharedMutex));
  // The mapping keeps the object; the descriptor is not needed any more.
  CloseObject(fd);
  return static_cast<SharedMutex*>(view);
}

bool Initialise(SharedMutex* m) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  const bool set = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                   pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                   pthread_mutex_init(&m->mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  // Release here pairs with the acquire load in TryLock, so whoever sees the mark also sees the
  // finished mutex.
  if (set) m->ready.store(kMutexReady, std::memory_order_release);
  return set;
}

}  // namespace

SharedMutex* OpenMutex(const char* name, ObjectStatus& status) {
  int fd = OpenObject(name, sizeof(SharedMutex), status);
  if (fd < 0) return nullptr;
  SharedMutex* m = MapMutex(fd);
  if (m == nullptr) status = ObjectStatus{ObjectError::kSystem, errno};
  return m;
}

SharedMutex* OpenOrCreateMutex(const char* name, const char* access_account, bool& created,
                               ObjectStatus& status) {
  int fd = OpenOrCreateObject(name, sizeof(SharedMutex), access_account, created, status);
  if (fd < 0) return nullptr;
  SharedMutex* m = MapMutex(fd);
  if (m == nullptr) {
    status = ObjectStatus{ObjectError::kSystem, errno};
    return nullptr;
  }
  // Initialising runs only for a fresh object: doing it again on an existing one would reset a
  // mutex that others may hold.
  if (created && !Initialise(m)) {
    status = ObjectStatus{ObjectError::kSystem, EINVAL};
    CloseMutex(m);
    return nullptr;
  }
  return m;
}

void CloseMutex(SharedMutex* mutex) {
  UnmapObject(mutex, sizeof(SharedMutex));
}

LockResult TryLock(SharedMutex* m, int& error_number) {
  error_number = 0;
  if (m->ready.load(std::memory_order_acquire) != kMutexReady) return LockResult::kNotReady;
  const int rc = pthread_mutex_trylock(&m->mutex);
  if (rc == 0) return LockResult::kObtained;
  if (rc == EBUSY) return LockResult::kBusy;
  // EOWNERDEAD already gives the lock to the caller. It must be made consistent before any unlock,
  // or the mutex becomes unusable for good with ENOTRECOVERABLE.
  if (rc == EOWNERDEAD) {
    const int consistent = pthread_mutex_consistent(&m->mutex);
    if (consistent == 0) return LockResult::kAbandoned;
    pthread_mutex_unlock(&m->mutex);
    error_number = consistent;
    return LockResult::kError;
  }
  error_number = rc;
  return LockResult::kError;
}

int Unlock(SharedMutex* m) {
  return pthread_mutex_unlock(&m->mutex);
}

}  // namespace platform::shm
