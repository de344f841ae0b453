/*
 * Exercises the mutex between threads, between two mappings in one process and between processes.
 * The process tests fork a child and judge the lock through a pipe or an exit status, since the
 * child cannot report failures to the parent's test runner. Each test takes a key of its own, and
 * one that needs a working mutex makes it through a shared helper that also checks it was really
 * created.
 */
#include "platform/shm/named_mutex.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/shm/test_block.h"

namespace platform::shm {
namespace {

using testing::ScopedKey;

SharedMutex* Create(const ScopedKey& key) {
  bool created = false;
  ObjectStatus status;
  SharedMutex* m = OpenOrCreateMutex(key.mutex_name(), nullptr, created, status);
  EXPECT_NE(m, nullptr) << DescribeObjectError(status.error);
  EXPECT_TRUE(created);
  return m;
}

// The lock is released on the thread that took it, because a robust mutex belongs to its thread
// and a thread ending with it held would leave it abandoned. The join makes `result` ready to
// read.
LockResult TryLockOnOtherThread(SharedMutex* m) {
  LockResult result = LockResult::kError;
  std::thread([&] {
    int error_number = 0;
    result = TryLock(m, error_number);
    if (Held(result)) Unlock(m);
  }).join();
  return result;
}

TEST(ShmMutex, TryLockNeverWaits) {
  ScopedKey key;
  SharedMutex* m = Create(key);
  ASSERT_NE(m, nullptr);
  // Starts at -1 so that the 0 below proves TryLock wrote it.
  int error_number = -1;
  EXPECT_EQ(LockResult::kObtained, TryLock(m, error_number));
  EXPECT_EQ(0, error_number);
  EXPECT_EQ(LockResult::kBusy, TryLockOnOtherThread(m));
  EXPECT_EQ(0, Unlock(m));
  EXPECT_EQ(LockResult::kObtained, TryLockOnOtherThread(m));
  CloseMutex(m);
}

TEST(ShmMutex, OpenedByNameIsTheSameMutex) {
  ScopedKey key;
  SharedMutex* created = Create(key);
  ASSERT_NE(created, nullptr);
  ObjectStatus status;
  SharedMutex* opened = OpenMutex(key.mutex_name(), status);
  ASSERT_NE(opened, nullptr);
  int error_number = 0;
  ASSERT_EQ(LockResult::kObtained, TryLock(created, error_number));
  EXPECT_EQ(LockResult::kBusy, TryLockOnOtherThread(opened));
  Unlock(created);
  bool was_created = true;
  SharedMutex* again = OpenOrCreateMutex(key.mutex_name(), nullptr, was_created, status);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(was_created);
  CloseMutex(again);
  CloseMutex(opened);
  CloseMutex(created);
}

TEST(ShmMutex, ObjectWithoutReadyMarkIsNeverObtained) {
  ScopedKey key;
  bool created = false;
  ObjectStatus status;
  // Makes the object without initialising a mutex in it, so `ready` is still 0: the state other
  // processes see between creation and the ready mark.
  int fd = OpenOrCreateObject(key.mutex_name(), sizeof(SharedMutex), nullptr, created, status);
  ASSERT_GE(fd, 0);
  CloseObject(fd);
  SharedMutex* m = OpenMutex(key.mutex_name(), status);
  ASSERT_NE(m, nullptr);
  int error_number = 0;
  EXPECT_EQ(LockResult::kNotReady, TryLock(m, error_number));
  CloseMutex(m);
}

TEST(ShmMutex, AbsentMutexIsNotCreatedByOpen) {
  ScopedKey key;
  ObjectStatus status;
  EXPECT_EQ(nullptr, OpenMutex(key.mutex_name(), status));
  EXPECT_EQ(ObjectError::kAbsent, status.error);
}

// A holder killed inside its critical section: the next try-lock gets the mutex as abandoned,
// and from then on it works as before.
TEST(ShmMutex, HolderKilledInsideIsRecoveredByTheNextTryLock) {
  ScopedKey key;
  SharedMutex* m = Create(key);
  ASSERT_NE(m, nullptr);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A process of its own that opens the mutex by name, as a PHP worker does.
    ObjectStatus status;
    SharedMutex* mine = OpenMutex(key.mutex_name(), status);
    int error_number = 0;
    const char held = mine != nullptr && Held(TryLock(mine, error_number)) ? 'y' : 'n';
    (void)!write(ready[1], &held, 1);
    pause();
    _exit(0);
  }
  // With the parent's write end closed, the read below returns 0 instead of blocking forever if
  // the child dies before it reports.
  close(ready[1]);
  char held = 0;
  ASSERT_EQ(1, read(ready[0], &held, 1));
  close(ready[0]);
  ASSERT_EQ('y', held);
  int error_number = 0;
  EXPECT_EQ(LockResult::kBusy, TryLock(m, error_number));
  kill(child, SIGKILL);
  int wstatus = 0;
  // kill only sends the signal. Once the child is reaped, the kernel has marked its robust mutex
  // as ownerless, so the next try-lock cannot still find it busy.
  waitpid(child, &wstatus, 0);
  EXPECT_EQ(LockResult::kAbandoned, TryLock(m, error_number));
  EXPECT_EQ(0, Unlock(m));
  EXPECT_EQ(LockResult::kObtained, TryLock(m, error_number));
  EXPECT_EQ(0, Unlock(m));
  CloseMutex(m);
}

// A process forked after the mutex was mapped (a php-fpm worker of a master that opened it at
// module start) shares it through the inherited mapping.
TEST(ShmMutex, InheritedMappingExcludesAcrossFork) {
  ScopedKey key;
  SharedMutex* m = Create(key);
  ASSERT_NE(m, nullptr);
  int error_number = 0;
  ASSERT_EQ(LockResult::kObtained, TryLock(m, error_number));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int e = 0;
    // _exit skips the exit handlers and destructors of the copied test process; 0 stands for busy,
    // 1 for any other result.
    _exit(TryLock(m, e) == LockResult::kBusy ? 0 : 1);
  }
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  Unlock(m);
  CloseMutex(m);
}

}  // namespace
}  // namespace platform::shm
