#include "noctild/agent/secure/security_master.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/secure/fake_security_host.h"
#include "tessel/util/hash/hash.h"

namespace noctild::secure {
namespace {

// One piece, 01 05 20 01 02 03 04 05: a Blob of 32 bytes with 5 supplied.
constexpr char kBroken[] = "x219004106105";

struct Fixture {
  FakeHost host;
  oidutil::OidParams params;
  SecurityMaster master{host, params};
};

TEST(SecurityMasterTest, UpdateReadsTheAccessKey) {
  Fixture f;
  EXPECT_EQ(f.master.Snapshot()->cypher, nullptr);
  EXPECT_FALSE(f.master.WaitForInitFor(0));
  f.master.SetMeterIP("10.0.0.9");
  f.host.env["noctil.linux_uuid"] = "old";
  f.master.update();
  auto id = f.master.Snapshot();
  EXPECT_EQ(id->pcode, 5);
  EXPECT_EQ(f.host.config_pcode, 5);
  ASSERT_EQ(id->secure_key.size(), 16u);
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(id->secure_key[i], i);
  ASSERT_NE(id->cypher, nullptr);
  EXPECT_TRUE(id->cypher->HasAes());
  EXPECT_EQ(id->cypher->HideKey(), 0);
  EXPECT_EQ(id->cypher->Key(), id->secure_key);
  EXPECT_EQ(id->meter_ip, "");
  EXPECT_EQ(f.host.env["noctil.linux_uuid"], "");
  EXPECT_TRUE(f.master.WaitForInitFor(0));
  EXPECT_TRUE(f.master.WaitForInit());

  // The same key is not read again; a changed one is.
  const auto first_cypher = id->cypher;
  f.master.update();
  EXPECT_EQ(f.master.Snapshot()->cypher, first_cypher);
  f.host.access_key = "abc";
  f.master.update();
  id = f.master.Snapshot();
  EXPECT_NE(id->cypher, first_cypher);
  EXPECT_EQ(id->pcode, 0);
  EXPECT_TRUE(id->secure_key.empty());
  EXPECT_FALSE(f.host.Logged("NC10801"));
}

TEST(SecurityMasterTest, BrokenAccessKeyKeepsTheIdentity) {
  Fixture f;
  f.host.access_key = kBroken;
  f.master.update();
  EXPECT_TRUE(f.host.Logged("NC10801"));
  EXPECT_EQ(f.master.Snapshot()->cypher, nullptr);
  EXPECT_FALSE(f.master.WaitForInitFor(0));

  f.host.access_key = kKey;
  f.master.update();
  const auto good = f.master.Snapshot();
  ASSERT_NE(good->cypher, nullptr);
  f.host.logs.clear();
  f.host.access_key = kBroken;
  f.master.update();
  EXPECT_TRUE(f.host.Logged("NC10801"));
  EXPECT_EQ(f.master.Snapshot()->pcode, 5);
  EXPECT_EQ(f.master.Snapshot()->cypher, good->cypher);
}

TEST(SecurityMasterTest, BuiltNameFromTheTemplate) {
  Fixture f;
  f.master.DecideAgentOnameOid("10.1.2.3");
  const auto id = f.master.Snapshot();
  // Empty process name: its placeholder stays; empty container id and address list hash the
  // words "none" and "noneIP".
  EXPECT_EQ(id->oname, "php-2-3-{process}-x1vp006f-x13mm0qm");
  EXPECT_EQ(id->oid, tessel::hash::HashStr(id->oname));
  EXPECT_EQ(id->ip, 0x0a010203);
  EXPECT_EQ(f.host.config_oid, id->oid);
  EXPECT_EQ(f.host.env["noctil.oname"], id->oname);
  EXPECT_EQ(f.host.env["noctil.oid"], std::to_string(id->oid));
  ASSERT_EQ(f.host.written.size(), 1u);
  EXPECT_EQ(f.host.written[0],
            (std::map<std::string, std::string>{{"OID", std::to_string(id->oid)}}));
  // The host facts are published for child processes and the next pass.
  EXPECT_EQ(f.host.env["noctil.ip"], "10.1.2.3");
  EXPECT_EQ(f.host.env["noctil.port"], "");
  EXPECT_EQ(f.host.env["noctil.hostname"], "web1");
  EXPECT_EQ(f.host.env["noctil.type"], "php");
  EXPECT_EQ(f.host.env["noctil.name"], kPhpTemplate);
}

TEST(SecurityMasterTest, TemplateVariables) {
  Fixture f;
  f.host.object_name = "{hostname}/{type}-{ip0}.{ip1}-{process}-{env.REGION}-{docker}";
  f.host.app_process_name = "fpm";
  f.host.docker = "abc";
  f.host.env["REGION"] = "eu";
  f.master.DecideAgentOnameOid("192.168.7.9");
  const auto id = f.master.Snapshot();
  EXPECT_EQ(id->oname, "web1/php-192.168-fpm-eu-" + f.params.Get("docker"));
  EXPECT_EQ(f.params.Get("docker"), "xqi8ge2");  // ToString32 of CRC-32("abc")
  EXPECT_EQ(id->ip, static_cast<int32_t>(0xc0a80709));
}

TEST(SecurityMasterTest, ConfiguredNameWins) {
  Fixture f;
  f.host.oname = " shop-1 ";  // used as configured, untrimmed
  f.master.DecideAgentOnameOid("10.1.2.3");
  const auto id = f.master.Snapshot();
  EXPECT_EQ(id->oname, " shop-1 ");
  EXPECT_EQ(id->oid, tessel::hash::HashStr(" shop-1 "));
  EXPECT_EQ(f.host.config_oid, id->oid);
  EXPECT_EQ(f.host.env["noctil.oname"], " shop-1 ");
  EXPECT_TRUE(f.host.written.empty());
  ASSERT_EQ(f.host.logs.size(), 1u);
  EXPECT_EQ(f.host.logs[0],
            "[OID: ] " + std::to_string(id->oid) + " ONAME:  shop-1  IP: 10.1.2.3 PID: 4242");
}

// The built name is published as noctil.oname, which the configuration reads for a key missing
// from its file: from the next connection on the name stays, even when the facts change.
TEST(SecurityMasterTest, BuiltNameSticks) {
  Fixture f;
  f.master.DecideAgentOnameOid("10.1.2.3");
  const std::string first = f.master.Snapshot()->oname;
  f.host.app_process_name = "fpm";
  f.master.DecideAgentOnameOid("10.1.9.9");
  EXPECT_EQ(f.master.Snapshot()->oname, first);
  EXPECT_EQ(f.master.Snapshot()->ip, 0x0a010909);
  EXPECT_EQ(f.host.written.size(), 1u);
}

TEST(SecurityMasterTest, PackIPv4) {
  struct Case {
    std::string text;
    uint32_t ip;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", 0x0a010203},
      {"192.168.0.1", 0xc0a80001},
      {"255.255.255.255", 0xffffffff},
      {"1.2.3", 0},
      {"1.2.3.4.5", 0},
      {"", 0},
      {"::1", 0},
      {"1.x.3.4", 0x01000304},
      {"a.b.c.d", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(PackIPv4(c.text)), c.ip) << c.text;
    if (c.ip != 0) {
      EXPECT_EQ(PackIPv4(IPv4Text(static_cast<int32_t>(c.ip))), static_cast<int32_t>(c.ip));
    }
  }
  EXPECT_EQ(IPv4Text(static_cast<int32_t>(0xc0a80001)), "192.168.0.1");
}

TEST(SecurityMasterTest, WaitForInit) {
  Fixture f;
  std::thread updater([&] { f.master.update(); });
  EXPECT_TRUE(f.master.WaitForInit());
  updater.join();

  // A stop request ends the wait at once.
  Fixture g;
  g.host.access_key = kBroken;
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(g.master.WaitForInit(stop.get_token()));
  EXPECT_FALSE(g.master.WaitForInitFor(1e300, stop.get_token()));
  stopper.join();
  EXPECT_FALSE(g.master.WaitForInitFor(-1));
  EXPECT_FALSE(g.master.WaitForInitFor(std::nan("")));
}

TEST(SecuritySessionTest, SetKeys) {
  SecuritySession session;
  EXPECT_EQ(session.Snapshot()->cypher, nullptr);
  const tessel::io::Bytes key(16, 7);
  session.SetKeys(77, key, 0x12345678, 128);
  const auto keys = session.Snapshot();
  EXPECT_EQ(keys->transfer_key, 77);
  EXPECT_EQ(keys->secure_key, key);
  EXPECT_EQ(keys->hide_key, 0x12345678);
  ASSERT_NE(keys->cypher, nullptr);
  EXPECT_EQ(keys->cypher->Key(), key);
  EXPECT_EQ(keys->cypher->HideKey(), 0x12345678);
}

}  // namespace
}  // namespace noctild::secure
