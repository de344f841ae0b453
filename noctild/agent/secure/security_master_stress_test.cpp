#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/secure/param_security.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/agent/secure/security_master.h"
#include "tessel/testutil/readers.h"
#include "tessel/util/hash/hash.h"

namespace noctild::secure {
namespace {

// The reload thread swaps access keys and parameter keys while the connection thread decides
// names and eight threads read: every identity must hold a project code with the key bytes and
// cipher of the same update and a name with its own id, every parameter key its own hash.
TEST(SecurityMasterStressTest, UpdatesWhileReading) {
  const std::string keys[2] = {"x218g000g40o4-xa1g7104gk2oc-xq3gf00000000",  // project 5
                               "x228000000000"};                             // project 9
  config::testing::ScopedConfig cfg("noctil.accesskey=" + keys[0] + "\n");
  ProcessSecurityHost host(HostFacts{[] { return std::string("web1"); },
                                     [] { return std::string(); }, [] { return std::string(); }});
  oidutil::OidParams params;
  SecurityMaster master(host, params);
  master.update();
  ParamSecurity ps(ParamSecurity::Options{[&cfg] { return cfg.home(); }, "DEFKEY"});

  const int bad = tessel::testutil::CountBadReadsWhile(
      8,
      [&] {
        const auto id = master.Snapshot();
        const auto pk = ps.Current();
        tessel::io::Bytes want;
        if (id->pcode == 5) {
          for (uint8_t i = 0; i < 16; ++i) want.push_back(i);
        } else if (id->pcode != 9 && id->pcode != 0) {
          // 0: a reload caught the file while the test rewrote it, without its access key.
          return false;
        }
        tessel::io::Bytes fitted = want;
        fitted.resize(16, 0);
        return id->secure_key == want && id->cypher && id->cypher->Key() == fitted &&
               id->oid == tessel::hash::HashStr(id->oname) &&
               pk->KeyHash() == tessel::hash::HashStr(pk->Key());
      },
      [&] {
        std::thread connector([&] {
          for (int i = 0; i < 200; ++i) {
            platform::env::Unset("noctil.oname");
            master.DecideAgentOnameOid("10.0." + std::to_string(i % 250) + ".1");
          }
        });
        const std::string conf = cfg.home() + "/security.conf";
        for (int i = 0; i < 200; ++i) {
          cfg.Set("noctil.accesskey", keys[i % 2]);
          master.update();
          std::ofstream(conf, std::ios::trunc) << "paramkey = KEY" << i % 7 << "00\n";
          const struct timeval times[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
          utimes(conf.c_str(), times);
          ps.Reload();
        }
        connector.join();
      });
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace noctild::secure
