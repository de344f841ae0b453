#include "tessel/lang/pack/udp/udp_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/io/data_output.h"
#include "tessel/io/io_error.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/hex.h"
#include "tessel/testutil/udp_fields.h"
#include "tessel/testutil/udp_message.h"

namespace tessel::udp {
namespace {

using testutil::BodyFields;
using testutil::Hex;
using testutil::PrefixFields;
using testutil::UdpBody;

// Every type the factory decodes.
const uint8_t kTypes[] = {TX_START,     TX_END,        TX_START_END, TX_DB_CONN, TX_SQL,
                          TX_SQL_PARAM, TX_RESULT_SET, TX_HTTPC,     TX_ERROR,   TX_MSG,
                          TX_METHOD,    TX_SECURE_MSG, TX_WEB_SOCKET};

// "101", "102", ...: distinct texts that also read as numbers, more than any layout has.
std::vector<std::string> Numbered(size_t n = 30) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) texts.push_back(std::to_string(101 + i));
  return texts;
}

// A pack its pool made new, not one that other tests used before: the pool hands out its idle
// packs first.
UdpPackPtr NewPack(uint8_t type) {
  std::vector<UdpPackPtr> held;
  const int64_t made = GetPoolStats(type).created;
  while (GetPoolStats(type).created == made) held.push_back(CreatePack(type, UDP_PACK_VERSION));
  UdpPackPtr fresh = std::move(held.back());
  held.pop_back();
  return fresh;
}

template <typename T>
const T& As(const UdpPackPtr& pack) {
  return static_cast<const T&>(*pack);
}

// A method message (Method, Stack) after a prefix of the given fields, to see what each version
// reads as prefix: a reader that takes too few or too many bytes finds the wrong Method.
TEST(UdpPackTest, PrefixFieldsByVersion) {
  struct Row {
    int32_t ver;
    bool pid, thread_id, index;  // Index and Parent come together
    size_t size;
  };
  const Row rows[] = {
      {10100, false, false, false, 36}, {10101, true, false, false, 40},
      {10104, true, true, false, 48},   {10108, true, true, false, 48},
      {10109, true, true, true, 56},    {10110, true, true, true, 56},
      {20103, true, true, false, 48},   {20104, true, true, false, 48},
      {50100, true, true, false, 48},   {60001, true, false, false, 40},
      {0, false, false, false, 36},     {-7, false, false, false, 36},
      {45000, true, true, false, 48},   {INT32_MAX, true, false, false, 40},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ver);
    io::DataOutputX body;
    body.WriteLong(0x0102030405060708).WriteLong(1700000000000).WriteInt(250);
    body.WriteLong(-5).WriteLong(1 << 20);
    if (r.pid) body.WriteInt(42);
    if (r.thread_id) body.WriteLong(7);
    if (r.index) body.WriteInt(12).WriteInt(11);
    ASSERT_EQ(body.Size(), static_cast<int64_t>(r.size));
    body.WriteTextShortLength("m");
    body.WriteTextShortLength("s");
    UdpPackPtr pack = ToPack(TX_METHOD, r.ver, body.View());
    const auto& m = As<UdpTxMethodPack>(pack);
    EXPECT_EQ(m.Method, "m");
    EXPECT_EQ(m.Stack, "s");
    EXPECT_EQ(m.Ver, r.ver);
    EXPECT_EQ(m.Txid, 0x0102030405060708);
    EXPECT_EQ(m.Time, 1700000000000);
    EXPECT_EQ(m.Elapsed, 250);
    EXPECT_EQ(m.Cpu, -5);
    EXPECT_EQ(m.Mem, 1 << 20);
    EXPECT_EQ(m.Pid, r.pid ? 42 : 0);
    EXPECT_EQ(m.ThreadId, r.thread_id ? 7 : 0);
    EXPECT_EQ(m.Index, r.index ? 12 : -1);
    EXPECT_EQ(m.Parent, r.index ? 11 : -1);
  }
}

