/*
 * Drives the reload through real files and a fake clock, and checks the applied port, the observer
 * count and the logged ids. Most steps call the store directly after moving the clock past the
 * gate, so no thread is needed. The last two tests start the real thread and measure its reaction
 * in real time, since its wait does not follow the fake clock.
 */
#include "noctild/agent/config/reload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "noctild/agent/config/config_testing.h"
#include "noctild/lang/conf/observer.h"

namespace noctild::config {
namespace {

using logutil::testing::FakeClock;
using testing::ConfigOptions;
using testing::ScopedConfig;
using testing::WriteTextFile;

// Gives the file a modification time of its own (seconds and nanoseconds).
void SetMtime(const std::string& path, int64_t sec, int64_t nsec) {
  // The first entry is the access time, the second the modification time. The ports written below
  // have equal length, so the file size cannot reveal a change and the time has to.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ReloadTest : public ::testing::Test {
 protected:
  ReloadTest() : cfg_(ConfigOptions{std::nullopt, 4, {{"_log_interval", "0"}}, &clock_}) {
    conf::AddConfObserver("counter", [this] { ++observed_; });
  }
  internal::Store& store() { return cfg_.store(); }
  // One check after the gate has passed.
  void Check() {
    clock_.Advance(internal::kReloadIntervalMs);
    store().Reload();
  }

  // Declared before cfg_, which receives its address: members are built in this order and
  // destroyed in reverse, so the clock outlives its user.
  FakeClock clock_;
  ScopedConfig cfg_;
  int observed_ = 0;
};

TEST_F(ReloadTest, FollowsTheFileThroughItsStates) {
  const std::string path = cfg_.File();
  EXPECT_EQ(store().last_file_time, -1);
  EXPECT_TRUE(
      cfg_.log().Contains("[NC212] Not found config file, and not exists accesskey, path" + path));

  WriteTextFile(path, "noctil.net_udp_port=7001\n");
  SetMtime(path, 1767777302, 0);
  Check();
  EXPECT_EQ(store().last_file_time, 1767777302);
  EXPECT_EQ(cfg_.config().NetUdpPort, 7001);
  EXPECT_EQ(observed_, 1);
  EXPECT_TRUE(cfg_.log().Contains("[NC214] Config: " + path));

  // Within the gate nothing is looked at.
  WriteTextFile(path, "noctil.net_udp_port=7002\n");
  SetMtime(path, 1767777303, 0);
  clock_.Advance(internal::kReloadIntervalMs - 1);
  store().Reload();
  EXPECT_EQ(cfg_.config().NetUdpPort, 7001);
  // A change within the same second (same size, later nanoseconds) is still a change.
  SetMtime(path, 1767777302, 500000000);
  // The file dated 1767777303 was never read, so the comparison is still with 1767777302 and 0 ns;
  // half a second more makes the stamps differ.
  Check();
  EXPECT_EQ(cfg_.config().NetUdpPort, 7002);
  EXPECT_EQ(observed_, 2);
  // Nothing changed: no load, no observers.
  Check();
  EXPECT_EQ(observed_, 2);

  // Deleted: environment values and defaults, without observers.
  std::filesystem::remove(path);
  Check();
  EXPECT_EQ(store().last_file_time, 0);
  EXPECT_EQ(cfg_.config().NetUdpPort, 6600);
  EXPECT_EQ(observed_, 2);
  EXPECT_TRUE(cfg_.log().Contains("[NC213]  Reload Config: " + path));
  // The second check without a file finds the state 0, so it reports the missing access key and
  // does not apply defaults again.
  Check();
  EXPECT_TRUE(cfg_.log().Has("NC212-03"));

  // Back again: loaded, observers.
  WriteTextFile(path, "noctil.net_udp_port=7003\n");
  Check();
  EXPECT_EQ(cfg_.config().NetUdpPort, 7003);
  EXPECT_EQ(observed_, 3);
}

TEST(Reload, AnAccessKeyFromTheEnvironmentSilencesTheMissingFile) {
  ScopedConfig cfg(ConfigOptions{std::nullopt, 4, {{"NOCTIL_ACCESSKEY", "k"}}, nullptr});
  EXPECT_EQ(cfg.config().AccessKey.Str(), "k");
  EXPECT_FALSE(cfg.log().Has("NC212"));
}

TEST_F(ReloadTest, AFailingObserverSkipsNoOther) {
  conf::AddConfObserver("broken", [] { throw std::runtime_error("no"); });
  WriteTextFile(cfg_.File(), "noctil.net_udp_port=7001\n");
  Check();
  // AfterLoad logs NC214 after the observers have run, so finding it below shows that the
  // exception did not escape from them.
  EXPECT_EQ(observed_, 1);
  EXPECT_TRUE(cfg_.log().Has("NC10500"));
  EXPECT_TRUE(cfg_.log().Has("NC214"));
}

TEST_F(ReloadTest, ShutdownEndsTheThreadAndLaterChangesAreNotRead) {
  WriteTextFile(cfg_.File(), "noctil.shutdown=true\nnoctil.net_udp_port=7001\n");
  // The gate uses the fake clock; without this step the kicked check could be turned away.
  clock_.Advance(internal::kReloadIntervalMs);
  store().Start();
  const auto begin = std::chrono::steady_clock::now();
  store().Kick();
  ASSERT_TRUE(store().WaitUntilEnded(std::chrono::seconds(10)));
  // Less than the 3 second wait, so the kick and not the timeout must have woken the thread. The
  // 10 seconds above merely bound a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_TRUE(cfg_.log().Has("NC211-01"));
  EXPECT_TRUE(cfg_.log().logger().IsShutdown());
  EXPECT_EQ(cfg_.config().NetUdpPort, 7001);
  WriteTextFile(cfg_.File(), "noctil.net_udp_port=7002\n");
  clock_.Advance(internal::kReloadIntervalMs);
  store().Kick();
  EXPECT_EQ(cfg_.config().NetUdpPort, 7001);
}

TEST_F(ReloadTest, StopEndsTheWaitAtOnce) {
  store().Start();
  const auto begin = std::chrono::steady_clock::now();
  store().Stop();
  // A Stop that waited for the running interval to end would take about 3 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
}

}  // namespace
}  // namespace noctild::config
