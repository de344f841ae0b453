// The control and relay messages through the handler, and through the intake's message loop
// where a malformed body must end as NC619 and nothing else.
#include "noctild/extension/control_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/trace_testing.h"
#include "noctild/extension/dispatch.h"
#include "noctild/extension/intake_testing.h"
#include "noctild/extension/udp_manager.h"
#include "tessel/io/io_error.h"
#include "tessel/lang/pack/active_stack_pack.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/testutil/udp_message.h"

namespace noctild::extension {
namespace {

namespace udp = tessel::udp;
namespace pk = tessel::pack;
using Bytes = std::vector<uint8_t>;

// Texts with signed 16-bit lengths, as the extensions write them.
Bytes Texts(const std::vector<std::string>& texts) {
  // Each text becomes a two-byte length, high byte first, and its bytes: "101" is 00 03 followed
  // by the three characters.
  tessel::io::DataOutputX out;
  for (const std::string& t : texts) out.WriteTextShortLength(t);
  return out.Release();
}

udp::UdpData Message(uint8_t type, const Bytes& body) {
  udp::UdpData m;
  m.Type = type;
  m.Ver = 10110;
  m.Len = static_cast<int32_t>(body.size());
  m.Data = body;
  return m;
}

// Wires a handler to real stacks, channel and pool reports, with a recording sink in place of the
// server send. Member order matters: h, sink and meter are declared before the members that are
// built from them, and so outlive them.
struct Fixture {
  // The default application type is neither 7 nor 22, so a kind-101 answer takes the ParamPack
  // path unless a test asks otherwise.
  explicit Fixture(int16_t app_type = 4)
      : h("noctil._log_interval=0\n", 512, app_type),
        handler(ControlTargets{&stacks, &stats, &pools, [this](const std::vector<std::string>& l) {
                                 modules.push_back(l);
                                 return true;
                               }}) {
    h.clock = 5000;
  }
  void Handle(uint8_t type, const Bytes& body) { handler.Handle(Message(type, body)); }
  template <class P>
  std::vector<const P*> Sent() {
    // The returned pointers refer to packs reached through `items`, which the next call replaces,
    // so fetch them again after handling more messages. The sink is not emptied: each call returns
    // everything of type P sent so far.
    items = sink.Items();
    std::vector<const P*> out;
    for (const auto& item : items) {
      if (auto* p = dynamic_cast<const P*>(item.pack.get())) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> Log(std::string_view code) { return h.cfg.log().WithCode(code); }

  trace::testing::TraceHarness h;
  data::testing::RecordingPackSink sink;
  data::testing::ScopedProcessSink scope{sink};
  active::ActiveStacks stacks{*h.manager, [] { return int64_t{1}; }};
  ActiveStatsChannel stats;
  trace::LastCountsConnPoolMeter meter;
  trace::ConnPoolReports pools{meter, h.texts, h.times};
  std::vector<std::vector<std::string>> modules;
  ControlMessages handler;
  std::vector<data::testing::QueuedPack> items;
};

TEST(ControlMessagesTest, ActiveStatsGoOntoTheChannelWithoutWaiting) {
  Fixture f;
  f.Handle(udp::ACTIVE_STATS, Texts({"1,2,3,4,5"}));
  f.Handle(udp::ACTIVE_STATS, Texts({"70000,0,0,0,0"}));
  f.Handle(udp::ACTIVE_STATS, Texts({"1,2,3,4"}));
  EXPECT_EQ(f.stats.TryTake(), (ActiveStatsCounts{1, 2, 3, 4, 5}));
  // 70000 does not fit in 16 bits and is not refused: 70000 - 65536 = 4464 is what arrives.
  EXPECT_EQ(f.stats.TryTake(), (ActiveStatsCounts{4464, 0, 0, 0, 0}));
  EXPECT_FALSE(f.stats.TryTake()) << "four items: nothing";
  // The takes above have emptied the channel, so this loop, which runs kCapacity + 1 times, fills
  // it exactly and has one message left over. That one accounts for the single NC640 line.
  for (size_t i = 0; i <= ActiveStatsChannel::kCapacity; ++i) {
    f.Handle(udp::ACTIVE_STATS, Texts({"1,1,1,1,1"}));
  }
  EXPECT_EQ(f.stats.Size(), ActiveStatsChannel::kCapacity);
  EXPECT_EQ(f.Log("NC640 active stats channel full").size(), 1u);
}

TEST(ControlMessagesTest, PoolReportsLeaveAndReachTheMeter) {
  Fixture f;
  // Commas separate the reports and bars their fields: process id, pool, active, idle. "bad" has
  // no fields and is skipped without stopping the report after it.
  f.Handle(udp::DBCONN_POOL, Texts({"12|db-a|3|4,bad,13|db-b|5|6"}));
  const auto packs = f.Sent<pk::TagCountPack>();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0]->GetTag("pool"), "db-a");
  EXPECT_EQ(packs[1]->GetTag("pool"), "db-b");
  // Moves the fixture's clock on from 5000 so that the pass is due. The meter is then looked up by
  // the hash of the pool name and holds the active and idle counts, 5 and 6.
  f.h.clock = 6000;
  ASSERT_TRUE(f.pools.RunDue());
  EXPECT_EQ(f.meter.Get(tessel::hash::HashStr("db-b")), std::make_pair(5, 6));
}

TEST(ControlMessagesTest, ActiveStackText) {
  Fixture f;
  auto start = trace::testing::TraceHarness::Start(77, "shop", "/cart");
  f.h.Put(start);
  // The list is cut at comma and space, so the third item keeps its line break: two stack lines,
  // which give the two CallStack entries expected below.
  f.Handle(udp::ACTIVE_STACK, Texts({"x, 77, a.php:10\nb.php:20"}));
  const auto packs = f.Sent<pk::ActiveStackPack>();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->CallStack, (std::vector<int32_t>{-423167228, 1130671908}));
  // A second item that is no number is logged and does not raise, unlike the two-item list further
  // down.
  f.Handle(udp::ACTIVE_STACK, Texts({"x, 7x, a.php:1"}));
  EXPECT_EQ(f.Log("NC665").size(), 1u);
  EXPECT_THROW(f.Handle(udp::ACTIVE_STACK, Texts({"x, 77"})), std::exception);
}

TEST(ControlMessagesTest, AnswersBecomeParamPacks) {
  Fixture f;
  // The third word of "b 2 extra" must neither raise nor become an entry of its own, hence the
  // size check of 2.
  f.Handle(udp::TX_PARAM, Texts({"101", "7", "a 1, b 2 extra"}));
  auto packs = f.Sent<pk::ParamPack>();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->Id, 101);
  EXPECT_EQ(packs[0]->Response, 7);
  const auto module = packs[0]->GetMap("module");
  ASSERT_TRUE(module);
  EXPECT_EQ(module->GetString("a"), "1");
  EXPECT_EQ(module->GetString("b"), "2");
  EXPECT_EQ(module->Size(), 2u);

