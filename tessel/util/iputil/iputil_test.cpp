/*
 * Checks the conversions against fixed values and the host list against the system's own address
 * parser. The host's addresses differ between machines, so that test checks properties of each
 * address, not exact texts.
 */
#include "tessel/util/iputil/iputil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tessel/util/stringutil/stringutil.h"

namespace tessel::iputil {
namespace {

TEST(Iputil, TextBytesAndNumbers) {
  using B = std::array<uint8_t, 4>;
  const std::pair<const char*, B> to_bytes[] = {
      {"10.0.0", {0, 0, 0, 0}},
      {"10.0.x.1", {10, 0, 0, 1}},
      {"", {0, 0, 0, 0}},
      {"256.1.2.3", {0, 1, 2, 3}},
      {"-1.0.0.1", {255, 0, 0, 1}},
      {" 1.2.3.4", {0, 2, 3, 4}},
      {"192.168.0.1", {192, 168, 0, 1}},
      {"1.2.3.4.5", {0, 0, 0, 0}},
      {"99999999999999999999.1.1.1", {0, 1, 1, 1}},
  };
  for (const auto& [text, bytes] : to_bytes) EXPECT_EQ(ToBytes(text), bytes) << text;
  EXPECT_EQ(ToStringInt(-1), "255.255.255.255");
  EXPECT_EQ(ToStringInt(0), "0.0.0.0");
  EXPECT_EQ(ToStringFrInt(-1062731775), "192.168.0.1");
  EXPECT_EQ(ToString({}), "0.0.0.0");
  const uint8_t two[] = {10, 1};
  EXPECT_EQ(ToString(two), "10.1.0.0");  // reads no further than it is given
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(ToString(five), "1.2.3.4");
}

TEST(Iputil, HostAddressesLeaveOutLoopback) {
  for (const std::string& a : stringutil::Split(GetIPsToString(), ",")) {
    // A host with nothing but loopback gives an empty text, which must not fail the test.
    if (a.empty()) continue;
    unsigned char buf[16];
    EXPECT_TRUE(::inet_pton(AF_INET, a.c_str(), buf) == 1 ||
                ::inet_pton(AF_INET6, a.c_str(), buf) == 1)
        << a;
    EXPECT_FALSE(a.starts_with("127.")) << a;
    EXPECT_NE(a, "::1");
  }
}

}  // namespace
}  // namespace tessel::iputil
