#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/secure/fake_security_host.h"
#include "noctild/agent/secure/security_master.h"
#include "noctild/lang/license/license.h"
#include "tessel/testutil/readers.h"
#include "tessel/util/hash/hash.h"

namespace noctild::secure {
namespace {

// The reload thread swaps access keys and the connection thread decides names while eight
// threads read: every snapshot must hold a project code with the key and cipher of the same
// update, and a name with its own id.
TEST(SecurityMasterStressTest, UpdatesWhileReading) {
  FakeHost host;
  oidutil::OidParams params;
  SecurityMaster master(host, params);
  const std::string keys[2] = {kKey, "x228000000000"};  // projects 5 and 9 (01 09 00 ...)
  const license::License lic[2] = {license::Parse(keys[0]), license::Parse(keys[1])};
  master.update();

  const int bad = tessel::testutil::CountBadReadsWhile(
      8,
      [&] {
        const auto id = master.Snapshot();
        const size_t k = id->pcode == lic[0].pcode ? 0 : 1;
        return id->pcode == lic[k].pcode && id->secure_key == lic[k].key && id->cypher &&
               id->cypher->Key().size() == 16 &&
               std::equal(id->secure_key.begin(), id->secure_key.end(),
                          id->cypher->Key().begin()) &&
               id->oid == tessel::hash::HashStr(id->oname);
      },
      [&] {
        std::thread connector([&] {
          for (int i = 0; i < 300; ++i) {
            {
              std::lock_guard<std::recursive_mutex> h(host.mu);
              host.env.erase("noctil.oname");
              host.app_process_name = "p" + std::to_string(i);
            }
            master.DecideAgentOnameOid("10.0." + std::to_string(i % 250) + ".1");
          }
        });
        for (int i = 0; i < 300; ++i) {
          {
            std::lock_guard<std::recursive_mutex> h(host.mu);
            host.access_key = keys[i % 2];
          }
          master.update();
        }
        connector.join();
      });
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace noctild::secure
