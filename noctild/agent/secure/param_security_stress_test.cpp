#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/secure/param_security.h"
#include "tessel/testutil/temp_dir.h"
#include "tessel/util/hash/hash.h"

namespace noctild::secure {
namespace {

// Reloads swap the key while tracing threads mix parameters: every pair a reader takes must be
// one key with its own hash, and mixing with it must restore under that key.
TEST(ParamSecurityStressTest, ReloadWhileReading) {
  tessel::testutil::TempDir dir;
  const std::string home = dir.path().string();
  ParamSecurity ps(ParamSecurity::Options{[home] { return home; }, "DEFKEY"});
  std::atomic<bool> stop{false};
  std::vector<int> bad(8, 0);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto pair = ps.Current();
        if (pair->KeyHash() != tessel::hash::HashStr(pair->Key())) ++bad[t];
        std::vector<uint8_t> data = {'s', 'e', 'c', 'r', 'e', 't', '!'};
        uint8_t sum = 0, back = 0;
        pair->Encrypt(data, sum);
        ParamSecurity::Decrypt(
            data, back,
            std::span(reinterpret_cast<const uint8_t*>(pair->Key().data()), pair->Key().size()));
        if (data != std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't', '!'} || sum != back) {
          ++bad[t];
        }
        (void)ps.IsSafe("KEY000");
      }
    });
  }
  const std::string conf = dir.File("security.conf");
  for (int i = 0; i < 300; ++i) {
    std::ofstream(conf, std::ios::trunc) << "paramkey = KEY" << i % 7 << "00\n";
    const struct timeval times[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
    utimes(conf.c_str(), times);
    ps.Reload();
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
  EXPECT_EQ(ps.Current()->Key(), "KEY500");  // 299 % 7
}

}  // namespace
}  // namespace noctild::secure
