/*
 * Checks the control messages at two levels. The first tests call the text parsers in the control
 * namespace directly with well-formed and malformed strings. The later ones send bodies through
 * ToPack and look at the fields of the decoded pack, then write packs out and read them back. Most
 * bodies here are bare texts from Texts, while ACTIVE_STACK_1 needs testutil::UdpBody because its
 * layout starts with the common prefix.
 */
#include "tessel/lang/pack/udp/control_packs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/udp_message.h"

namespace tessel::udp {
namespace {

// Texts with 16-bit lengths and nothing before them: the body of the prefix-less types.
io::Bytes Texts(const std::vector<std::string>& texts) {
  io::DataOutputX out;
  for (const std::string& t : texts) out.WriteTextShortLength(t);
  return out.Release();
}

// The cast is to a reference, so a pack of the wrong type throws std::bad_cast and fails the test
// instead of yielding a null pointer. The result is borrowed: it is valid only while p holds the
// pack.
template <class P>
P& As(UdpPackPtr& p) {
  return dynamic_cast<P&>(*p);
}

TEST(ControlItemsTest, ActiveStats) {
  struct Row {
    std::string data;
    std::optional<std::array<int16_t, 5>> want;
  };
  // Exactly five items are required; any other count gives no result, while an unreadable item
  // only becomes 0. Numbers keep their low 16 bits: 70000 - 65536 = 4464 and 40000 - 65536 =
  // -25536. A plus sign is accepted, but the leading space in " 5" makes it 0. The 2147483648 row
  // expects 0, which excludes clamping to the int32 maximum first, as that would narrow to -1.
  const std::vector<Row> rows = {
      {"1,2,3,4,5", std::array<int16_t, 5>{1, 2, 3, 4, 5}},
      {"1,2,3,4", std::nullopt},
      {"1,2,3,4,5,6", std::nullopt},
      {"", std::nullopt},
      {"1,x,3,4,5", std::array<int16_t, 5>{1, 0, 3, 4, 5}},
      {"70000,0,0,0,0", std::array<int16_t, 5>{4464, 0, 0, 0, 0}},
      {"40000,-1,,+7, 5", std::array<int16_t, 5>{-25536, -1, 0, 7, 0}},
      {"2147483648,-2147483648,99999999999999999999,0,0", std::array<int16_t, 5>{0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    EXPECT_EQ(control::ActiveStats(row.data), row.want);
  }
}

TEST(ControlItemsTest, DbPoolsSkipMalformedItemsAndClampNumbers) {
  using control::Pool;
  struct Row {
    std::string data;
    std::vector<Pool> want;
  };
  // An item needs exactly four parts, so the ones with five and three parts vanish without
  // affecting their neighbours. Inside a kept item a bad number is 0 and one out of range stops at
  // the int32 limit, unlike the wrapping in ActiveStats. The minimum is spelled -2147483647 - 1
  // because 2147483648 does not fit an int.
  const std::vector<Row> rows = {
      {"12|db-a|3|4,bad,13|db-b|5|6", {{12, "db-a", 3, 4}, {13, "db-b", 5, 6}}},
      {"1|a|2|3|4,1|a|2", {}},
      {"x||y|", {{0, "", 0, 0}}},
      {"99999999999|p|-99999999999|123456789012345678901234567890",
       {{2147483647, "p", -2147483647 - 1, 2147483647}}},
      {"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    EXPECT_EQ(control::DbPools(row.data), row.want);
  }
}

TEST(ControlItemsTest, ActiveStackAndConfigLines) {
  // The second and third comma-separated parts are used, with the spaces around them removed; the
  // first and fourth have no effect on the result.
  const auto s = control::ActiveStack("x, 77, stack-text, more");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->txid, 77);
  EXPECT_TRUE(s->txid_ok);
  EXPECT_EQ(s->stack, "stack-text");
  EXPECT_FALSE(control::ActiveStack("x, 77"));
  // A bad number still gives a result, and txid_ok is what tells this 0 from a 0 that was really
  // sent.
  const auto bad = control::ActiveStack("x, 7x, s");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->txid_ok);
  EXPECT_EQ(bad->txid, 0);
  // The lowest int64 value is in range and must not be taken for an overflow.
  EXPECT_EQ(control::ActiveStack("x, -9223372036854775808, s")->txid, INT64_MIN);

  // A line splits at its first '=', so "c=2=3" keeps "2=3" as its value. "b" has no '=' and is
  // dropped, an empty key is kept, and the '\r' does not end up in the value.
  const std::map<std::string, std::string> want = {{"a", "1"}, {"c", "2=3"}, {"", "v"}};
  EXPECT_EQ(control::ConfigLines("a=1\r\nb\nc=2=3\n=v\na=1"), want);
}

TEST(ControlPacksTest, DecodeFromTheTable) {
  {
    UdpPackPtr p = ToPack(TX_PARAM, 10110, Texts({"101", "7", "a 1, b 2"}));
    auto& param = As<UdpTxParamPack>(p);
    ASSERT_TRUE(param.ParamPack);
    EXPECT_EQ(param.ParamPack->Id, 101);
    EXPECT_EQ(param.ParamPack->Response, 7);
    // The body carries no time, so a value above 0 shows that decoding sets it.
    EXPECT_GT(param.ParamPack->header.Time, 0);
    EXPECT_EQ(param.StrDatas, (std::vector<std::string>{"a 1", "b 2"}));
    EXPECT_EQ(param.Txid, 0) << "no prefix is read";
  }
  {
    // Unreadable and empty numbers both decode to 0; neither fails the message.
    UdpPackPtr p = ToPack(TX_PARAM, 10110, Texts({"x", "", ""}));
    EXPECT_EQ(As<UdpTxParamPack>(p).ParamPack->Id, 0);
    EXPECT_EQ(As<UdpTxParamPack>(p).ParamPack->Response, 0);
  }
  {
    UdpPackPtr p = ToPack(ACTIVE_STACK_1, 10110, testutil::UdpBody(10110, {"a.php:1"}));
    EXPECT_EQ(p->Txid, 1) << "39 has the prefix";
    EXPECT_EQ(p->Index, 8);
    EXPECT_EQ(As<UdpActiveStackPack1>(p).Stack, "a.php:1");
  }
  {
    UdpPackPtr p = ToPack(ACTIVE_STACK, 10110, Texts({"x, 77, stack-text"}));
    EXPECT_EQ(As<UdpActiveStackPack>(p).TxId, 77);
    EXPECT_EQ(As<UdpActiveStackPack>(p).Stack, "stack-text");
    // With only two parts the parser returns nothing, and decoding reports that as a ReadError.
    EXPECT_THROW(ToPack(ACTIVE_STACK, 10110, Texts({"x, 77"})), io::ReadError);
  }
  {
    UdpPackPtr p = ToPack(ACTIVE_STATS, 10110, Texts({"70000,0,0,0,0"}));
    EXPECT_EQ(As<UdpActiveStatsPack>(p).ActiveStats, (std::vector<int16_t>{4464, 0, 0, 0, 0}));
  }
  {
    // The pack has room for one pool, so of the two good items the last one, 13, is what remains.
    UdpPackPtr p = ToPack(DBCONN_POOL, 10110, Texts({"12|db-a|3|4,bad,13|db-b|5|6"}));
    const auto& pool = As<UdpDBConPoolPack>(p);
    EXPECT_EQ(pool.PoolPid, 13);
    EXPECT_EQ(pool.Url, "db-b");
    EXPECT_EQ(pool.ActCnt, 5);
    EXPECT_EQ(pool.InactCnt, 6);
  }
  {
    UdpPackPtr p = ToPack(CONFIG_INFO, 10110, Texts({"a=1\r\nb\nc=2=3"}));
    const std::map<std::string, std::string> want = {{"a", "1"}, {"c", "2=3"}};
    EXPECT_EQ(As<UdpConfigPack>(p).MapData, want);
  }
  {
    // The relay pack reads Len bytes, 0 in a pooled pack: nothing, whatever the body says.
    UdpPackPtr p = ToPack(RELAY_PACK, 10110, io::Bytes{0x7f, 0xff, 0xff, 0xff, 1, 2});
    EXPECT_TRUE(As<UdpRelayPack>(p).Data.empty());
  }
}

TEST(ControlPacksTest, ShortBodiesFailAndReturnThePack) {
  const int64_t live = LivePacks();
  for (const uint8_t type :
       {TX_PARAM, ACTIVE_STACK_1, ACTIVE_STACK, ACTIVE_STATS, DBCONN_POOL, CONFIG_INFO}) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_THROW(ToPack(type, 10110, io::Bytes{}), io::ReadError);
  }
  // Compared with the count taken at the start, not with 0, so the check holds whatever other
  // packs are alive.
  EXPECT_EQ(LivePacks(), live);
}

TEST(ControlPacksTest, WriteThenReadAndSetters) {
  UdpPackPtr stats = CreatePack(ACTIVE_STATS, 10110);
  // Only ActiveStats is set; Write has to turn it into the text that arrives in Data.
  As<UdpActiveStatsPack>(stats).ActiveStats = {1, -2, 3, 4, 5};
  io::DataOutputX out;
  stats->Write(out);
  UdpPackPtr back = ToPack(ACTIVE_STATS, 10110, out.View());
  EXPECT_EQ(As<UdpActiveStatsPack>(back).Data, "1,-2,3,4,5");
  EXPECT_EQ(As<UdpActiveStatsPack>(back).ActiveStats, (std::vector<int16_t>{1, -2, 3, 4, 5}));

  EXPECT_TRUE(UdpConfigPack().IsFlush()) << "a new config pack flushes";
  UdpPackPtr config = CreatePack(CONFIG_INFO, 10110);
  As<UdpConfigPack>(config).Set({{"b", "2"}, {"a", "1"}});
  // The lines follow key order, not the order given to Set.
  EXPECT_EQ(As<UdpConfigPack>(config).Data, "a=1\nb=2\n");
  // Closed before the next CreatePack, so that the pool has a cleared pack to hand out; a newly
  // constructed one would flush.
  ClosePack(std::move(config));
  EXPECT_FALSE(CreatePack(CONFIG_INFO, 10110)->IsFlush()) << "a cleared one does not";

  UdpPackPtr relay = CreatePack(RELAY_PACK, 10110);
  auto& r = As<UdpRelayPack>(relay);
  r.Data = {9, 8, 7};
  io::DataOutputX raw;
  relay->Write(raw);
  EXPECT_EQ(raw.View().size(), 3u) << "written without a length";
  UdpPackPtr in = CreatePack(RELAY_PACK, 10110);
  // The bytes carry no length of their own, so the reader must set Len before Read.
  As<UdpRelayPack>(in).Len = 3;
  io::DataInputX reader(raw.View());
  in->Read(reader);
  EXPECT_EQ(As<UdpRelayPack>(in).Data, (std::vector<uint8_t>{9, 8, 7}));

  UdpPackPtr huge = CreatePack(RELAY_PACK, 10110);
  // Len asks for 2147483647 bytes while the input holds 3, so Read must throw and not return a
  // shorter Data.
  As<UdpRelayPack>(huge).Len = 0x7FFFFFFF;
  io::DataInputX small(raw.View());
  EXPECT_THROW(huge->Read(small), io::ReadError) << "a forged length allocates nothing";
}

}  // namespace
}  // namespace tessel::udp
