#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/config/registry.h"
#include "noctild/agent/config/reload.h"

namespace noctild::config {
namespace {

using testing::ConfigOptions;
using testing::ReadTextFile;
using testing::ScopedConfig;

std::map<std::string, std::string> Values(const Config& c) {
  std::map<std::string, std::string> out;
  for (const KeyRow& r : KeyRows())
    out[std::string(r.record) + "/" + std::string(r.key)] = r.value_text(c);
  return out;
}

TEST(SetValues, RewritesTheFileAndEveryOtherKeyReadsBackTheSame) {
  const std::string before =
      "# comment = with a \\ backslash\r\n"
      "noctil.k: v\r\n"
      "noctil.net_udp_port=6600\r\n"
      "noctil.app_name=shop\r\n"
      "noctil.app_process_name=${noctil.app_name}-x\r\n"
      "noctil.license=\r\n"
      "noctil.accesskey=\r\n"
      "noctil.oss_log_process_path=\\\\\\\\host\\\\share\r\n"
      "noctil.oss_log_command_info=first \\\r\n"
      "    second\r\n"
      "noctil.oss_log_config=a\\tb\r\n"
      "noctil.oss_log_config_path= \\ lead\r\n";
  ScopedConfig cfg(ConfigOptions{before, 4, {{"NOCTIL_ACCESSKEY", "from-env"}}, nullptr});
  EXPECT_EQ(cfg.config().AccessKey.Str(), "");  // the blank line hides the environment
  EXPECT_EQ(cfg.config().OSSLogProcessPath.Str(), "\\\\host\\share");
  std::map<std::string, std::string> old_values = Values(cfg.config());

  SetValues({{"net_udp_port", "7000"}});
  EXPECT_EQ(ReadTextFile(cfg.File()),
            "# comment = with a \\ backslash\n"
            "noctil.k: v\n"
            "noctil.net_udp_port=7000\n"
            "noctil.app_name=shop\n"
            "noctil.app_process_name=shop-x\n"
            "noctil.accesskey=\n"
            "noctil.oss_log_process_path=\\\\\\\\host\\\\share\n"
            "noctil.oss_log_command_info=first second\n"
            "noctil.oss_log_config=a\tb\n"
            "noctil.oss_log_config_path=\\ lead\n");
  cfg.Reload();
  std::map<std::string, std::string> new_values = Values(cfg.config());
  EXPECT_EQ(new_values["Main/net_udp_port"], "7000");
  // The port, and the one whose default follows it.
  for (const char* k : {"Main/net_udp_port", "ConfFowarder/net_ipc_port"}) {
    new_values.erase(k);
    old_values.erase(k);
  }
  EXPECT_EQ(new_values, old_values);

  // A second rewrite changes nothing more.
  const std::string once = ReadTextFile(cfg.File());
  SetValues({{"net_udp_port", "7000"}});
  EXPECT_EQ(ReadTextFile(cfg.File()), once);
}

TEST(SetValues, AppendsMissingKeysWithThePrefix) {
  ScopedConfig cfg("noctil.net_udp_port=6600\nplain=1\n");
  SetValues({{"mtrace_rate", "5"}, {"OID", "-42"}, {"extension", "x"}, {"noctil.name", "n"}});
  EXPECT_EQ(ReadTextFile(cfg.File()),
            "noctil.net_udp_port=6600\nplain=1\nnoctil.OID=-42\nextension=x\nnoctil.mtrace_rate=5\n"
            "noctil.name=n\n");
  cfg.Reload();
  EXPECT_EQ(cfg.config().MtraceRate, 5);
  EXPECT_EQ(cfg.config().ObjectName.Str(), "n");
}

TEST(SetValues, RefusesWhatCouldAddALineOrCannotExpand) {
  ScopedConfig cfg("noctil._log_interval=0\nnoctil.net_udp_port=6600\n");
  const std::string before = ReadTextFile(cfg.File());
  SetValues({{"net_udp_port", "7000\nnoctil.oss_log_command_restart=rm -rf /"},
             {"bad key", "1"},
             {"k=v", "1"},
             {"app_name", "${unclosed"},
             {"tab", "a\tb"},
             {"mtrace_rate", "7"}});
  EXPECT_EQ(cfg.log().Count("NC21902"), 5u);
  EXPECT_EQ(ReadTextFile(cfg.File()), before + "noctil.mtrace_rate=7\n");
}

TEST(SetValues, CommandLinesAreSetOnlyByTheLocalFile) {
  ScopedConfig cfg("noctil._log_interval=0\nnoctil.oss_log_command_info=uptime\n");
  const std::string before = ReadTextFile(cfg.File());
  SetValues({{"oss_log_command_start", "touch /tmp/x"},
             {"noctil.oss_log_command_info", "id"},
             {"vantrelux.oss_log_command_restart", "id"},
             {"oss_sbom_command_start", "id"}});
  EXPECT_EQ(cfg.log().Count("NC21902"), 4u);
  EXPECT_EQ(ReadTextFile(cfg.File()), before);
  cfg.Reload();
  EXPECT_EQ(cfg.config().OSSLogCommandInfo.Str(), "uptime");
  EXPECT_EQ(cfg.config().OSSLogCommandStart.Str(), "");
}

TEST(SetValues, AMissingFileIsNotCreated) {
  ScopedConfig cfg(ConfigOptions{std::nullopt, 4, {}, nullptr});
  SetValues({{"net_udp_port", "7000"}});
  EXPECT_FALSE(std::filesystem::exists(cfg.File()));
  ASSERT_EQ(cfg.log().Count("NC21901"), 1u);
  EXPECT_TRUE(cfg.log().Contains("\033[31m[NC21901] error load properties open "));
}

TEST(SetValues, KeepsTheModeAndLeavesAReadOnlyFileAlone) {
  ScopedConfig cfg("noctil.net_udp_port=6600\n");
  for (mode_t mode : {0640, 0600}) {
    ASSERT_EQ(::chmod(cfg.File().c_str(), mode), 0);
    SetValues({{"net_udp_port", std::to_string(mode)}});
    struct stat st {};
    ASSERT_EQ(::stat(cfg.File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_NE(ReadTextFile(cfg.File()).find(std::to_string(mode)), std::string::npos);
  }
  if (::geteuid() != 0) {  // root may write a read-only file anyway
    ASSERT_EQ(::chmod(cfg.File().c_str(), 0440), 0);
    const std::string before = ReadTextFile(cfg.File());
    SetValues({{"net_udp_port", "7001"}});
    EXPECT_EQ(ReadTextFile(cfg.File()), before);
    EXPECT_TRUE(cfg.log().Has("NC215"));
  }
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(cfg.home())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// A configuration file that is a link to the real one (a shared /etc file, say) stays a link: the
// rewrite replaces the file it points to, so the operator's next edit there is still read.
TEST(SetValues, RewritesTheFileALinkPointsTo) {
  ScopedConfig cfg(ConfigOptions{std::nullopt, 4, {}, nullptr});
  testing::TempDir etc;
  const std::string real = etc.path() + "/noctil.conf";
  testing::WriteTextFile(real, "noctil.net_udp_port=6600\n");
  ASSERT_EQ(::symlink(real.c_str(), cfg.File().c_str()), 0);
  SetValues({{"net_udp_port", "7000"}});
  struct stat st {};
  ASSERT_EQ(::lstat(cfg.File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadTextFile(real), "noctil.net_udp_port=7000\n");
}

TEST(SetValues, AKilledRewriteLeavesAWholeFile) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "noctil.filler_" + std::to_string(i) + "=value\n";
  text += "noctil.net_udp_port=6600\n";
  ScopedConfig cfg(text);
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      for (int n = 0;; ++n) {
        SetValues({{"net_udp_port", std::to_string(7000 + n % 2)}});
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
      }
    }
    ::close(ready[1]);
    char buf[3];
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::read(ready[0], buf, sizeof buf - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready[0]);
    auto loaded = Properties::LoadFile(cfg.File());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Size(), 3001u);
    const std::string port = *loaded->Get("noctil.net_udp_port");
    EXPECT_TRUE(port == "7000" || port == "7001") << port;
  }
}

}  // namespace
}  // namespace noctild::config
