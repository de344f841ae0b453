// Readers of the record while passes replace its fields, and loggers writing at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/config/pass.h"
#include "noctild/agent/config/reload.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/util/dateutil/dateutil.h"

namespace noctild::config {
namespace {

// Readers check each field by itself while passes alternate between two files. The fields are
// separate cells, so a reader may meet the port of one file beside the key of the other; only a
// value that belongs to neither file counts as bad.
TEST(ConfigStress, ReadersSeeWholeValuesWhilePassesSwapThem) {
  testing::ScopedConfig cfg("");
  const auto a = Properties::Load(
      "noctil.net_udp_port=7001\nnoctil.accesskey=aaaa\nnoctil.trace_ignore_url_set=/a,/b\n"
      "noctil.server.host=h1:1,h2\n");
  const auto b = Properties::Load(
      "noctil.net_udp_port=7002\nnoctil.accesskey=bbbbbbbb\nnoctil.trace_ignore_url_set=/c\n"
      "noctil.server.host=h3\n");
  ASSERT_TRUE(a && b);
  Config& c = cfg.config();
  // The first file is applied before any reader starts, so no reader can meet the defaults, which
  // the checks would count as bad.
  RunApply(c, &*a);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        const int port = c.NetUdpPort;
        const std::string key = c.AccessKey.Str();
        // One Get serves both comparisons below. With two, a swap between them could yield size 2
        // and then size 1, and two whole values would be counted as bad.
        const auto set = c.TraceIgnoreUrlSet.Get();
        const auto hosts = c.NoctilHost.Get();
        if (port != 7001 && port != 7002) ++bad;
        if (key != "aaaa" && key != "bbbbbbbb") ++bad;
        if (set->Size() != 1 && set->Size() != 2) ++bad;
        // The text h1:1,h2 splits at the colon as well as the comma, into h1, 1 and h2, so the
        // sizes are 3 and 1.
        if (hosts->size() != 1 && hosts->size() != 3) ++bad;
      }
    });
  }
  // The first file is in force here, so starting with the second makes each pass change all four
  // fields.
  for (int i = 0; i < 100; ++i) RunApply(c, i % 2 == 0 ? &*b : &*a);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ConfigStress, LinesOfManyThreadsNeverMix) {
  tessel::testutil::TempDir dir;
  logutil::testing::FakeClock clock;
  {
    logutil::testing::ScopedLogger log(dir.path(), &clock);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([t] {
        for (int n = 0; n < 500; ++n) {
          logutil::Infoln("NC1", "thread ", t, " line ", n, " ", std::string(64, 'x'));
          logutil::Println("NC2-" + std::to_string(t), "cooled");
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  const std::string text = tessel::testutil::ReadTextFile(
      dir.path() + "/logs/noctil-boot-" + tessel::dateutil::YYYYMMDD(clock.Now()) + ".log");
  int coded = 0, cooled = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = text.find('\n', i);
    ASSERT_NE(j, std::string::npos);
    const std::string line = text.substr(i, j - i);
    i = j + 1;
    if (line.size() <= 20) continue;  // the header's empty lines
    // Twenty characters stand before the code on a log line; the length test above keeps substr
    // inside the text.
    const std::string body = line.substr(20);
    if (body.starts_with("[NC1] thread ")) {
      ++coded;
      EXPECT_TRUE(body.ends_with(" " + std::string(64, 'x'))) << line;
    } else if (body.starts_with("[NC2-")) {
      ++cooled;
    } else {
      // A piece of a broken line matches none of the prefixes and fails here.
      EXPECT_TRUE(body.starts_with("## OPEN LOG FILE")) << line;
    }
  }
  EXPECT_EQ(coded, 8 * 500);
  EXPECT_EQ(cooled, 8);  // the clock stands still: each code once
}

TEST(ConfigStress, RewritesReloadsAndReadersTogether) {
  std::string text = "noctil._log_interval=0\nnoctil.net_udp_port=7000\n";
  for (int i = 0; i < 200; ++i) text += "noctil.filler_" + std::to_string(i) + "=v\n";
  // The last line of every version of the file: a load of half a file would miss it.
  text += "noctil.oss_sbom_command_start=end\n";
  testing::ScopedConfig cfg(text);
  Config& c = cfg.config();
  ASSERT_EQ(c.OSSSbomCommandStart.Str(), "end");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([w] {
      for (int n = 0; n < 30; ++n) {
        // The ports written run from 7000 to 7129, inside the readers' range of 7000 to 7199. The
        // default 6600 lies outside it, so a load that missed the line would show.
        SetValues({{"net_udp_port", std::to_string(7000 + w * 100 + n)}});
      }
    });
  }
  std::thread reloader([&] {
    while (!done) cfg.Reload();
  });
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        if (c.OSSSbomCommandStart.Str() != "end") ++bad;
        const int port = c.NetUdpPort;
        if (port < 7000 || port >= 7200) ++bad;
      }
    });
  }
  // The writers end by themselves and are joined first. The reloader and the readers loop until
  // done is set, so joining them before that would never return.
  threads[0].join();
  threads[1].join();
  done = true;
  reloader.join();
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(cfg.log().Has("NC214-01"));
  EXPECT_FALSE(cfg.log().Has("NC213"));
}

}  // namespace
}  // namespace noctild::config
