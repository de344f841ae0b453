/*
 * Pins the byte form of CounterPack1 against literal hex, then checks the reader, the older
 * meter-group form, the failures, the meter texts and the parsing of the start time. Tests of a
 * whole pack start from ZeroPack, change some figures and look at the Blob through BlobOf, or
 * build altered bytes with Spliced and PackWithBlob and hand them to ReadBack. The offsets below
 * hold only while the items ahead are in their smallest form, so a change to the item order needs
 * new offsets and new hex together.
 */
#include "tessel/lang/pack/counter_pack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/keys.h"
#include "tessel/lang/pack/start_time.h"
#include "tessel/testutil/hex.h"

namespace tessel::pack {
namespace {

using testutil::Concat;
using testutil::Hex;

io::Bytes Repeat(uint8_t b, size_t n) {
  return io::Bytes(n, b);
}

// Offsets of items inside the blob of a pack whose figures are all zero and whose optional
// groups are absent: every item before them has its smallest form.
constexpr size_t kPoolMapsAt = 72;    // item 37
constexpr size_t kNetstatAt = 73;     // item 38
// Twelve bytes after Netstat: its absent flag, ProcFd, four for Tps, RespTime, two for ApType, the
// Websocket flag, Starttime and PackDropped, so 73 + 12 = 85.
constexpr size_t kHostIpAt = 85;      // item 46
// Twenty bytes after HostIp: HostIp itself, MacHash, the Extra flag, four for Pid, eleven for
// ActiveStat (a count and five Shorts) and the two thread pool figures.
constexpr size_t kOidGroupAt = 105;   // item 53
constexpr size_t kSqlGroupAt = 106;   // item 54
constexpr size_t kPoidGroupAt = 139;  // item 72
// The absent caller-object group takes byte 139, the last three Decimals bytes 140 to 142.
constexpr size_t kNewBlobSize = 143;

std::unique_ptr<CounterPack1> ZeroPack() {
  auto p = NewCounterPack1();
  // The constructor takes Starttime from AgentStartTime(), which depends on the environment. A
  // nonzero value would lengthen item 44 and shift every offset from kHostIpAt on.
  p->Starttime = 0;
  return p;
}

// The content of the pack's Blob (the header of the test packs is the 13-byte short form).
io::Bytes BlobOf(CounterPack1& p) {
  io::DataOutputX out;
  p.Write(out);
  const io::Bytes all = out.ToByteArray();
  io::DataInputX in(all);
  AbstractPack h;
  // Reading the header leaves the input at the start of the Blob, so the header never appears in
  // what the item tests compare.
  h.Read(in);
  return in.ReadBlob();
}

// at + n must not pass the end of b; FixedItemForms asserts the size before it calls this.
io::Bytes Slice(const io::Bytes& b, size_t at, size_t n) {
  return io::Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// Replaces drop bytes at `at` by insert. Bytes behind the place move by insert.size() - drop, so
// several splices into one blob must go from the highest offset to the lowest. at + drop must stay
// within the blob.
io::Bytes Spliced(const io::Bytes& blob, size_t at, size_t drop, const io::Bytes& insert) {
  io::Bytes out(blob.begin(), blob.begin() + static_cast<long>(at));
  out.insert(out.end(), insert.begin(), insert.end());
  out.insert(out.end(), blob.begin() + static_cast<long>(at + drop), blob.end());
  return out;
}

// A whole pack: the short header of (5, 7, 1000) and the given blob content.
io::Bytes PackWithBlob(const io::Bytes& blob) {
  io::DataOutputX out;
  AbstractPack{5, 7, 0, 0, 1000}.Write(out);
  // WriteBlob puts a length that fits the given content, so even a truncated blob arrives in a
  // well-formed pack and a read error must come from the items inside.
  out.WriteBlob(blob);
  return out.ToByteArray();
}

// Lets io::ReadError pass to the caller, which ReadFailures relies on.
std::unique_ptr<CounterPack1> ReadBack(const io::Bytes& bytes) {
  auto p = NewCounterPack1();
  io::DataInputX in(bytes);
  p->Read(in);
  return p;
}

// The whole pack with its header, where BlobOf gives only the content of the Blob.
io::Bytes Written(CounterPack1& p) {
  io::DataOutputX out;
  p.Write(out);
  return out.ToByteArray();
}

TEST(CounterPackTest, NewPackBlobHoldsTheSmallestFormOfEveryItem) {
  auto p = ZeroPack();
  const io::Bytes expected = Concat({
      Repeat(0, 20),                // 1-20 Decimals
      Hex("03 00 00 00 00 00 00"),  // 21 ActSvcSlice
      Repeat(0, 7 * 4),             // 22-28 Floats
      Repeat(0, 1),                 // 29
      Repeat(0, 3 * 4),             // 30-32
      Repeat(0, 4),                 // 33-36
      Hex("00 00"),                 // 37 pool maps, 38 Netstat
      Hex("00"),
      Repeat(0, 4),  // 39 ProcFd, 40 Tps
      Hex("00"),
      Hex("00 00"),                        // 41 RespTime, 42 ApType
      Hex("00"),                           // 43 Websocket
      Repeat(0, 4),                        // 44-47
      Hex("00"),                           // 48 Extra
      Repeat(0, 4),                        // 49 Pid
      Concat({Hex("05"), Repeat(0, 10)}),  // 50 ActiveStat
      Repeat(0, 2),                        // 51-52
      Repeat(0, 4),                        // 53-56 meter groups
      Hex("00 00"),                        // 57 retired group, 58 TxcallerUnknown
      Hex("00"),
      Repeat(0, 12),  // 59, 60-62
      Repeat(0, 2),
      Repeat(0, 4),  // 63-64, 65
      Hex("00 00"),  // 66, 67 Version
      Repeat(0, 2),
      Repeat(0, 4),  // 68-69, 70
      Hex("00 00"),  // 71, 72
      Repeat(0, 3),  // 73-75
  });
  EXPECT_EQ(BlobOf(*p), expected);
  EXPECT_EQ(expected.size(), kNewBlobSize);

  // The ids and the time travel in the header alone, so the blob expected above still holds after
  // they are set.
  p->SetPCODE(5);
  p->SetOID(7);
  p->SetTime(1000);
  // 01 05 is the project id as a Decimal, followed by the object id in four bytes and 1000 (3E8)
  // in eight. 8F is the Blob length, 143, in one byte.
  EXPECT_EQ(Written(*p), Concat({Hex("01 05 00000007 00000000000003E8 8F"), expected}));
  EXPECT_EQ(p->ActiveStatKeys,
            (std::vector<std::string>{"method", "sql", "httpc", "dbc", "socket"}));
  EXPECT_EQ(p->GetPackType(), 513);
}

// Each case changes one item of a fresh zero pack, so `at` stays valid. The hex may run on into
// the next items: a closing 00 there shows that the item ended where it should.
TEST(CounterPackTest, FixedItemForms) {
  struct Case {
    const char* name;
    void (*fill)(CounterPack1&);
    size_t at;
    std::string hex;  // the item's bytes from `at` on
  };
  // A Decimal takes the fewest bytes that hold the signed value: -1 fits one byte (FF), -129 is
  // below -128 and needs two (FF 7F). An empty SQL meter still writes its 9 and a zero count,
  // where an absent one is a single 00. An empty caller-object group writes the same 00 as an
  // absent one; the three zeros behind it are items 73 to 75.
  const std::vector<Case> cases = {
      {"HostIp -1", [](CounterPack1& p) { p.HostIp = -1; }, kHostIpAt, "01 FF"},
      {"HostIp -129", [](CounterPack1& p) { p.HostIp = -129; }, kHostIpAt, "02 FF 7F"},
      {"HostIp 192.168.0.1", [](CounterPack1& p) { p.HostIp = static_cast<int32_t>(0xC0A80001u); },
       kHostIpAt, "04 C0 A8 00 01"},
      {"HostIp 10.0.0.1", [](CounterPack1& p) { p.HostIp = 0x0A000001; }, kHostIpAt,
       "04 0A 00 00 01"},
      {"Netstat close-wait before time-wait",
       [](CounterPack1& p) {
         p.Netstat = NETSTAT{1, 2, 3, 4};
       },
       kNetstatAt, "01 01 01 01 02 01 04 01 03"},
      {"only the active pool map",
       [](CounterPack1& p) {
         p.DbNumActive = std::make_unique<hmap::IntIntMap>();
         // With one map missing, the first 00 is the pool map flag and the second the Netstat
         // flag; the filled map leaves no trace.
         p.DbNumActive->Put(1, 3);
       },
       kPoolMapsAt, "00 00"},
      {"only the idle pool map",
       [](CounterPack1& p) {
         p.DbNumIdle = std::make_unique<hmap::IntIntMap>();
         p.DbNumIdle->Put(1, 3);
       },
       kPoolMapsAt, "00 00"},
      {"pool maps in bucket order -1, 1, 0",
       [](CounterPack1& p) {
         p.DbNumActive = std::make_unique<hmap::IntIntMap>();
         p.DbNumIdle = std::make_unique<hmap::IntIntMap>();
         // Values 10, 11 and 9 for keys 0, 1 and -1. The expected bytes follow the map's buckets
         // and not this insertion order: count 3, then -1 with 9, 1 with 11 (0B), and 0, a bare
         // 00, with 10 (0A).
         for (int32_t k : {0, 1, -1}) p.DbNumActive->Put(k, 10 + k);
         p.DbNumIdle->Put(1, 2);
       },
       kPoolMapsAt, "01  0103 01FF 0109 0101 010B 00 010A  0101 0101 0102  00"},
      {"present empty SQL meter",
       [](CounterPack1& p) { p.SqlMeter = std::make_unique<SqlMeterMap>(); }, kSqlGroupAt,
       "09 00 00"},
      {"present empty caller-object group",
       [](CounterPack1& p) { p.TxcallerPOidMeter = std::make_unique<TxMeterKeyMap>(); },
       kPoidGroupAt, "00 00 00 00"},
      {"id group entry",
       [](CounterPack1& p) {
         p.TxcallerOidMeter = std::make_unique<TxMeterIdMap>();
         // The key is a fixed four-byte Int while the figures are Decimals, so 300 becomes 02 01
         // 2C.
         p.TxcallerOidMeter->Put(7, TxMeter{300, 2, 1, 4, {}});
       },
       kOidGroupAt, "09 0101 00000007 02012C 0102 0101 0104  00"},
      {"SQL meter entry carries fetch figures",
       [](CounterPack1& p) {
         p.SqlMeter = std::make_unique<SqlMeterMap>();
         pack::SqlMeter m;
         m.Count = 1;
         m.FetchCount = 3;
         m.FetchTime = 9;
         // Key -1 is FFFFFFFF. Time, error and active count stay 00, and the fetch figures 3 and 9
         // close the entry.
         p.SqlMeter->Put(-1, m);
       },
       kSqlGroupAt, "09 0101 FFFFFFFF 00 0101 00 00 0103 0109  00"},
  };
  for (const auto& c : cases) {
    auto p = ZeroPack();
    c.fill(*p);
    const io::Bytes blob = BlobOf(*p);
    const io::Bytes want = Hex(c.hex);
    // Stops the test before Slice could run past the end of a blob that came out too short.
    ASSERT_GE(blob.size(), c.at + want.size()) << c.name;
    EXPECT_EQ(Slice(blob, c.at, want.size()), want) << c.name;
  }
}

// Every figure holds its item number (the flag groups and meters small distinct values), so a
// blob whose items are out of place, or written in the wrong form, differs from this sequence.
TEST(CounterPackTest, EveryItemAtItsPlace) {
  auto p = ZeroPack();
  p->Duration = 1;
  p->Cputime = 2;
  p->HeapTot = 3;
  p->HeapUse = 4;
  p->HeapPerm = 5;
  p->HeapPendingFinalization = 6;
  p->GcCount = 7;
  p->GcTime = 8;
  p->ServiceCount = 9;
  p->ServiceError = 10;
  p->ServiceTime = 11;
  p->SqlCount = 12;
  p->SqlError = 13;
  p->SqlTime = 14;
  p->SqlFetchCount = 15;
  p->SqlFetchTime = 16;
  p->HttpcCount = 17;
  p->HttpcError = 18;
  p->HttpcTime = 19;
  p->ActSvcCount = 20;
  // These are plain values and not item numbers; the whole list is item 21.
  p->ActSvcSlice = {21, 22, 23};
  p->Cpu = 22;
  p->CpuSys = 23;
  p->CpuUsr = 24;
  p->CpuWait = 25;
  p->CpuSteal = 26;
  p->CpuIrq = 27;
  p->CpuProc = 28;
  p->CpuCores = 29;
  p->Mem = 30;
  p->Swap = 31;
  p->Disk = 32;
  p->ThreadTotalStarted = 33;
  p->ThreadCount = 34;
  p->ThreadDaemon = 35;
  p->ThreadPeakCount = 36;
  p->DbNumActive = std::make_unique<hmap::IntIntMap>();
  p->DbNumIdle = std::make_unique<hmap::IntIntMap>();
  p->DbNumActive->Put(37, 1);
  p->DbNumIdle->Put(37, 2);
  // The four values differ because the last two are written in swapped order: 4 goes out before 3.
  p->Netstat = NETSTAT{1, 2, 3, 4};
  p->ProcFd = 39;
  p->Tps = 40;
  p->RespTime = 41;
  p->ApType = 42;
  p->Websocket = WEBSOCKET{1, 2, 3};
  p->Starttime = 44;
  p->PackDropped = 45;
  p->HostIp = 46;
  p->MacHash = 47;
  // An empty map is still present: flag 01, the value code 51 and a zero count.
  p->Extra = value::NewIntMapValue();
  p->Pid = 49;
  p->ActiveStat = {50, 51, 52, 53, 54};
  p->ThreadPoolActiveCount = 51;
  p->ThreadPoolQueueSize = 52;
  p->TxcallerOidMeter = std::make_unique<TxMeterIdMap>();
  p->TxcallerOidMeter->Put(53, TxMeter{1, 2, 3, 4, {}});
  p->SqlMeter = std::make_unique<SqlMeterMap>();
  pack::SqlMeter sm;
  sm.Time = 1;
  sm.Count = 2;
  sm.Error = 3;
  sm.Actx = 4;
  sm.FetchCount = 5;
  sm.FetchTime = 6;
  p->SqlMeter->Put(54, sm);
  p->HttpcMeter = std::make_unique<HttpcMeterMap>();
  pack::HttpcMeter hm;
  hm.Time = 1;
  hm.Count = 2;
  hm.Error = 3;
  hm.Actx = 4;
  p->HttpcMeter->Put(55, hm);
  p->TxcallerGroupMeter = std::make_unique<TxMeterKeyMap>();
  p->TxcallerGroupMeter->Put(lang::NewPKIND(56, 7), TxMeter{1, 2, 3, 4, {}});
  // Written with flag 02, which says that an active count follows. Flag 01 is the older form
  // without it.
  p->TxcallerUnknown = TxMeter{1, 2, 3, 4, {}};
  p->ContainerKey = 59;
  p->TxDbcTime = 60;
  p->TxSqlTime = 61;
  p->TxHttpcTime = 62;
  p->ApdexSatisfied = 63;
  p->ApdexTolerated = 64;
  p->ArrivalRate = 65;
  p->GcOldgenCount = 66;
  // Version is a single raw byte, so 67 appears as 43 with no Decimal size in front, right after
  // 0142 for GcOldgenCount.
  p->Version = 67;
  p->HeapMax = 68;
  p->ProcFdMax = 69;
  p->Metering = 70;
  p->ApdexTotal = 71;
  p->TxcallerPOidMeter = std::make_unique<TxMeterKeyMap>();
  p->TxcallerPOidMeter->Put(lang::NewPOID(72, 8), TxMeter{1, 2, 3, 4, {}});
  p->Resp90 = 73;
  p->Resp95 = 74;
  p->TimeSqrSum = 75;
  p->CollectIntervalMs = 5000;  // never written

  // Small Decimals show as a size byte and the number, so 0114 is item 20. Floats are four bytes
  // with the highest first, 22 being 41B00000. Pid is a fixed Int (00000031) and ApType a Short
  // (002A).
  const io::Bytes want = Hex(
      "0101 0102 0103 0104 0105 0106 0107 0108 0109 010A 010B 010C 010D 010E 010F 0110 0111 0112"
      " 0113 0114"
      " 03 0015 0016 0017"
      " 41B00000 41B80000 41C00000 41C80000 41D00000 41D80000 41E00000"
      " 011D"
      " 41F00000 41F80000 42000000"
      " 0121 0122 0123 0124"
      " 01 0101 0125 0101 0101 0125 0102"
      " 01 0101 0102 0104 0103"
      " 0127 42200000 0129 002A"
      " 01 0101 0102 0103"
      " 012C 012D 012E 012F"
      " 01 51 00"
      " 00000031"
      " 05 0032 0033 0034 0035 0036"
      " 0133 0134"
      " 09 0101 00000035 0101 0102 0103 0104"
      " 09 0101 00000036 0101 0102 0103 0104 0105 0106"
      " 09 0101 00000037 0101 0102 0103 0104"
      " 09 0101 0138 0107 0101 0102 0103 0104"
      " 00"
      " 02 0101 0102 0103 0104"
      " 013B 42700000 42740000 42780000 013F 0140 42820000 0142 43 0144 0145 428C0000 0147"
      " 0101 0148 0108 0101 0102 0103 0104"
      " 0149 014A 014B");
  EXPECT_EQ(BlobOf(*p), want);

  // Read back, every figure lands in its own field: written again, the items keep their places.
  auto r = ReadBack(Written(*p));
  // If the reader swapped two figures, the second blob would show them in each other's place.
  EXPECT_EQ(BlobOf(*r), want);
  EXPECT_EQ(r->ServiceTime, 11);
  EXPECT_EQ(r->HeapPendingFinalization, 6);
  EXPECT_EQ(r->Version, 67);
  // The 5000 set above did not travel, so the field keeps the zero of a new pack.
  EXPECT_EQ(r->CollectIntervalMs, 0);
}

// A pack with every optional group and meter group filled.
std::unique_ptr<CounterPack1> FullPack() {
  auto p = ZeroPack();
  p->SetPCODE(77);
  p->SetOID(-5);
  p->SetOKIND(3);
  p->SetTime(1700000000123);
  p->Version = 2;
  p->Duration = 5;
  p->Cputime = 123456789012;
  // 2^34 does not fit 32 bits, so a narrowing on either side would show. The Websocket value 2^40,
  // the project id 2^33 and TimeSqrSum 2^50 do the same for their items.
  p->HeapTot = 1LL << 34;
  p->ServiceCount = 100;
  p->ServiceError = 3;
  p->ServiceTime = 4500;
  p->TxSqlTime = 1.5f;
  p->SqlCount = 250;
  p->HttpcCount = 12;
  p->ActSvcCount = 9;
  p->ActSvcSlice = {5, 3, 1};
  p->Cpu = 42.25f;
  p->CpuCores = 8;
  p->Mem = 63.5f;
  p->Starttime = 1700000000000;
  p->DbNumActive = std::make_unique<hmap::IntIntMap>();
  p->DbNumIdle = std::make_unique<hmap::IntIntMap>();
  p->DbNumActive->Put(11, 2);
  p->DbNumIdle->Put(11, 8);
  // The byte comparison in ReaderMirrorsWriter needs 11 and -3 to lie in different buckets, since
  // keys sharing a bucket come back reversed. Check this before changing or adding pool ids.
  p->DbNumIdle->Put(-3, 1);
  p->Netstat = NETSTAT{10, 2, 30, 4};
  p->HostIp = static_cast<int32_t>(0xC0A80001u);
  p->Tps = 20.0f;
  p->RespTime = 45;
  p->ApType = 4;
  p->Websocket = WEBSOCKET{3, 1LL << 40, 77};
  p->Extra = value::NewIntMapValue();
  p->Extra->PutLong(1, 99);
  p->Extra->PutString(-2, "x");
  p->Pid = 4242;
  p->ActiveStat = {1, 2, 3, 4, 5};
  p->TxcallerOidMeter = std::make_unique<TxMeterIdMap>();
  p->TxcallerOidMeter->Put(100, TxMeter{500, 5, 1, 2, {}});
  p->TxcallerOidMeter->Put(-100, TxMeter{7, 1, 0, 0, {}});
  p->SqlMeter = std::make_unique<SqlMeterMap>();
  pack::SqlMeter sm;
  sm.Time = 80;
  sm.Count = 4;
  sm.FetchCount = 40;
  sm.FetchTime = 8;
  p->SqlMeter->Put(1234, sm);
  p->HttpcMeter = std::make_unique<HttpcMeterMap>();
  pack::HttpcMeter hm;
  hm.Time = 900;
  hm.Count = 3;
  hm.Error = 1;
  p->HttpcMeter->Put(-9, hm);
  p->TxcallerGroupMeter = std::make_unique<TxMeterKeyMap>();
  p->TxcallerGroupMeter->Put(lang::NewPKIND(5, 2), TxMeter{1, 2, 3, 4, {}});
  p->TxcallerUnknown = TxMeter{60, 6, 0, 1, {}};
  p->ContainerKey = -8;
  p->ApdexSatisfied = 90;
  p->ApdexTolerated = 7;
  p->ApdexTotal = 100;
  p->Metering = 0.5f;
  p->TxcallerPOidMeter = std::make_unique<TxMeterKeyMap>();
  p->TxcallerPOidMeter->Put(lang::NewPOID(1LL << 33, -1), TxMeter{10, 1, 0, 1, {}});
  p->TxcallerPOidMeter->Put(lang::NewPOID(6, 8), TxMeter{20, 2, 1, 0, {}});
  p->Resp90 = 120;
  p->Resp95 = 180;
  p->TimeSqrSum = 1LL << 50;
  return p;
}

TEST(CounterPackTest, ReaderMirrorsWriter) {
  auto p = FullPack();
  const io::Bytes first = Written(*p);
  auto r = ReadBack(first);
  // Comparing rewritten bytes covers every written item at once; the field checks below then show
  // that the values are also reachable under the right names and keys.
  EXPECT_EQ(Written(*r), first);

  EXPECT_EQ(r->header.Okind, 3);
  EXPECT_EQ(r->Starttime, 1700000000000);
  EXPECT_EQ(r->HostIp, static_cast<int32_t>(0xC0A80001u));
  ASSERT_TRUE(r->Netstat);
  EXPECT_EQ(r->Netstat->TimW, 30);
  EXPECT_EQ(r->Netstat->CloW, 4);
  ASSERT_TRUE(r->DbNumActive && r->DbNumIdle);
  // 2 active plus 8 and 1 idle.
  EXPECT_EQ(r->dbcCount(), 11);
  ASSERT_TRUE(r->Extra);
  EXPECT_EQ(r->Extra->GetLong(1), 99);
  ASSERT_TRUE(r->SqlMeter);
  EXPECT_EQ(r->SqlMeter->Get(1234)->FetchCount, 40);
  EXPECT_EQ(r->TxcallerOidMeter->Get(100)->Actx, 2);
  ASSERT_TRUE(r->TxcallerPOidMeter);
  EXPECT_EQ(r->TxcallerPOidMeter->Size(), 2);
  EXPECT_EQ(r->TxcallerPOidMeter->Get(lang::NewPOID(1LL << 33, -1))->Time, 10);
  EXPECT_EQ(r->TxcallerGroupMeter->Get(lang::NewPKIND(5, 2))->Actx, 4);
  ASSERT_TRUE(r->TxcallerUnknown);
  EXPECT_EQ(r->TxcallerUnknown->Actx, 1);
  EXPECT_EQ(r->ActiveStat, (std::vector<int16_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(r->Version, 2);
}

TEST(CounterPackTest, ReadsTheOlderMeterGroupForm) {
  // Four bytes from kOidGroupAt on are the absent forms of items 53 to 56, each a single 00 that a
  // splice can replace.
  const io::Bytes blob = BlobOf(*ZeroPack());
  // Id-keyed group: the count's Decimal tag leads and entries carry no active count.
  const io::Bytes old_oid = Hex("01 01 00000007 0105 0102 00");
  // Project-kind group: entries carry neither the kind nor the active count.
  const io::Bytes old_kind = Hex("01 01 0105 0109 0101 00");
  // The later group, item 56, goes in first. Splicing item 53 first would push this place back by
  // the ten bytes that it adds.
  io::Bytes b = Spliced(blob, kOidGroupAt + 3, 1, old_kind);
  b = Spliced(b, kOidGroupAt, 1, old_oid);
  auto p = ReadBack(PackWithBlob(b));
  ASSERT_TRUE(p->TxcallerOidMeter);
  const auto m = p->TxcallerOidMeter->Get(7);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Time, 5);
  EXPECT_EQ(m->Count, 2);
  // The older entry ends after time 5, count 2 and error 0, so the active count keeps its zero.
  EXPECT_EQ(m->Actx, 0);
  ASSERT_TRUE(p->TxcallerGroupMeter);
  // The older key holds only project 5, and the reader files the entry under kind 0.
  const auto g = p->TxcallerGroupMeter->Get(lang::NewPKIND(5, 0));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Time, 9);
  EXPECT_EQ(g->Count, 1);
  EXPECT_EQ(p->Resp95, 0);  // the items after the groups are still in step

  // TxcallerUnknown written with flag 1 has no active count either.
  const io::Bytes unknown = Spliced(blob, kOidGroupAt + 5, 1, Hex("01 0103 0102 00"));
  auto u = ReadBack(PackWithBlob(unknown));
  ASSERT_TRUE(u->TxcallerUnknown);
  EXPECT_EQ(u->TxcallerUnknown->Time, 3);
  EXPECT_EQ(u->TxcallerUnknown->Count, 2);
  EXPECT_EQ(u->ContainerKey, 0);
}

TEST(CounterPackTest, ReadFailures) {
  const io::Bytes blob = BlobOf(*ZeroPack());
  // Dropping the last byte removes the Decimal of TimeSqrSum. The third case replaces the flag of
  // Extra, two bytes after HostIp, by a present value with code 50 where an int map has 51.
  const std::vector<std::pair<const char*, io::Bytes>> cases = {
      {"blob cut short", io::Bytes(blob.begin(), blob.end() - 1)},
      {"empty blob", {}},
      {"extra of another value code", Spliced(blob, kHostIpAt + 2, 1, Hex("01 50 00"))},
  };
  for (const auto& [name, b] : cases) {
    EXPECT_THROW(ReadBack(PackWithBlob(b)), io::ReadError) << name;
  }
}

TEST(CounterPackTest, WriteRefusesWhatItsFormCannotHold) {
  auto longer = ZeroPack();
  longer->ActiveStat.assign(256, 1);
  io::DataOutputX out;
  EXPECT_THROW(longer->Write(out), io::WriteError);

  auto wrong_key = ZeroPack();
  wrong_key->TxcallerGroupMeter = std::make_unique<TxMeterKeyMap>();
  // The group map takes any key of its base type, so a POID goes in here without complaint and is
  // refused only on writing.
  wrong_key->TxcallerGroupMeter->Put(lang::NewPOID(1, 2), TxMeter{});
  EXPECT_THROW(wrong_key->Write(out), io::WriteError);

  auto max_array = ZeroPack();
  max_array->ActiveStat.assign(255, 1);
  // A new output, so that nothing the failed writes may have left in `out` stands ahead of this
  // pack.
  io::DataOutputX ok;
  max_array->Write(ok);
  // 255 is the largest count that one byte holds; it must be read back as unsigned, not as -1.
  EXPECT_EQ(ReadBack(ok.ToByteArray())->ActiveStat.size(), 255u);
}

TEST(CounterPackTest, ShortArrayAndDropMapReaders) {
  const io::Bytes two = Hex("02 0001 FFFF");
  {
    io::DataInputX in(two);
    // The count 2 fills the first two places and the other three stay zero. Each block opens a new
    // input because reading moves it forward.
    EXPECT_EQ(ReadShortArray(in, 5), (std::vector<int16_t>{1, -1, 0, 0, 0}));
  }
  {
    io::DataInputX in(two);
    // Two values do not fit a list of one.
    EXPECT_THROW(ReadShortArray(in, 1), io::ReadError);
  }
  {
    io::DataInputX in(two);
    EXPECT_EQ(readShortArray(in), (std::vector<int16_t>{1, -1}));
  }
  // Count 2 means four Decimals: 5, 0, 7 and 0. The 2A behind them proves that the reader stopped
  // exactly there.
  const io::Bytes drop = Hex("01 02 01 05 00 01 07 00 2A");
  io::DataInputX in(drop);
  ReadDropMap(in);
  EXPECT_EQ(in.ReadByte(), 0x2A);
}

TEST(CounterPackTest, DbcCountSumsBothMaps) {
  auto p = ZeroPack();
  EXPECT_EQ(p->dbcCount(), 0);
  p->DbNumIdle = std::make_unique<hmap::IntIntMap>();
  p->DbNumIdle->Put(1, std::numeric_limits<int32_t>::max());
  p->DbNumIdle->Put(2, 1);
  // 2147483647 + 1 needs the 64-bit sum; adding in 32 bits would overflow. The active map is
  // absent here and adds nothing.
  EXPECT_EQ(p->dbcCount(), 2147483648LL);
}

TEST(CounterPackTest, MeterTexts) {
  // The parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ((TxMeter{5, 2, 1, 3, {}}).ToString(), "[time= 5 , count= 2 , error= 1 , actx= 3 ]\n");
  pack::HttpcMeter h;
  h.Count = 1;
  EXPECT_EQ(h.ToString(), "HttpcMeter [time= 0 , count= 1 , error= 0 , actx= 0 ]\n");
  pack::SqlMeter s;
  s.FetchCount = 4;
  s.FetchTime = 8;
  EXPECT_EQ(
      s.ToString(),
      "SqlMeter [fetch_count= 4 , fetch_time= 8 ] [time= 0 , count= 0 , error= 0 , actx= 0 ]\n");
}

TEST(StartTimeTest, ParsesSignedDecimalOrGivesZero) {
  // Malformed text gives 0, including leading blanks and trailing letters, but a well-formed
  // number out of range is held at the nearest limit: one above the largest int64_t gives the
  // largest.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1700000000000", 1700000000000},
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"12a", 0},
      {" 12", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseStartTime(text), want) << text;
}

TEST(StartTimeTest, FindsTheVariableWhateverItsCase) {
  struct Case {
    std::vector<const char*> env;
    int64_t want;
  };
  // The first match in order wins, so 42 beats 43. The name must agree in full up to the equals
  // sign, and an entry without one is passed over.
  const std::vector<Case> cases = {
      {{"PATH=/bin", "noctil.starttime=1700000000000"}, 1700000000000},
      {{"NOCTIL.starttime=42", "noctil.starttime=43"}, 42},
      {{"Noctil.StartTime=9"}, 9},
      {{"noctil.starttime=abc"}, 0},
      {{"noctil.starttimex=5", "noctil.starttim=6", "noctil.starttime"}, 0},
      {{"noctil_starttime=5"}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) {
    std::vector<const char*> env = c.env;
    // The list must end in a null pointer, as the process environment does; the const case is
    // copied so that it can be added.
    env.push_back(nullptr);
    // The message tests for an empty list first, since env[0] would not exist there.
    EXPECT_EQ(StartTimeFrom(env.data()), c.want) << (c.env.empty() ? "" : c.env[0]);
  }
  EXPECT_EQ(StartTimeFrom(nullptr), 0);
  // Compares two calls instead of a fixed number, so the test passes under any environment.
  EXPECT_EQ(NewCounterPack1()->Starttime, AgentStartTime());
}

}  // namespace
}  // namespace tessel::pack
