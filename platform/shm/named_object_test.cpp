/*
 * Checks the object layer against real entries in the shared-memory namespace. Results are
 * confirmed from outside, through the object's path or its descriptor, so that a wrong effect
 * shows up even when the returned status looks right. The refusal cases plant ordinary files and a
 * FIFO directly at the path, and some tests rely on accounts of the host.
 */
#include "platform/shm/named_object.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/shm/shm_data.h"
#include "platform/shm/test_block.h"

namespace platform::shm {
namespace {

using testing::ScopedKey;

TEST(ShmNames, CarryTheKeyInDecimal) {
  char name[kNameCapacity];
  BlockName(6600, name);
  EXPECT_STREQ("/NOCTIL_SHM_6600", name);
  MutexName(6600, name);
  EXPECT_STREQ("/NOCTIL_SEM_6600", name);
  // The smallest int64_t is written as a difference because 9223372036854775808 does not fit a
  // signed literal. It gives the longest name there can be.
  BlockName(-9223372036854775807LL - 1, name);
  EXPECT_STREQ("/NOCTIL_SHM_-9223372036854775808", name);
}

TEST(ShmObject, AbsentObjectIsNotCreatedByOpen) {
  ScopedKey key;
  ObjectStatus status;
  EXPECT_EQ(-1, OpenObject(key.block_name(), kRecordSize, status));
  EXPECT_EQ(ObjectError::kAbsent, status.error);
  struct stat st;
  EXPECT_NE(0, stat(key.block_path().c_str(), &st));
}

TEST(ShmObject, CreatedZeroFilledWithMode0660DespiteUmaskThenReopened) {
  ScopedKey key;
  // Under this mask the mode passed to shm_open alone would end as 0600, so 0660 below proves the
  // explicit fchmod.
  const mode_t old_mask = umask(0077);
  bool created = false;
  ObjectStatus status;
  int fd = OpenOrCreateObject(key.block_name(), kRecordSize, nullptr, created, status);
  // The umask belongs to the whole process, so it is restored before the first assertion that
  // could leave the test early.
  umask(old_mask);
  ASSERT_GE(fd, 0) << DescribeObjectError(status.error);
  EXPECT_TRUE(created);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  EXPECT_EQ(static_cast<off_t>(kRecordSize), st.st_size);
  void* view = MapObject(fd, kRecordSize);
  ASSERT_NE(view, nullptr);
  const NoctilShmData image = LoadRecord(view);
  EXPECT_EQ(0u, image.Config);
  // The 7 written here must survive the reopen below, which shows that an existing object is
  // neither cleared nor recreated.
  StoreWord(view, kWordConfig, 7);
  UnmapObject(view, kRecordSize);
  CloseObject(fd);
  EXPECT_EQ(-1, fd);

  fd = OpenOrCreateObject(key.block_name(), kRecordSize, nullptr, created, status);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(created);
  view = MapObject(fd, kRecordSize);
  EXPECT_EQ(7u, LoadWord(view, kWordConfig));
  UnmapObject(view, kRecordSize);
  CloseObject(fd);
}

TEST(ShmObject, CreatedWithTheGroupOfTheAccessAccount) {
  struct group* nogroup = getgrnam("nogroup");
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nogroup, nullptr);
  ASSERT_NE(nobody, nullptr);
  // Three ways to a group: a name found as a group, a user's primary group, and an empty account
  // that keeps the creator's.
  struct Case {
    const char* account;
    gid_t gid;
  } cases[] = {{"nogroup", nogroup->gr_gid}, {"nobody", nobody->pw_gid}, {"", getegid()}};
  for (const Case& c : cases) {
    ScopedKey key;
    bool created = false;
    ObjectStatus status;
    int fd = OpenOrCreateObject(key.block_name(), kRecordSize, c.account, created, status);
    ASSERT_GE(fd, 0) << c.account;
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(c.gid, st.st_gid) << c.account;
    CloseObject(fd);
  }
}

TEST(ShmObject, UnknownAccessAccountCreatesNothing) {
  ScopedKey key;
  // Starts true to prove that the failed call resets it.
  bool created = true;
  ObjectStatus status;
  EXPECT_EQ(-1, OpenOrCreateObject(key.block_name(), kRecordSize, "no-such-account-noctil", created,
                                   status));
  EXPECT_EQ(ObjectError::kUnknownAccount, status.error);
  EXPECT_FALSE(created);
  struct stat st;
  EXPECT_NE(0, stat(key.block_path().c_str(), &st));
}

// Objects that someone else could have put under the name: each is refused by both the open and
// the agent's open-or-create, left as it is, and never mapped (a short one would raise SIGBUS).
TEST(ShmObject, RefusesObjectsThatAreShortForeignWritableOrNotRegular) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    ObjectError error;
  };
  // The mode is set by fchmod after the open, since a umask such as 0022 would strip the others'
  // write bit from 0666.
  auto make_file = [](const std::string& path, off_t size, mode_t mode) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, ftruncate(fd, size));
    EXPECT_EQ(0, fchmod(fd, mode));
    return fd;
  };
  // Each ordinary file breaks one rule and keeps the others: 100 bytes is below the record's 136,
  // and 0666 has the write bit for others that 0660 lacks.
  const Case cases[] = {
      {"short", [&](const std::string& p) { close(make_file(p, 100, 0660)); },
       ObjectError::kTooShort},
      {"world-writable", [&](const std::string& p) { close(make_file(p, 136, 0666)); },
       ObjectError::kWritableByOthers},
      {"foreign owner",
       [&](const std::string& p) {
         const int fd = make_file(p, 136, 0660);
         // Giving a file to another user needs root's privilege.
         ASSERT_EQ(0, fchown(fd, getpwnam("nobody")->pw_uid, static_cast<gid_t>(-1)));
         close(fd);
       },
       ObjectError::kForeignOwner},
      {"fifo", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0660)); },
       ObjectError::kNotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedKey key;
    c.make(key.block_path());
    ObjectStatus status;
    // On Linux an O_RDWR open of a FIFO does not wait for a peer, so this call reaches the type
    // check instead of hanging.
    EXPECT_EQ(-1, OpenObject(key.block_name(), kRecordSize, status));
    EXPECT_EQ(c.error, status.error) << DescribeObjectError(status.error);
    bool created = true;
    EXPECT_EQ(-1, OpenOrCreateObject(key.block_name(), kRecordSize, nullptr, created, status));
    EXPECT_EQ(c.error, status.error);
    EXPECT_FALSE(created);
    struct stat st;
    EXPECT_EQ(0, lstat(key.block_path().c_str(), &st)) << "the object is left alone";
  }
}

}  // namespace
}  // namespace platform::shm