  // Puts transaction 77 in place first, so that the detail request below can refer to it by its
  // id.
  f.h.Put(trace::testing::TraceHarness::Start(77, "shop", "/cart"));
  f.Handle(udp::TX_PARAM, Texts({"26", "9", "x, 77, a.php:1\nb.php:2"}));
  packs = f.Sent<pk::ParamPack>();
  ASSERT_EQ(packs.size(), 2u);
  const auto detail = packs[1]->GetMap("detail");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->GetLong("profile"), 77);

  // Neither number parses: both are logged, and an answer with Id 0 still leaves. It is the third
  // pack counted at the end.
  f.Handle(udp::TX_PARAM, Texts({"x", "y", ""}));
  EXPECT_EQ(f.Log("NC617").size(), 1u);
  EXPECT_EQ(f.Log("NC618").size(), 1u);
  EXPECT_EQ(f.Sent<pk::ParamPack>().back()->Id, 0);

  EXPECT_THROW(f.Handle(udp::TX_PARAM, Texts({"26", "9", "x, 77"})), std::exception);
  // "a 1" is well formed but "b" has no value, so the whole answer is given up, not just the bad
  // item.
  EXPECT_THROW(f.Handle(udp::TX_PARAM, Texts({"101", "9", "a 1, b"})), std::exception);
  EXPECT_EQ(f.Sent<pk::ParamPack>().size(), 3u) << "a short list sends nothing";
}

TEST(ControlMessagesTest, DotNetModuleListGoesToTheModuleQueue) {
  for (const int16_t app_type : {7, 22}) {
    // A fresh fixture for each type, so the recorded lists and the sink start empty both times.
    Fixture f(app_type);
    f.Handle(udp::TX_PARAM, Texts({"101", "7", "a 1, b 2"}));
    // The items arrive uncut, name and value together, because this path returns before
    // ParseMapValue.
    EXPECT_EQ(f.modules, (std::vector<std::vector<std::string>>{{"a 1", "b 2"}}));
    EXPECT_TRUE(f.Sent<pk::ParamPack>().empty());
  }
}

