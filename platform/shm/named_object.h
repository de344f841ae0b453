// platform/shm: named shared-memory objects of the host (POSIX shm_open on Linux), opened with the
// checks that make a name in a world-writable namespace safe to use.
//
// Any local user can create a name in /dev/shm. An object is therefore used only when it is a
// regular object, at least as long as the caller will touch (a shorter one raises SIGBUS at the
// first access past its end), owned by root or by the calling process's user, and not writable by
// others. Creating is left to the agent, which makes the object 0660 with the group of the account
// that runs the PHP workers.
//
// Nothing here throws or allocates; the extension calls it inside the interpreter.
#ifndef PLATFORM_SHM_NAMED_OBJECT_H_
#define PLATFORM_SHM_NAMED_OBJECT_H_

#include <cstddef>
#include <cstdint>

namespace platform::shm {

inline constexpr size_t kNameCapacity = 64;

// "/NOCTIL_SHM_<key>" and "/NOCTIL_SEM_<key>", the key in decimal.
void BlockName(int64_t key, char (&name)[kNameCapacity]);
void MutexName(int64_t key, char (&name)[kNameCapacity]);

enum class ObjectError : int32_t {
  kNone = 0,
  kAbsent,            // no object of that name
  kSystem,            // a system call failed; error_number says why
  kNotRegular,        // not a regular object
  kTooShort,          // shorter than the caller needs
  kForeignOwner,      // owned by neither root nor this process's user
  kWritableByOthers,  // others may write it
  kUnknownAccount,    // the access account names no group or user of the host
};

struct ObjectStatus {
  ObjectError error = ObjectError::kNone;
  int error_number = 0;  // errno of the failed call for kSystem
};

// A short fixed text for the error ("object absent", "owned by another user", ...).
const char* DescribeObjectError(ObjectError error);

// Opens an existing object for reading and writing and checks it; the descriptor, or -1 with
// `status` set. Never creates.
int OpenObject(const char* name, size_t min_size, ObjectStatus& status);

// Opens the object, or creates it when absent: mode 0660 whatever the umask, sized `size` and
// zero-filled, its group that of `access_account` (a group name, or a user name whose primary
// group is taken; empty or null: the creator's group). `created` tells which happened. An existing
// object gets the checks of OpenObject. The descriptor, or -1 with `status` set.
int OpenOrCreateObject(const char* name, size_t size, const char* access_account, bool& created,
                       ObjectStatus& status);

// Maps `size` bytes of the object read and write, shared; null on failure.
void* MapObject(int fd, size_t size);
void UnmapObject(void* view, size_t size);

// Closes a descriptor that is open (>= 0) and sets it to -1.
void CloseObject(int& fd);

}  // namespace platform::shm

#endif  // PLATFORM_SHM_NAMED_OBJECT_H_
