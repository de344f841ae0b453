/*
 * Opens, creates, checks and maps named shared-memory objects, reporting open and create failures
 * through a status value. An open checks the descriptor it got, not the name, so what was checked
 * is what gets mapped. A create first tries that same open and makes the object only if it is
 * absent; mode, group and size are then set on the descriptor, and an object that fails on the way
 * loses its name again.
 */
#include "platform/shm/named_object.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace platform::shm {

namespace {

constexpr mode_t kCreateMode = 0660;

// The longest result is 32 characters, "/" plus an 11-character prefix plus
// "-9223372036854775808", and fits the 64-byte buffer with its terminator.
void FormatName(const char* prefix, int64_t key, char (&name)[kNameCapacity]) {
  std::snprintf(name, kNameCapacity, "/%s%" PRId64, prefix, key);
}

ObjectStatus Failed(ObjectError error, int error_number = 0) {
  return ObjectStatus{error, error_number};
}

ObjectStatus CheckObject(int fd, size_t min_size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Failed(ObjectError::kSystem, errno);
  // The type is tested before the size: a FIFO has size 0 and would otherwise be reported as too
  // short.
  if (!S_ISREG(st.st_mode)) return Failed(ObjectError::kNotRegular);
  // The negative test comes first because the cast would turn -1 into a huge length that passes.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < min_size) {
    return Failed(ObjectError::kTooShort);
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) return Failed(ObjectError::kForeignOwner);
  if ((st.st_mode & S_IWOTH) != 0) return Failed(ObjectError::kWritableByOthers);
  return ObjectStatus{};
}

// The group of an account: the group of that name, else the primary group of the user of that
// name. False when neither exists or the lookup fails.
bool AccountGroup(const char* account, gid_t& gid) {
  char buffer[4096];
  struct group group_entry;
  struct group* group = nullptr;
  // A lookup that finds no entry also returns 0, with a null result, so both are tested.
  if (getgrnam_r(account, &group_entry, buffer, sizeof(buffer), &group) == 0 && group != nullptr) {
    gid = group->gr_gid;
    return true;
  }
  struct passwd user_entry;
  struct passwd* user = nullptr;
  if (getpwnam_r(account, &user_entry, buffer, sizeof(buffer), &user) == 0 && user != nullptr) {
    gid = user->pw_gid;
    return true;
  }
  return false;
}

// Gives a newly created object its mode, group and size.
ObjectStatus PrepareCreated(int fd, size_t size, const char* access_account) {
  // shm_open filters its mode through the umask (0660 under 0077 becomes 0600); fchmod does not.
  if (fchmod(fd, kCreateMode) != 0) return Failed(ObjectError::kSystem, errno);
  if (access_account != nullptr && access_account[0] != '\0') {
    gid_t gid = 0;
    if (!AccountGroup(access_account, gid)) return Failed(ObjectError::kUnknownAccount);
    if (fchown(fd, static_cast<uid_t>(-1), gid) != 0) return Failed(ObjectError::kSystem, errno);
  }
  // The size comes last: until then the object is empty, and another opener asking for a nonzero
  // size is refused as too short.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return Failed(ObjectError::kSystem, errno);
  return ObjectStatus{};
}

}  // namespace

void BlockName(int64_t key, char (&name)[kNameCapacity]) {
  FormatName("NOCTIL_SHM_", key, name);
}

void MutexName(int64_t key, char (&name)[kNameCapacity]) {
  FormatName("NOCTIL_SEM_", key, name);
}

const char* DescribeObjectError(ObjectError error) {
  switch (error) {
    case ObjectError::kNone:
      return "no error";
    case ObjectError::kAbsent:
      return "object absent";
    case ObjectError::kSystem:
      return "system call failed";
    case ObjectError::kNotRegular:
      return "not a regular object";
    case ObjectError::kTooShort:
      return "object too short";
    case ObjectError::kForeignOwner:
      return "owned by another user";
    case ObjectError::kWritableByOthers:
      return "writable by others";
    case ObjectError::kUnknownAccount:
      return "unknown access account";
  }
  return "unknown error";
}

int OpenObject(const char* name, size_t min_size, ObjectStatus& status) {
  const int fd = ::shm_open(name, O_RDWR, 0);
  if (fd < 0) {
    status = errno == ENOENT ? Failed(ObjectError::kAbsent) : Failed(ObjectError::kSystem, errno);
    return -1;
  }
  status = CheckObject(fd, min_size);
  if (status.error != ObjectError::kNone) {
    close(fd);
    return -1;
  }
  return fd;
}

int OpenOrCreateObject(const char* name, size_t size, const char* access_account, bool& created,
                       ObjectStatus& status) {
  created = false;
  // Another creator may win between the two calls; a few rounds settle it.
  for (int round = 0; round < 4; ++round) {
    int fd = OpenObject(name, size, status);
    // Only absence leads to a create; an object that failed its checks is neither replaced nor
    // removed.
    if (fd >= 0 || status.error != ObjectError::kAbsent) return fd;
    fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL, kCreateMode);
    if (fd < 0) {
      // O_EXCL lost the race to another creator, so the next round opens and checks that object.
      if (errno == EEXIST) continue;
      status = Failed(ObjectError::kSystem, errno);
      return -1;
    }
    status = PrepareCreated(fd, size, access_account);
    if (status.error != ObjectError::kNone) {
      // A half-made object would refuse every later open; the name is ours to take back.
      ::shm_unlink(name);
      close(fd);
      return -1;
    }
    created = true;
    return fd;
  }
  return -1;
}

void* MapObject(int fd, size_t size) {
  if (fd < 0) return nullptr;
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // mmap reports failure as MAP_FAILED, which is not null; callers test for null.
  return view == MAP_FAILED ? nullptr : view;
}

void UnmapObject(void* view, size_t size) {
  if (view != nullptr) munmap(view, size);
}

void CloseObject(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace platform::shm