TEST(ControlMessagesTest, RelayedPacks) {
  Fixture f;
  pk::TagCountPack tags;
  tags.Category = "relayed";
  pk::ParamPack param;
  param.Id = 5;
  f.Handle(udp::RELAY_PACK, pk::ToBytesPack(tags));
  f.Handle(udp::RELAY_PACK, pk::ToBytesPack(param));
  const auto t = f.Sent<pk::TagCountPack>();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]->Category, "relayed");
  // `items` was filled by the Sent call above and is in sending order, so index 0 is the tag-count
  // pack, relayed first.
  EXPECT_FALSE(f.items[0].flush) << "the tag-count send without flush";
  ASSERT_EQ(f.Sent<pk::ParamPack>().size(), 1u);
}

// Hostile bodies (each long enough to be framed): every one fails its message alone, allocates
// nothing large and leaves no pack out of its pool; the message after it in the datagram is still
// handled.
TEST(ControlMessagesTest, MalformedBodiesFailOnlyTheirMessage) {
  Fixture f;
  testing::Journal journal;
  testing::RecordingTracing tracing(journal);
  testing::RecordingMissingBuffer missing(journal);
  // The dispatcher uses the fixture's handler, so failures reach f's log and good counts reach f's
  // channel.
  MessageDispatcher dispatcher({&tracing, &missing, &f.handler});
  UdpManager manager(dispatcher, ManagerSettings{});
  Bytes long_text = {0x80, 0x00};  // a length of 32,768: negative as signed 16 bits
  // All 32,768 announced bytes are present, so the row fails because of the length's sign and not
  // because the body is short.
  long_text.resize(2 + 32768, 'a');
  // A tag-count pack whose Category blob announces 0x7FFFFFFF bytes, cut short after it.
  pk::TagCountPack marked;
  marked.Category = "MARK";
  Bytes forged = pk::ToBytesPack(marked);
  const Bytes mark = {4, 'M', 'A', 'R', 'K'};
  // Finds the Category by its length byte and letters, so the test does not depend on the size of
  // the fields before it.
  const auto at = std::search(forged.begin(), forged.end(), mark.begin(), mark.end());
  ASSERT_NE(at, forged.end());
  const size_t pos = static_cast<size_t>(at - forged.begin());
  forged.resize(pos);
  // Writes a blob marker, the four-byte length 0x7FFFFFFF and three bytes of content: over two
  // billion bytes announced, three there.
  for (const uint8_t b : {0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3}) forged.push_back(b);
  Bytes short_pack = pk::ToBytesPack(marked);
  short_pack.resize(8);
  struct Row {
    const char* name;
    uint8_t type;
    Bytes body;
  };
  // The rows fail at different depths. "abcdef" is read as a kind and logged as no number before
  // the missing second text raises; the two-item detail is read in full and raises in
  // ParseMapValue.
  const std::vector<Row> rows = {
      {"text of 32,768 bytes", udp::ACTIVE_STATS, long_text},
      {"second text missing", udp::TX_PARAM, Texts({"abcdef"})},
      {"two-item detail", udp::TX_PARAM, Texts({"26", "1", "x, 1"})},
      {"relay: unknown pack type", udp::RELAY_PACK, {0x7F, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"relay: short body", udp::RELAY_PACK, short_pack},
      {"relay: forged blob length", udp::RELAY_PACK, forged},
      {"stack 39: short prefix", udp::ACTIVE_STACK_1, Bytes(8, 1)},
  };
  // Taken as a baseline, since packs may already be live before the rows run. An equal count
  // afterwards shows that the failing paths gave back what they took.
  const int64_t live = udp::LivePacks();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = f.Log("NC619").size();
    manager.ProcessMessages(tessel::testutil::UdpMessage(row.type, 10110, row.body));
    // Exactly one more line: the failure is neither swallowed nor reported twice.
    EXPECT_EQ(f.Log("NC619").size(), before + 1);
  }
  EXPECT_EQ(udp::LivePacks(), live);
  manager.ProcessMessages(
      tessel::testutil::UdpMessage(udp::ACTIVE_STATS, 10110, Texts({"9,9,9,9,9"})));
  // These are the first counts on the channel, which also shows that the oversized text put
  // nothing there.
  EXPECT_EQ(f.stats.TryTake(), (ActiveStatsCounts{9, 9, 9, 9, 9}));
}

}  // namespace
}  // namespace noctild::extension