// A start of version 10110 as the extension writes it, byte by byte.
TEST(UdpPackTest, StartMessageVector) {
  const io::Bytes message =
      Hex("010000277e0000005b01020304050607080000018bcfe5680000000000000000000000000500000000000004"
          "000000002a00000000000000070000000affffffff000473686f7000052f6361727400093132372e302e302e"
          "310000000000000003474554");
  ASSERT_EQ(message.size(), 100u);
  UdpPackPtr pack = ToPack(message[0], 10110, std::span(message).subspan(9));
  ASSERT_EQ(pack->GetPackType(), TX_START);
  const auto& start = As<UdpTxStartPack>(pack);
  EXPECT_EQ(PrefixFields(start), (testutil::UdpFields{{"Ver", "10110"},
                                                      {"Txid", "72623859790382856"},
                                                      {"Time", "1700000000000"},
                                                      {"Elapsed", "0"},
                                                      {"Cpu", "5"},
                                                      {"Mem", "1024"},
                                                      {"Pid", "42"},
                                                      {"ThreadId", "7"},
                                                      {"Index", "10"},
                                                      {"Parent", "-1"},
                                                      {"Flush", "true"}}));
  EXPECT_EQ(start.Host, "shop");
  EXPECT_EQ(start.Uri, "/cart");
  EXPECT_EQ(start.Ipaddr, "127.0.0.1");
  EXPECT_EQ(start.UAgent, "");
  EXPECT_EQ(start.HttpMethod, "GET");
  ASSERT_TRUE(start.ServiceURL.has_value());
  EXPECT_EQ(start.ServiceURL->Host(), "shop");
  EXPECT_EQ(start.ServiceURL->Path(), "/cart");
  EXPECT_EQ(start.ServiceURL->Port(), 80);

  io::DataOutputX again;
  start.Write(again);
  EXPECT_EQ(again.ToByteArray(), io::Bytes(message.begin() + 9, message.end()));
}

// Numbers travel as decimal texts: strict digits with an optional sign, within the field's width;
// anything else reads as 0 and the rest of the message is still read.
TEST(UdpPackTest, NumericTexts) {
  struct Row {
    std::string text;
    int32_t num32;  // as Status
    int64_t num64;  // as Mtid
  };
  const Row rows[] = {
      {"", 0, 0},
      {"0", 0, 0},
      {"+0", 0, 0},
      {"-0", 0, 0},
      {"abc", 0, 0},
      {"-5", -5, -5},
      {"+17", 17, 17},
      {" 5", 0, 0},
      {"5 ", 0, 0},
      {"1e3", 0, 0},
      {"+", 0, 0},
      {"-", 0, 0},
      {"+-5", 0, 0},
      {"0x10", 0, 0},
      {"007", 7, 7},
      {"2147483647", INT32_MAX, INT32_MAX},
      {"2147483648", 0, 2147483648LL},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"-2147483649", 0, -2147483649LL},
      {"4294967296", 0, 4294967296LL},
      {"9223372036854775807", 0, INT64_MAX},
      {"-9223372036854775808", 0, INT64_MIN},
      {"9223372036854775808", 0, 0},
      {"-9223372036854775809", 0, 0},
      {"99999999999999999999999", 0, 0},
      {std::string("1\0", 2), 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // End at 10110: Host, Uri, Mtid, Mdepth, McallerTxid, McallerPcode, McallerSpec, McallerUrl,
    // McallerPoidKey, Status, McallerStepId, XTraceId, PeakMem and six counts.
    const io::Bytes body = UdpBody(10110, {"h", "/u", r.text, "", "", "", "", r.text, "", r.text,
                                           "", "after", "", "", "", "", "", "", ""});
    UdpPackPtr pack = ToPack(TX_END, 10110, body);
    const auto& end = As<UdpTxEndPack>(pack);
    EXPECT_EQ(end.Status, r.num32);
    EXPECT_EQ(end.Mtid, r.num64);
    EXPECT_EQ(end.McallerUrlHash, r.num32);
    EXPECT_EQ(end.XTraceId, "after");
  }
}

// Write then Read gives the same fields, for every type at one version of each family and at the
// thresholds (compared before Process: masking and the SQL mark change what they touch).
TEST(UdpPackTest, WriteThenReadGivesTheSameFields) {
  const int32_t versions[] = {10100, 10102, 10104, 10105, 10107, 10108, 10110, 20101,
                              20104, 30101, 30103, 45000, 50001, 50101, 60100, 70000};
  for (const uint8_t type : kTypes) {
    for (const int32_t ver : versions) {
      SCOPED_TRACE(std::to_string(type) + " at " + std::to_string(ver));
      const io::Bytes body = UdpBody(ver, Numbered());
      UdpPackPtr first = CreatePack(type, ver);
      io::DataInputX in(body);
      first->Read(in);
      io::DataOutputX written;
      first->Write(written);
      UdpPackPtr second = CreatePack(type, ver);
      io::DataInputX again(written.View());
      second->Read(again);
      EXPECT_EQ(again.Available(), 0) << "Write wrote what Read does not read";
      EXPECT_EQ(BodyFields(*second), BodyFields(*first));
      EXPECT_EQ(PrefixFields(*second), PrefixFields(*first));
    }
  }
}

