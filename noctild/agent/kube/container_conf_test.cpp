/*
 * Drives CreateContainerConf against temporary directories, with scoped environments that choose
 * the target. The first test follows the choice of directory through its fallbacks and reads the
 * file back. The second provokes a directory failure and then a refused id.
 */
#include "noctild/agent/kube/container_conf.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/env/env.h"
#include "tessel/testutil/temp_dir.h"

namespace noctild::kube {
namespace {

using platform::env::ScopedEnvironment;
using platform::env::Vars;
using tessel::testutil::ReadTextFile;
using tessel::testutil::TempDir;
using tessel::testutil::WriteTextFile;

TEST(CreateContainerConf, WritesOneLineWhereTheEnvironmentSays) {
  TempDir dir;
  const std::string nested = dir.File("a/b");
  {
    // Both variables are set, so finding the file under nested shows that the first one wins.
    ScopedEnvironment env(
        Vars{{"NOCTIL_CONTAINER_CONF_PATH", nested}, {"NOCTIL_HOME", dir.path()}});
    EXPECT_EQ(CreateContainerConf("abcdef123456"), std::nullopt);
    EXPECT_EQ(ReadTextFile(nested + "/container.conf"), "container_id=abcdef123456\n");
    struct stat st {};
    ASSERT_EQ(::stat((nested + "/container.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A second id replaces the first whole.
    EXPECT_EQ(CreateContainerConf("0123456789ab"), std::nullopt);
    EXPECT_EQ(ReadTextFile(nested + "/container.conf"), "container_id=0123456789ab\n");
  }
  {
    ScopedEnvironment env(Vars{{"NOCTIL_HOME", dir.path()}});
    EXPECT_EQ(GetContainerConfPath(), dir.path());
    EXPECT_EQ(CreateContainerConf("fromhome1234"), std::nullopt);
    EXPECT_EQ(ReadTextFile(dir.File("container.conf")), "container_id=fromhome1234\n");
  }
  // With neither variable set, the current directory is the answer.
  ScopedEnvironment none;
  EXPECT_EQ(GetContainerConfPath(), ".");
}

TEST(CreateContainerConf, Failures) {
  TempDir dir;
  // mkdir on an existing regular file gives EEXIST; the stat after it then refuses the file as a
  // parent directory.
  WriteTextFile(dir.File("file"), "");
  ScopedEnvironment env(Vars{{"NOCTIL_CONTAINER_CONF_PATH", dir.File("file/sub")}});
  const std::optional<std::string> err = CreateContainerConf("abcdef123456");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("failed to create directory " + dir.File("file/sub") + ": ", 0), 0u) << *err;

  // The directory is now usable, so the id alone can cause the refusal.
  env.Get().Set("NOCTIL_CONTAINER_CONF_PATH", dir.path());
  EXPECT_NE(CreateContainerConf("abc\ncontainer_id=other"), std::nullopt);
  // The refusal must come before the write, so no file may have appeared.
  EXPECT_NE(::access(dir.File("container.conf").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace noctild::kube
