#include "noctild/agent/secure/security_master.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/secure/process_host.h"
#include "platform/env/env.h"
#include "tessel/util/hash/hash.h"

namespace noctild::secure {
namespace {

constexpr char kKey[] = "x218g000g40o4-xa1g7104gk2oc-xq3gf00000000";  // project 5, key 00..0f
// One piece, 01 05 20 01 02 03 04 05: a Blob of 32 bytes with 5 supplied.
constexpr char kBroken[] = "x219004106105";

// The identity over a configuration of its own (AppType 4, so file keys carry "noctil."), with
// host facts the test sets.
struct Fixture {
  explicit Fixture(std::string text = std::string("noctil.accesskey=") + kKey + "\n",
                   std::map<std::string, std::string, std::less<>> env = {})
      : cfg(config::testing::ConfigOptions{std::move(text), 4, std::move(env), nullptr}) {}

  config::testing::ScopedConfig cfg;
  std::string docker, ips;
  ProcessSecurityHost host{HostFacts{[] { return std::string("web1"); }, [this] { return docker; },
                                     [this] { return ips; }}};
  oidutil::OidParams params;
  SecurityMaster master{host, params};
};

TEST(SecurityMasterTest, UpdateReadsTheAccessKey) {
  Fixture f;
  EXPECT_EQ(f.master.Snapshot()->cypher, nullptr);
  EXPECT_FALSE(f.master.WaitForInitFor(0));
  f.master.SetMeterIP("10.0.0.9");
  platform::env::Set("noctil.linux_uuid", "old");
  f.master.update();
  auto id = f.master.Snapshot();
  EXPECT_EQ(id->pcode, 5);
  EXPECT_EQ(config::GetConfig().PCODE, 5);
  ASSERT_EQ(id->secure_key.size(), 16u);
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(id->secure_key[i], i);
  ASSERT_NE(id->cypher, nullptr);
  EXPECT_TRUE(id->cypher->HasAes());
  EXPECT_EQ(id->cypher->HideKey(), 0);
  EXPECT_EQ(id->cypher->Key(), id->secure_key);
  EXPECT_EQ(id->meter_ip, "");
  EXPECT_EQ(platform::env::Lookup("noctil.linux_uuid"), "");
  EXPECT_TRUE(f.master.WaitForInitFor(0));
  EXPECT_TRUE(f.master.WaitForInit());

  // The same key is not read again; a changed one is.
  const auto first_cypher = id->cypher;
  f.master.update();
  EXPECT_EQ(f.master.Snapshot()->cypher, first_cypher);
  f.cfg.Set("noctil.accesskey", "abc");
  f.master.update();
  id = f.master.Snapshot();
  EXPECT_NE(id->cypher, first_cypher);
  EXPECT_EQ(id->pcode, 0);
  EXPECT_TRUE(id->secure_key.empty());
  EXPECT_FALSE(f.cfg.log().Has("NC10801"));

  // The cipher follows the configured level.
  f.cfg.Set("noctil.cypher_level", "256");
  f.cfg.Set("noctil.accesskey", kKey);
  f.master.update();
  EXPECT_EQ(f.master.Snapshot()->cypher->Block(), 32);
}

TEST(SecurityMasterTest, BrokenAccessKeyKeepsTheIdentity) {
  {
    Fixture f(std::string("noctil.accesskey=") + kBroken + "\n");
    f.master.update();
    // The guard's text, then the failure, joined as log values are.
    EXPECT_TRUE(f.cfg.log().Contains(
        "[NC10801]  Recoveraccess key blob length 32 exceeds the 5 bytes left"));
    EXPECT_EQ(f.master.Snapshot()->cypher, nullptr);
    EXPECT_FALSE(f.master.WaitForInitFor(0));
  }
  Fixture f;
  f.master.update();
  const auto good = f.master.Snapshot();
  ASSERT_NE(good->cypher, nullptr);
  f.cfg.Set("noctil.accesskey", kBroken);
  f.master.update();
  EXPECT_TRUE(f.cfg.log().Has("NC10801"));
  EXPECT_EQ(f.master.Snapshot()->pcode, 5);
  EXPECT_EQ(f.master.Snapshot()->cypher, good->cypher);
}

TEST(SecurityMasterTest, BuiltNameFromTheTemplate) {
  Fixture f;
  f.master.DecideAgentOnameOid("10.1.2.3");
  const auto id = f.master.Snapshot();
  // Empty process name: its placeholder stays; empty container id and address list hash the
  // words "none" and "noneIP".
  EXPECT_EQ(id->oname, "PHP-2-3-{process}-x1vp006f-x13mm0qm");
  EXPECT_EQ(id->oid, tessel::hash::HashStr(id->oname));
  EXPECT_EQ(id->ip, 0x0a010203);
  EXPECT_EQ(config::GetConfig().OID, id->oid);
  EXPECT_EQ(platform::env::Get("noctil.oname"), id->oname);
  EXPECT_EQ(platform::env::Get("noctil.oid"), std::to_string(id->oid));
  EXPECT_NE(config::testing::ReadTextFile(f.cfg.File())
                .find("noctil.OID=" + std::to_string(id->oid) + "\n"),
            std::string::npos);
  // The host facts are published for child processes and the next pass.
  EXPECT_EQ(platform::env::Get("noctil.ip"), "10.1.2.3");
  EXPECT_EQ(platform::env::Lookup("noctil.port"), "");
  EXPECT_EQ(platform::env::Get("noctil.hostname"), "web1");
  EXPECT_EQ(platform::env::Get("noctil.type"), "PHP");
  EXPECT_EQ(platform::env::Get("noctil.name"), "{type}-{ip2}-{ip3}-{process}-{docker}-{ips}");
}

TEST(SecurityMasterTest, TemplateVariables) {
  Fixture f(std::string("noctil.accesskey=") + kKey +
                "\nnoctil.object_name={hostname}/{type}-{ip0}.{ip1}-{process}-{env.REGION}-"
                "{docker}\nnoctil.app_process_name=fpm\nnoctil.app_name=shop\n",
            {{"REGION", "eu"}});
  f.docker = "abc";
  f.master.DecideAgentOnameOid("192.168.7.9");
  const auto id = f.master.Snapshot();
  EXPECT_EQ(id->oname, "web1/shop-192.168-fpm-eu-xqi8ge2");  // xqi8ge2: CRC-32 of "abc"
  EXPECT_EQ(id->ip, static_cast<int32_t>(0xc0a80709));
}

TEST(SecurityMasterTest, ConfiguredNameWins) {
  Fixture f(std::string("noctil.accesskey=") + kKey + "\nnoctil.oname=shop-1\n");
  f.master.DecideAgentOnameOid("10.1.2.3");
  const auto id = f.master.Snapshot();
  EXPECT_EQ(id->oname, "shop-1");
  EXPECT_EQ(id->oid, tessel::hash::HashStr("shop-1"));
  EXPECT_EQ(config::GetConfig().OID, id->oid);
  EXPECT_EQ(platform::env::Get("noctil.oname"), "shop-1");
  EXPECT_EQ(config::testing::ReadTextFile(f.cfg.File()).find("OID="), std::string::npos);
  EXPECT_EQ(
      f.cfg.log().WithCode("OID: "),
      std::vector<std::string>{"[OID: ] " + std::to_string(id->oid) +
                               " ONAME: shop-1 IP: 10.1.2.3 PID: " + std::to_string(getpid())});
}

// The object id of a built name goes into the configuration file through the configuration's own
// rewrite, which never creates the file: an agent configured by its environment alone keeps its
// id in the record and leaves no file behind.
TEST(SecurityMasterTest, BuiltNameWithoutAFileCreatesNone) {
  config::testing::ScopedConfig cfg(
      config::testing::ConfigOptions{std::nullopt, 4, {{"NOCTIL_ACCESSKEY", kKey}}, nullptr});
  ProcessSecurityHost host{
      HostFacts{[] { return std::string("web1"); }, [] { return ""; }, [] { return ""; }}};
  oidutil::OidParams params;
  SecurityMaster master{host, params};
  master.update();
  master.DecideAgentOnameOid("10.1.2.3");
  const auto id = master.Snapshot();
  EXPECT_EQ(id->pcode, 5);
  EXPECT_EQ(config::GetConfig().OID, id->oid);
  EXPECT_EQ(::access(cfg.File().c_str(), F_OK), -1);
  EXPECT_TRUE(cfg.log().Has("NC21901"));
}

// The built name is published as noctil.oname, which the next configuration pass reads for the
// key missing from the file: from then on the name stays, even when the facts change, until the
// variables are removed (as noctil_name_reset does).
TEST(SecurityMasterTest, BuiltNameSticksUntilReset) {
  Fixture f;
  f.master.DecideAgentOnameOid("10.1.2.3");
  const std::string first = f.master.Snapshot()->oname;
  f.cfg.Set("noctil.app_process_name", "fpm");
  EXPECT_EQ(config::GetConfig().Oname, first);
  f.master.DecideAgentOnameOid("10.1.9.9");
  EXPECT_EQ(f.master.Snapshot()->oname, first);
  EXPECT_EQ(f.master.Snapshot()->ip, 0x0a010909);
  EXPECT_TRUE(f.cfg.log().Has("OID: "));

  for (const char* v : {"noctil.name", "noctil.oname", "noctil.oid"}) platform::env::Unset(v);
  f.cfg.Reload();
  f.master.DecideAgentOnameOid("10.1.9.9");
  EXPECT_EQ(f.master.Snapshot()->oname, "PHP-9-9-fpm-x1vp006f-x13mm0qm");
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
  {
    Fixture f;
    std::thread updater([&] { f.master.update(); });
    EXPECT_TRUE(f.master.WaitForInit());
    updater.join();
  }
  // A stop request ends the wait at once.
  Fixture g(std::string("noctil.accesskey=") + kBroken + "\n");
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(g.master.WaitForInit(stop.get_token()));
  EXPECT_FALSE(g.master.WaitForInitFor(1e300, stop.get_token()));
  stopper.join();
  EXPECT_FALSE(g.master.WaitForInitFor(-1));
  EXPECT_FALSE(g.master.WaitForInitFor(std::nan("")));
}

// The process's identity runs update when it is made and then after every reload, as the
// observer "SecurityMaster".
// The process's singleton binds to the configuration it is made under, so it is checked in a
// fresh process (the test binary again, running only this test): made earlier by another test of
// this process, it would observe that test's configuration.
TEST(SecurityMasterTest, ProcessSingletonObservesTheConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        config::testing::ScopedConfig cfg(std::string("noctil.accesskey=") + kKey + "\n");
        SecurityMaster& master = GetSecurityMaster();
        int failed = 0;
        if (&master != &GetSecurityMaster()) failed |= 1;
        if (master.Snapshot()->pcode != 5) failed |= 2;
        const auto names = conf::ConfObserverNames();
        if (std::find(names.begin(), names.end(), "SecurityMaster") == names.end()) failed |= 4;
        cfg.Set("noctil.accesskey", "x228000000000");  // project 9
        if (master.Snapshot()->pcode != 9) failed |= 8;
        if (&GetSecuritySession() != &GetSecuritySession()) failed |= 16;
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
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