// A pack closed and taken again is cleared: every field as in a new pack, derived records none.
TEST(UdpPackTest, ClosedPackComesBackCleared) {
  for (const uint8_t type : kTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    UdpPackPtr fresh = NewPack(type);
    fresh->SetVersion(10110);
    const testutil::UdpFields fresh_body = BodyFields(*fresh);
    const testutil::UdpFields fresh_prefix = PrefixFields(*fresh);
    const std::string fresh_text = fresh->ToString();
    ClosePack(std::move(fresh));

    for (const int32_t ver : {10110, 25000, 35000, 55000, 65000}) {
      UdpPackPtr used = ToPack(type, ver, UdpBody(ver, Numbered()));
      used->SetFlush(!used->IsFlush());
      const UdpPack* address = used.get();
      ClosePack(std::move(used));
      UdpPackPtr again = CreatePack(type, 10110);
      EXPECT_EQ(again.get(), address) << "the pool hands back the pack it was given";
      EXPECT_EQ(BodyFields(*again), fresh_body) << ver;
      EXPECT_EQ(PrefixFields(*again), fresh_prefix) << ver;
      EXPECT_EQ(again->ToString(), fresh_text) << ver;
      switch (type) {
        case TX_START:
        case TX_START_END: {
          const auto& start = dynamic_cast<const RequestStart&>(*again);
          EXPECT_FALSE(start.ServiceURL.has_value());
          EXPECT_FALSE(start.RefererURL.has_value());
          EXPECT_FALSE(start.IsStatic);
          break;
        }
        case TX_END:
          EXPECT_FALSE(As<UdpTxEndPack>(again).ServiceURL.has_value());
          break;
        case TX_HTTPC:
          EXPECT_FALSE(As<UdpTxHttpcPack>(again).HttpcURL.has_value());
          break;
        default:
          break;
      }
      if (auto* end = dynamic_cast<const RequestEnd*>(again.get())) {
        EXPECT_EQ(end->McallerUrlHash, 0);
      }
    }
  }
  EXPECT_EQ(LivePacks(), 0);
}

TEST(UdpPackTest, FlushAndDefaultsByType) {
  for (const uint8_t type : kTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    const bool frames = type == TX_START || type == TX_END || type == TX_START_END;
    UdpPackPtr pack = NewPack(type);
    pack->SetVersion(50100);
    EXPECT_EQ(pack->GetPackType(), type);
    EXPECT_EQ(pack->GetVersion(), 50100);
    EXPECT_EQ(pack->IsFlush(), frames);
    pack->SetFlush(!frames);
    pack->Clear();
    EXPECT_EQ(pack->IsFlush(), frames);
    EXPECT_EQ(pack->GetVersion(), UDP_PACK_VERSION);
    pack->SetVersion(12345);
    EXPECT_EQ(pack->GetVersion(), 12345);
    // Family 5 carries no step index: Index and Parent stay -1, new or reused.
    for (int round = 0; round < 2; ++round) {
      UdpPackPtr read = ToPack(type, 50100, UdpBody(50100, Numbered()));
      EXPECT_EQ(read->Index, -1);
      EXPECT_EQ(read->Parent, -1);
    }
  }
}

TEST(UdpPackTest, UnknownTypesHaveNoPackAndTouchNoPool) {
  std::vector<PoolStats> before;
  for (const uint8_t type : kTypes) before.push_back(GetPoolStats(type));
  const io::Bytes body = UdpBody(10110, Numbered());
  for (const int type : {0, 3, 5, 6, 8, 9, 17, 29, 31, 38, 43, 229, 231, 243, 253}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(CreatePack(static_cast<uint8_t>(type), 10110), nullptr);
    EXPECT_EQ(GetPackTypeName(static_cast<uint8_t>(type)), nullptr);
    try {
      ToPack(static_cast<uint8_t>(type), 10110, body);
      ADD_FAILURE() << "decoded";
    } catch (const io::ReadError& e) {
      EXPECT_EQ(std::string(e.what()), "unknown intake message type " + std::to_string(type));
    }
  }
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    const PoolStats now = GetPoolStats(kTypes[i]);
    EXPECT_EQ(now.live, before[i].live);
    EXPECT_EQ(now.idle, before[i].idle);
    EXPECT_EQ(now.created, before[i].created);
  }
  EXPECT_STREQ(GetPackTypeName(TX_RESULT_SET), "UdpTxResultSetPack");
  EXPECT_STREQ(GetPoolName(TX_RESULT_SET), "udpResultSetPool");
  EXPECT_EQ(CreatePack(TX_RESULT_SET, 10110)->GetPackType(), TX_RESULT_SET);
}

