/*
 * Checks the stored host facts and the template expansion on local OidParams tables, so the
 * process-wide one stays untouched. Hashed values are compared both with fixed texts and with the
 * hash helpers called directly.
 */
#include "noctild/util/oidutil/oidutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/util/hash/hash.h"
#include "tessel/util/hexa32/hexa32.h"

namespace noctild::oidutil {
namespace {

TEST(OidUtilTest, HostFactVariables) {
  OidParams p;
  p.SetDocker("");
  p.SetIps("  ");
  // An empty id and a blank address list both trim to nothing, so these are the texts for "none"
  // and "noneIP".
  EXPECT_EQ(p.Get("docker"), "x1vp006f");
  EXPECT_EQ(p.Get("ips"), "x13mm0qm");

  // Trimmed, then the signed CRC-32 widened: a negative CRC gives a "z" text.
  for (const std::string text : {"abc", "10.0.0.5,fe80::1", "0123456789abcdef0123456789abcdef"}) {
    const int32_t crc = tessel::hash::HashStr(text);
    p.SetDocker(" " + text + "\n");
    EXPECT_EQ(p.Get("docker"), tessel::hexa32::ToString32(crc)) << text;
    p.SetIps(text);
    EXPECT_EQ(p.Get("ips"), tessel::hexa32::ToString32(crc)) << text;
  }
  // As a signed 32-bit number this is -873187034, hence the leading "z".
  p.SetDocker("123456789");  // CRC-32 0xCBF43926
  EXPECT_EQ(p.Get("docker"), "zq0nhmq");

  p.SetIp("10.1.22.3");
  EXPECT_EQ(p.Get("ip0"), "10");
  EXPECT_EQ(p.Get("ip3"), "3");
  p.SetIp("192.168");
  EXPECT_EQ(p.Get("ip0"), "192");
  EXPECT_EQ(p.Get("ip1"), "168");
  EXPECT_EQ(p.Get("ip2"), "22");  // parts beyond the new address stay
  EXPECT_EQ(p.Get("nothing"), "");
}

TEST(OidUtilTest, MakeOname) {
  OidParams p;
  p.SetIp("10.1.2.3");
  p.Set("type", "shop");
  // Stored but empty counts the same as unset, so its placeholder stays in the result.
  p.Set("process", "");
  p.Set("docker", "x1vp006f");
  p.Set("ips", "x13mm0qm");
  p.Set("loop", "{ip0}");
  const EnvLookup env = [](std::string_view name) {
    return name == "HOST" ? std::string("web7") : std::string();
  };
  struct Case {
    std::string tmpl, want;
  };
  const std::vector<Case> cases = {
      {"{type}-{ip2}-{ip3}-{process}-{docker}-{ips}", "shop-2-3-{process}-x1vp006f-x13mm0qm"},
      {"{env.HOST}-{env.NONE}-{ip0}", "web7-{env.NONE}-10"},
      {"{env.}", "{env.}"},
      {"{ip0}.{ip0}", "10.10"},
      // A value is not expanded again by its own placeholder.
      {"{loop}", "{ip0}"},
      {"{ ip0 }-{ip1", "{ ip0 }-{ip1"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(p.MakeOname(c.tmpl, env), c.want) << c.tmpl;
  // An empty lookup function is allowed and acts as if the environment variable were unset.
  EXPECT_EQ(p.MakeOname("{env.HOST}", nullptr), "{env.HOST}");
}

}  // namespace
}  // namespace noctild::oidutil
