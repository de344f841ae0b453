/*
 * Feeds replies to UpdateNetCypherKey and reads the outcome back through the snapshots of session
 * and master. One test takes a good reply enciphered and then plain; the other takes damaged
 * replies and expects a ReadError with nothing stored. The enciphered reply is a fixed vector, so
 * cipher and field order are checked against bytes the code under test did not produce.
 */
#include "noctild/agent/secure/net_cypher_key.h"

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/secure/process_host.h"
#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"

namespace noctild::secure {
namespace {

using tessel::testutil::Hex;

const tessel::io::Bytes kAccessKey = Hex("009e604a6e419cd6a010ed980eea3d8a");

// A reply computed outside the agent: transfer key 0x11223344, session key 20..2f, hide key
// 0x0badf00d, public address 192.168.1.7, zero-padded and enciphered with the access key above.
const tessel::io::Bytes kReply =
    Hex("b6280b4f02b85ec66a928497a2d5a58b410ebab72340107e85f657083b3cd1f0");

// Member order matters: master is built from host and params, so both must be declared before it.
struct Keys {
  config::testing::ScopedConfig cfg;
  ProcessSecurityHost host{HostFacts{[] { return std::string("web1"); },
                                     [] { return std::string(); }, [] { return std::string(); }}};
  oidutil::OidParams params;
  SecurityMaster master{host, params};
  SecuritySession session;
};

TEST(UpdateNetCypherKeyTest, ReadsTheSessionKeysAndThePublicAddress) {
  Keys k;
  const auto access = crypto::NewCypher(kAccessKey, 0, 128);
  // The fields take 4 + 1 + 16 + 4 + 4 = 29 bytes, the 1 being the blob's length; three zero bytes
  // fill them up to two 16-byte blocks.
  UpdateNetCypherKey(kReply, *access, 128, k.session, k.master);
  const auto keys = k.session.Snapshot();
  EXPECT_EQ(keys->transfer_key, 0x11223344);
  EXPECT_EQ(keys->secure_key, Hex("202122232425262728292a2b2c2d2e2f"));
  EXPECT_EQ(keys->hide_key, 0x0badf00d);
  ASSERT_NE(keys->cypher, nullptr);
  EXPECT_EQ(keys->cypher->Block(), 16);
  EXPECT_EQ(IPv4Text(k.master.Snapshot()->public_ip), "192.168.1.7");

  // At level 0 the reply travels plain.
  UpdateNetCypherKey(Hex("00000007 02 abcd 00000001 7f000001"), *access, 0, k.session, k.master);
  // The same objects are used again, so this also shows that a later reply replaces the earlier
  // keys and address.
  EXPECT_EQ(k.session.Snapshot()->transfer_key, 7);
  EXPECT_EQ(k.session.Snapshot()->secure_key, Hex("abcd"));
  EXPECT_EQ(IPv4Text(k.master.Snapshot()->public_ip), "127.0.0.1");
}

TEST(UpdateNetCypherKeyTest, AReplyThatIsEmptyCutOrNotWholeBlocksChangesNothing) {
  const auto access = crypto::NewCypher(kAccessKey, 0, 128);
  struct Case {
    const char* name;
    int32_t level;
    tessel::io::Bytes payload;
  };
  // The first block alone ends 11 bytes into the 16-byte session key; the partial block has 31
  // bytes, not a multiple of 16; the plain reply stops after half of the address.
  for (const Case& c : {
           Case{"empty", 128, {}},
           Case{"first block only", 128, tessel::io::Bytes(kReply.begin(), kReply.begin() + 16)},
           Case{"partial block", 128, tessel::io::Bytes(kReply.begin(), kReply.end() - 1)},
           Case{"plain, cut in the last field", 0, Hex("00000007 02 abcd 00000001 7f00")},
       }) {
    SCOPED_TRACE(c.name);
    // New objects for each case, so the null cipher and zero address below are untouched starting
    // values, not leftovers.
    Keys k;
    EXPECT_THROW(UpdateNetCypherKey(c.payload, *access, c.level, k.session, k.master),
                 tessel::io::ReadError);
    EXPECT_EQ(k.session.Snapshot()->cypher, nullptr);
    EXPECT_EQ(k.master.Snapshot()->public_ip, 0);
  }
}

}  // namespace
}  // namespace noctild::secure