// A body too short for its version fails at the first field that starts at its end; the pack
// goes back to its pool. A field the end cuts short is zero-filled; bytes past the last field are
// ignored.
TEST(UdpPackTest, ShortAndLongBodies) {
  const io::Bytes whole = UdpBody(10110, {"E", "boom"});  // type 10 at 10110: two texts
  ASSERT_EQ(whole.size(), 56u + 3 + 6);

  const PoolStats before = GetPoolStats(TX_ERROR);
  for (const size_t cut : {size_t{0}, size_t{20}, size_t{55}, size_t{56}, size_t{59}}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(ToPack(TX_ERROR, 10110, std::span(whole).first(cut)), io::ReadError);
  }
  EXPECT_EQ(GetPoolStats(TX_ERROR).live, before.live);

  // The last text cut after two of its four bytes; then its length cut after its first byte
  // (0x00, then a zero byte: the empty text).
  UdpPackPtr cut = ToPack(TX_ERROR, 10110, std::span(whole).first(whole.size() - 2));
  EXPECT_EQ(As<UdpTxErrorPack>(cut).ErrorMessage, std::string("bo\0\0", 4));
  cut = ToPack(TX_ERROR, 10110, std::span(whole).first(56 + 3 + 1));
  EXPECT_EQ(As<UdpTxErrorPack>(cut).ErrorMessage, "");

  io::Bytes longer = whole;
  longer.push_back(0xAB);
  longer.push_back(0xCD);
  UdpPackPtr read = ToPack(TX_ERROR, 10110, longer);
  EXPECT_EQ(As<UdpTxErrorPack>(read).ErrorType, "E");
  EXPECT_EQ(As<UdpTxErrorPack>(read).ErrorMessage, "boom");
}

// Idle packs do not hold on to the room of a long text; short texts keep theirs for reuse.
TEST(UdpPackTest, ClearGivesBackTheRoomOfLongTexts) {
  const std::string sql(32768, 's');
  UdpPackPtr pack = ToPack(TX_SQL, 10110, UdpBody(10110, {"host=a", sql, "", "", ""}));
  auto& p = static_cast<UdpTxSqlPack&>(*pack);
  EXPECT_GE(p.Sql.capacity(), sql.size() + 18);
  p.Dbc.reserve(1000);
  p.Clear();
  EXPECT_TRUE(p.Sql.empty());
  EXPECT_LE(p.Sql.capacity(), kKeptTextCapacity);
  EXPECT_GE(p.Dbc.capacity(), 1000u);
}

TEST(UdpPackTest, PoolKeepsABoundedNumberOfIdlePacks) {
  std::vector<UdpPackPtr> burst;
  for (int i = 0; i < 500; ++i) burst.push_back(CreatePack(TX_WEB_SOCKET, 10110));
  EXPECT_EQ(GetPoolStats(TX_WEB_SOCKET).live, 500);
  burst.clear();
  const PoolStats after = GetPoolStats(TX_WEB_SOCKET);
  EXPECT_EQ(after.live, 0);
  EXPECT_GT(after.idle, 0);
  EXPECT_LT(after.idle, 500);
}

TEST(UdpPackTest, ToStringShowsThePrefixAndTheLayoutsFields) {
  UdpTxDbcPack pack;
  pack.Ver = 10110;
  pack.Txid = 77;
  pack.Time = 946684800000 + 3723004;  // 2000-01-01 01:02:03.004
  pack.Pid = 5;
  pack.ThreadId = 6;
  pack.Dbc = "host=a";
  EXPECT_EQ(pack.ToString(),
            "ver=10110 Txid=77,Time=20000101 01:02:03.04,Elapsed=0,Cpu=0,Mem=0,Pid=5,Tid=6,"
            "Dbc=host=a,ErrorType=,ErrorMessage=,Stack=");
  pack.Time = 4102444800000;  // 2100-01-01, past the calendar: the number itself
  pack.Ver = 10104;
  EXPECT_EQ(pack.ToString(),
            "ver=10104 Txid=77,Time=4102444800000,Elapsed=0,Cpu=0,Mem=0,Pid=5,Tid=6,Dbc=host=a");
}

}  // namespace
}  // namespace tessel::udp
