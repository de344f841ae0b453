// Datagrams of real interpreter runs, decoded by the agent's intake: php runs a script with the
// extension aimed at a receiver on an ephemeral loopback port, and every message that arrives
// must split and decode.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/tests/datagram/php_run.h"
#include "tessel/lang/pack/udp/datagram.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"

namespace {

namespace udp = tessel::udp;
using php_noctil::testing::RunPhp;
using php_noctil::testing::RunResult;
using php_noctil::testing::WriteScript;

// Real php runs produce the datagrams, and the agent's own splitter and pack table read them back.
// RunPhp gives a RunResult with the captured datagrams, DecodeAll turns them into packs, and Types
// reduces the packs to a list of type numbers. Each test asserts that list first, since the
// indexing and the unchecked casts after it rely on the exact number and order of packs. These
// variables describe the request that the start and end packs are expected to carry.
const std::vector<std::string> kRequestEnv = {"HTTP_HOST=shop.example", "REQUEST_URI=/cart?id=3",
                                              "REQUEST_METHOD=POST"};

// Every message of every datagram, decoded in arrival order.
std::vector<udp::UdpPackPtr> DecodeAll(const RunResult& run) {
  std::vector<udp::UdpPackPtr> packs;
  for (const std::string& datagram : run.datagrams) {
    udp::DatagramSplitter split(
        std::span(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()));
    udp::UdpData m;
    udp::DatagramSplitter::Step step;
    // The loop ends on the first step that is not a message. The check after it then tells a
    // datagram read to its end from one that stopped at a broken or cut message.
    while ((step = split.Next(m)) == udp::DatagramSplitter::Step::kMessage) {
      EXPECT_EQ(m.Ver, 10110);
      try {
        // A message that cannot be decoded throws. The catch records a failure and the loop goes
        // on, so the rest of the datagram is still read, but the returned list is then one pack
        // short.
        packs.push_back(udp::ToPack(m.Type, m.Ver, m.Data));
        // The id stands both in the message header and in the decoded pack, and the two must
        // agree.
        EXPECT_EQ(packs.back()->Txid, m.Txid);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "type " << static_cast<int>(m.Type) << ": " << e.what();
      }
    }
    EXPECT_EQ(step, udp::DatagramSplitter::Step::kEnd) << "the datagram holds whole messages";
  }
  return packs;
}

// Joins the types with commas in arrival order, for example "1,4,11,10,255", so one comparison
// checks count, order and kind.
std::string Types(const std::vector<udp::UdpPackPtr>& packs) {
  std::string types;
  for (const udp::UdpPackPtr& p : packs) {
    types += (types.empty() ? "" : ",") + std::to_string(p->GetPackType());
  }
  return types;
}

TEST(PhpRequestReaderTest, EveryMessageOfARequestDecodes) {
  // Each probe call names the type it sends, so 4, 11 and 10 come back between the start (1) and
  // the end (255). The sleep of 20,000 microseconds makes sure of the 20 ms that the end's Elapsed
  // is checked against.
  const std::string script = WriteScript("reader_steps",
                                         "<?php\n"
                                         "noctil_probe_send_step(4, 'select 1');\n"
                                         "noctil_probe_send_step(11, 'note');\n"
                                         "noctil_probe_send_step(10, 'boom');\n"
                                         "usleep(20000);\n");
  const RunResult run = RunPhp(NOCTIL_PHP, {}, {}, script, NOCTIL_PROBE_EXTENSION, kRequestEnv);
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<udp::UdpPackPtr> packs = DecodeAll(run);
  // Must be an ASSERT: with another list, the static_casts below would read a pack as the wrong
  // type.
  ASSERT_EQ(Types(packs), "1,4,11,10,255");

  const udp::UdpPack& start = *packs.front();
  const udp::UdpPack& end = *packs.back();
  EXPECT_NE(start.Txid, 0);
  for (const udp::UdpPackPtr& p : packs) {
    EXPECT_EQ(p->Txid, start.Txid);
    EXPECT_EQ(p->Pid, run.pid);
  }
  EXPECT_GE(end.Time, start.Time);
  EXPECT_GE(end.Elapsed, 20);
  // Exact, not approximate: a start at 1000 and an end at 1025 must give an Elapsed of 25.
  EXPECT_EQ(end.Time - start.Time, end.Elapsed);
  EXPECT_GE(end.Cpu, start.Cpu) << "the end carries the absolute CPU time";
  // The start and the first step share index 10; the count moves on only with the second step,
  // which has 11.
  EXPECT_EQ(packs[0]->Index, 10);
  EXPECT_EQ(packs[1]->Index, 10);
  EXPECT_EQ(packs[2]->Index, 11);
  EXPECT_EQ(static_cast<const udp::UdpTxSqlPack&>(*packs[1]).Sql, "select 1");
  EXPECT_EQ(static_cast<const udp::UdpTxMessagePack&>(*packs[2]).Desc, "note");
  EXPECT_EQ(static_cast<const udp::UdpTxErrorPack&>(*packs[3]).ErrorMessage, "boom");
  EXPECT_GT(static_cast<const udp::UdpTxEndPack&>(end).PeakMem, 0);
}

TEST(PhpRequestReaderTest, StartAndEndCarryTheRequest) {
  // An empty script adds no steps, so only the start and the end are sent.
  const RunResult run = RunPhp(NOCTIL_PHP, {}, {}, WriteScript("reader_request", "<?php\n"),
                               NOCTIL_EXTENSION, kRequestEnv);
  ASSERT_EQ(run.status, 0) << run.output;
  const std::vector<udp::UdpPackPtr> packs = DecodeAll(run);
  ASSERT_EQ(Types(packs), "1,255");
  const auto& start = static_cast<const udp::UdpTxStartPack&>(*packs[0]);
  const auto& end = static_cast<const udp::UdpTxEndPack&>(*packs[1]);
  EXPECT_EQ(end.Txid, start.Txid);
  EXPECT_GE(end.Time, start.Time);
  EXPECT_EQ(start.Host, "shop.example");
  EXPECT_EQ(start.Uri, "/cart?id=3");
  EXPECT_EQ(start.HttpMethod, "POST");
  // The URL is optional, so it has to be checked before it is dereferenced.
  ASSERT_TRUE(start.ServiceURL.has_value());
  EXPECT_EQ(start.ServiceURL->Host(), "shop.example");
  // The parsed path drops the query, while Uri keeps the full "/cart?id=3".
  EXPECT_EQ(start.ServiceURL->Path(), "/cart");
  EXPECT_EQ(end.Host, "shop.example");
  EXPECT_EQ(end.Uri, "/cart?id=3");
}

}  // namespace
