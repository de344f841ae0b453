#include <sys/time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "noctild/agent/secure/param_security.h"
#include "tessel/testutil/readers.h"
#include "tessel/testutil/temp_dir.h"
#include "tessel/util/hash/hash.h"

namespace noctild::secure {
namespace {

// Reloads swap the key while tracing threads mix parameters: every pair a reader takes must be
// one key with its own hash, and mixing with it must restore under that key.
TEST(ParamSecurityStressTest, ReloadWhileReading) {
  tessel::testutil::TempDir dir;
  const std::string home = dir.path();
  ParamSecurity ps(ParamSecurity::Options{[home] { return home; }, "DEFKEY"});
  const std::string conf = dir.File("security.conf");
  const int bad = tessel::testutil::CountBadReadsWhile(
      8,
      [&] {
        const auto pair = ps.Current();
        std::vector<uint8_t> data = {'s', 'e', 'c', 'r', 'e', 't', '!'};
        uint8_t sum = 0, back = 0;
        pair->Encrypt(data, sum);
        ParamSecurity::Decrypt(
            data, back,
            std::span(reinterpret_cast<const uint8_t*>(pair->Key().data()), pair->Key().size()));
        (void)ps.IsSafe("KEY000");
        return pair->KeyHash() == tessel::hash::HashStr(pair->Key()) && sum == back &&
               data == std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't', '!'};
      },
      [&] {
        for (int i = 0; i < 300; ++i) {
          std::ofstream(conf, std::ios::trunc) << "paramkey = KEY" << i % 7 << "00\n";
          const struct timeval times[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
          utimes(conf.c_str(), times);
          ps.Reload();
        }
      });
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ps.Current()->Key(), "KEY500");  // 299 % 7
}

}  // namespace
}  // namespace noctild::secure
