#include "tessel/util/iputil/iputil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::iputil {
namespace {

TEST(IputilTest, ToBytes) {
  struct Case {
    std::string text;
    std::array<uint8_t, 4> bytes;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", {10, 0, 0, 1}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"10.0.x.1", {10, 0, 0, 1}},        // a part that is no number gives 0
      {"256.1.-1.300", {0, 1, 255, 44}},  // kept modulo 256
      {"10.0.0", {0, 0, 0, 0}},
      {"1.2.3.4.5", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"::1", {0, 0, 0, 0}},
      {" 1.2.3.4", {0, 2, 3, 4}},  // not trimmed
      {"...", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToBytes(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(ToInt({10, 0, 0, 1}), 0x0A000001);
  EXPECT_EQ(ToInt({255, 255, 255, 255}), -1);
}

}  // namespace
}  // namespace tessel::iputil
