/*
 * Checks the statistics records and packs against exact bytes, merge results and limits. Records
 * are filled by hand, written to memory and compared with hex text, then read back and written
 * again where a reader exists. The later tests put such records into packs through enumerations,
 * lists and arrays, and check how missing records, counts out of range and damaged input are
 * reported. The tests share only the small helpers below and no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/error_rec.h"
#include "tessel/lang/pack/httpc_rec.h"
#include "tessel/lang/pack/service_rec.h"
#include "tessel/lang/pack/sql_rec.h"
#include "tessel/lang/pack/stat_error_pack.h"
#include "tessel/lang/pack/stat_httpc_pack.h"
#include "tessel/lang/pack/stat_math.h"
#include "tessel/lang/pack/stat_remote_ip_pack.h"
#include "tessel/lang/pack/stat_service_pack.h"
#include "tessel/lang/pack/stat_sql_pack.h"
#include "tessel/lang/pack/stat_transaction_pack.h"
#include "tessel/lang/pack/stat_user_agent_pack.h"
#include "tessel/lang/pack/transaction_rec.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/hmap/int_key_linked_map.h"
#include "tessel/util/list/linked_list.h"

namespace tessel::pack {
namespace {

using testutil::Hex;

// Gives the callable a fresh output on each call, so the result holds just the bytes of that one
// write.
template <class F>
io::Bytes Bytes(F&& write) {
  io::DataOutputX out;
  write(out);
  return out.ToByteArray();
}

// An enumeration over a vector, as the statistics tables hand theirs out.
template <class T>
struct VecEnum {
  const std::vector<T>& items;
  size_t pos = 0;
  // Past the end it yields a default item, which is null for pointer types. RecordsOfEachKind
  // relies on this to announce more records than there are.
  T NextElement() { return pos < items.size() ? items[pos++] : T{}; }
};

TEST(TransactionRecTest, FormOfEachVersion) {
  TransactionRec r;
  r.SetUrlHash(7);
  const io::Bytes v4 = Bytes([&](auto& o) { WriteTransactionRec(o, r, 4); });
  // A zero figure and an absent map take one byte each: 4 for Hash, 1 for the version, 12 figures,
  // 2 maps and 4 trailing figures make 23. Version 3 is two bytes shorter and version 2 four.
  EXPECT_EQ(v4, Hex("00000007 04" + std::string(18 * 2, '0')));
  EXPECT_EQ(v4.size(), 23u);
  EXPECT_EQ(Bytes([&](auto& o) { WriteTransactionRec(o, r, 3); }).size(), 21u);
  EXPECT_EQ(Bytes([&](auto& o) { WriteTransactionRec(o, r, 2); }).size(), 19u);

  TransactionRec full;
  full.Hash = 7;
  full.Count = 3;
  full.ApdexSatisfied = 2;
  full.ApdexTolerated = 1;
  full.TimeMin = 5;
  full.TimeStd = 900;
  const io::Bytes v2 = Bytes([&](auto& o) { WriteTransactionRec(o, full, 2); });
  EXPECT_EQ(v2.size(), 19u + 1);  // Count 3 takes two bytes
  io::DataInputX in(v2);
  // Version 2 ends after the maps, so the four trailing figures set in `full` never reach the
  // bytes and come back as 0.
  const auto back = ReadTransactionRec(in);
  EXPECT_EQ(back->Count, 3);
  EXPECT_EQ(back->ApdexSatisfied, 0);
  EXPECT_EQ(back->ApdexTolerated, 0);
  EXPECT_EQ(back->TimeMin, 0);
  EXPECT_EQ(back->TimeStd, 0);
  EXPECT_EQ(in.Available(), 0);

  const io::Bytes v4full = Bytes([&](auto& o) { WriteTransactionRec(o, full, 4); });
  io::DataInputX in4(v4full);
  const auto back4 = ReadTransactionRec(in4);
  EXPECT_EQ(back4->TimeStd, 900);
  EXPECT_EQ(back4->ApdexTolerated, 1);
  EXPECT_FALSE(back4->Profiled);
}

// Every figure holds its place number, so two figures out of place (or in the wrong form) show
// in the bytes; the readers put each back in its own field, so the bytes survive a read.
TEST(StatRecordTest, FormsWithDistinctFigures) {
  TransactionRec tx;
  tx.Hash = 1;
  tx.Count = 2;
  tx.Error = 3;
  tx.TimeSum = 4;
  tx.TimeMax = 5;
  tx.SqlCount = 6;
  tx.SqlTime = 7;
  tx.SqlFetch = 8;
  tx.SqlFetchTime = 9;
  tx.HttpcCount = 10;
  tx.HttpcTime = 11;
  tx.MallocSum = 12;
  tx.CpuSum = 13;
  tx.ApdexSatisfied = 14;
  tx.ApdexTolerated = 15;
  tx.TimeMin = 16;
  tx.TimeStd = 17;

  ServiceRec svc;
  svc.Hash = 1;
  // The fields are filled in the order they are written, counting from 2 to 27, which is 011B in
  // the expected bytes. A field added to the record has to take its place in this sequence too.
  int64_t next = 2;
  for (int32_t* f : {&svc.Count, &svc.Error, &svc.Actived}) *f = static_cast<int32_t>(next++);
  svc.TimeSum = next++;
  svc.TimeStd = next++;
  svc.TimeMin = static_cast<int32_t>(next++);
  svc.TimeMax = static_cast<int32_t>(next++);
  svc.SqlCount = static_cast<int32_t>(next++);
  svc.SqlTime = next++;
  svc.SqlFetch = static_cast<int32_t>(next++);
  svc.SqlFetchTime = next++;
  for (int32_t* f : {&svc.SqlUpdateRecord, &svc.SqlCommitCount, &svc.SqlSelect, &svc.SqlUpdate,
                     &svc.SqlDelete, &svc.SqlInsert, &svc.SqlOthers, &svc.HttpcCount}) {
    *f = static_cast<int32_t>(next++);
  }
  for (int64_t* f : {&svc.HttpcTime, &svc.MallocSum, &svc.CpuSum}) *f = next++;
  for (int32_t* f : {&svc.Status200, &svc.Status300, &svc.Status400, &svc.Status500}) {
    *f = static_cast<int32_t>(next++);
  }

  SqlRec sql;
  sql.SetDbcSql(1, 2);
  sql.SqlCrud = 3;
  sql.CountTotal = 4;
  sql.CountError = 5;
  sql.TimeSum = 6;
  sql.TimeStd = 7;
  sql.TimeMin = 8;
  sql.TimeMax = 9;
  sql.FetchCount = 10;
  sql.FetchTime = 11;
  sql.UpdateCount = 12;
  sql.Service = 13;

  HttpcRec httpc;
  httpc.SetUrlHostPort(1, 2, 3);
  httpc.CountTotal = 4;
  httpc.CountError = 5;
  httpc.TimeSum = 6;
  httpc.TimeStd = 7;
  httpc.TimeMin = 8;
  httpc.TimeMax = 9;
  httpc.Service = 10;

  ErrorRec err;
  err.SetClassAndTxUrl(1, 2);
  err.SnapSeq = 3;
  err.Msg = 4;
  err.Count = 5;

  // The expected hex is spelled out rather than computed, so a writer and a reader that are wrong
  // in the same way still fail.
  struct Case {
    const char* name;
    std::function<void(io::DataOutputX&)> write;
    std::function<void(io::DataInputX&, io::DataOutputX&)> reread;  // null: no reader
    std::string hex;
  };
  // A figure is a length byte followed by that many value bytes, so 0104 is 4. The 01FF in SqlRec
  // is -1, the marker that tells the reader a Service follows at the end; FormKeyAndOlderRecords
  // has a record with 0 in that place.
  const std::vector<Case> cases = {
      {"TransactionRec v4", [&](auto& o) { WriteTransactionRec(o, tx, 4); },
       [](auto& in, auto& o) { WriteTransactionRec(o, *ReadTransactionRec(in), 4); },
       "00000001 04 0102 0103 0104 0105 0106 0107 0108 0109 010A 010B 010C 010D 00 00"
       " 010E 010F 0110 0111"},
      {"ServiceRec", [&](auto& o) { WriteServiceRec(o, svc); }, nullptr,
       "00000001 00 0102 0103 0104 0105 0106 0107 0108 0109 010A 010B 010C 010D 010E 010F 0110"
       " 0111 0112 0113 0114 0115 0116 0117 0118 0119 011A 011B 00 00"},
      {"SqlRec", [&](auto& o) { sql.Write(o); },
       [](auto& in, auto& o) { SqlRec().Read(in).Write(o); },
       "00000001 00000002 03 0104 0105 01FF 0106 0107 0108 0109 010A 010B 010C 010D"},
      {"HttpcRec", [&](auto& o) { httpc.Write(o); },
       [](auto& in, auto& o) { HttpcRec().Read(in).Write(o); },
       "00000001 00000002 00000003 0104 0105 01FF 0106 0107 0108 0109 010A"},
      {"ErrorRec", [&](auto& o) { err.Write(o); },
       [](auto& in, auto& o) { StatErrorPack::ReadRec(in).Write(o); },
       "00000001 00000002 0000000000000003 0104 0105"},
  };
  for (const auto& c : cases) {
    const io::Bytes b = Bytes(c.write);
    EXPECT_EQ(b, Hex(c.hex)) << c.name;
    // ServiceRec has no reader here, so only its written form is checked.
    if (!c.reread) continue;
    io::DataInputX in(b);
    EXPECT_EQ(Bytes([&](auto& o) { c.reread(in, o); }), b) << c.name;
    // The reader must use up exactly one record, because records follow one another in a Blob
    // without lengths between them.
    EXPECT_EQ(in.Available(), 0) << c.name;
  }
}

TEST(TransactionRecTest, OldVersionsAreRefused) {
  for (uint8_t v : {0, 1}) {
    io::Bytes b = Hex("00000007");
    b.push_back(v);
    // Zeros fill the input to 30 bytes, more than the 23 of an empty version 4 record, so the
    // error comes from the version and not from missing bytes.
    b.resize(30, 0);
    io::DataInputX in(b);
    try {
      ReadTransactionRec(in);
      // Reached only when the read did not throw.
      ADD_FAILURE() << "version " << int{v} << " was read";
    } catch (const io::ReadError& e) {
      EXPECT_STREQ(e.what(), "not supported for a old version");
    }
  }
}

TEST(TransactionRecTest, MapCells) {
  TimeMap map(1, 1.0f);
  auto cell = std::make_shared<TimeCount>();
  cell->Add(100, false);
  cell->Add(200, false);
  map.Put(5, cell);
  // One entry (0101), key 5 in four bytes, then the cell: Count 2, Error 0 and Time 300, which is
  // 012C in two bytes. A null map is written as a count of 0.
  EXPECT_EQ(Bytes([&](auto& o) { WriteTimeMap(o, &map); }), Hex("0101 00000005 0102 00 02012C"));
  EXPECT_EQ(Bytes([&](auto& o) { WriteTimeMap(o, nullptr); }), Hex("00"));

  // Read back into a map of capacity n and load factor 1.0, in the writer's order.
  TransactionRec r;
  r.SqlMap = std::make_unique<TimeMap>(1, 1.0f);
  // The keys are deliberately unsorted, and three entries outgrow the capacity of 1. A reader that
  // reordered them would change the bytes compared below.
  for (int32_t k : {3, 1, 2}) r.SqlMap->Put(k, std::make_shared<TimeCount>(TimeCount{k, 0, k}));
  const io::Bytes b = Bytes([&](auto& o) { WriteTransactionRec(o, r, 4); });
  io::DataInputX in(b);
  const auto back = ReadTransactionRec(in);
  ASSERT_TRUE(back->SqlMap);
  EXPECT_EQ(back->SqlMap->Size(), 3);
  EXPECT_EQ((*back->SqlMap->Get(2))->Time, 2);
  // A count of 0 comes back as no map at all, not as an empty one.
  EXPECT_FALSE(back->HttpcMap);
  EXPECT_EQ(Bytes([&](auto& o) { WriteTransactionRec(o, *back, 4); }), b);
}

TEST(TransactionRecTest, MapCountBeyondTheBytesLeftAllocatesNothing) {
  // A count of 2^40 cells with three bytes behind it.
  const io::Bytes b = Hex("08 0000 0100 0000 0000 000000");
  io::DataInputX in(b);
  // The map is created with the count as its capacity, so the count has to be held against the
  // remaining bytes first. A cell takes at least 7 bytes: four for the key and one for each of
  // three figures.
  EXPECT_THROW(ReadTimeMap(in), io::ReadError);
}

TEST(TransactionRecTest, MergeAddsFiguresAndCells) {
  TransactionRec a;
  a.Count = 1;
  a.TimeMax = 50;
  a.TimeMin = 4;
  a.TimeStd = 16;
  a.ApdexSatisfied = 1;
  TransactionRec b;
  b.Profiled = true;
  b.Count = 2;
  b.Error = 1;
  b.TimeSum = 300;
  b.TimeMax = 200;
  b.TimeMin = 1;
  b.TimeStd = 1;
  b.ApdexSatisfied = 5;
  b.CpuSum = 9;
  b.SqlMap = std::make_unique<TimeMap>();
  b.SqlMap->Put(9, std::make_shared<TimeCount>(TimeCount{2, 1, 30}));

  TransactionRec stat;
  // MergeForStat takes the figures but neither the Profiled flag nor the maps, which Merge below
  // does take.
  stat.MergeForStat(b);
  EXPECT_EQ(stat.Count, 2);
  EXPECT_EQ(stat.TimeMax, 200);
  EXPECT_FALSE(stat.Profiled);
  EXPECT_FALSE(stat.SqlMap);

  a.Merge(b);
  EXPECT_TRUE(a.Profiled);
  EXPECT_EQ(a.Count, 3);
  EXPECT_EQ(a.Error, 1);
  EXPECT_EQ(a.TimeSum, 300);
  EXPECT_EQ(a.TimeMax, 200);
  EXPECT_EQ(a.CpuSum, 9);
  // Merge leaves these three fields of the receiver alone: b's values of 1, 1 and 5 do not show
  // up.
  EXPECT_EQ(a.TimeMin, 4);
  EXPECT_EQ(a.TimeStd, 16);
  EXPECT_EQ(a.ApdexSatisfied, 1);
  ASSERT_TRUE(a.SqlMap);
  // A copy: the two records keep separate cells.
  const TimeCountPtr mine = *a.SqlMap->Get(9);
  EXPECT_NE(mine, *b.SqlMap->Get(9));
  // Changes a's cell to Count 3 and Time 40. If the cells were shared, b would show it on the next
  // line.
  mine->Add(10, true);
  EXPECT_EQ((*b.SqlMap->Get(9))->Count, 2);

  // A second merge adds into the existing cell and copies a new key.
  b.SqlMap->Put(10, std::make_shared<TimeCount>(TimeCount{1, 0, 5}));
  a.Merge(b);
  // Count is 2 + 1 + 2 and Time is 30 + 10 + 30. Seeing the sums through `mine` shows that Merge
  // updated the cell in place instead of replacing it.
  EXPECT_EQ(mine->Count, 5);
  EXPECT_EQ(mine->Time, 70);
  EXPECT_EQ((*a.SqlMap->Get(10))->Time, 5);
  EXPECT_FALSE(a.HttpcMap);
}

TEST(TimeCountTest, AddsWrapInsteadOfOverflowing) {
  TimeCount c{std::numeric_limits<int32_t>::max(), 0, std::numeric_limits<int64_t>::max()};
  // Both sums pass the maximum by one and must come out as the minimum. Plain signed addition
  // would be undefined behaviour here.
  c.Add(1, true);
  EXPECT_EQ(c.Count, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(c.Time, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(c.Error, 1);
  c.Merge(TimeCount{1, 2, 3});
  EXPECT_EQ(c.Error, 3);
}

TEST(ServiceRecTest, MergeAndForm) {
  ServiceRec a;
  a.TimeMin = 10;
  a.TimeMax = 10;
  a.Status500 = 1;
  ServiceRec b;
  b.TimeMin = 3;
  b.TimeMax = 40;
  b.TimeStd = 9;
  b.Status500 = 2;
  b.SqlInsert = 4;
  b.HttpcMap = std::make_unique<TimeMap>();
  b.HttpcMap->Put(1, std::make_shared<TimeCount>(TimeCount{1, 0, 7}));
  a.Merge(b);
  // Unlike the merge of TransactionRec, this one takes the smaller TimeMin and adds TimeStd.
  EXPECT_EQ(a.TimeMin, 3);
  EXPECT_EQ(a.TimeMax, 40);
  EXPECT_EQ(a.TimeStd, 9);
  EXPECT_EQ(a.Status500, 3);
  EXPECT_EQ(a.SqlInsert, 4);
  ASSERT_TRUE(a.HttpcMap);

  ServiceRec z;
  z.Hash = 1;
  z.Profiled = true;
  z.Status200 = 300;
  // Hash, the Profiled flag, 22 zero figures, Status200 as 300 (02012C), the three other status
  // counts and two absent maps.
  EXPECT_EQ(Bytes([&](auto& o) { WriteServiceRec(o, z); }),
            Hex("00000001 01" + std::string(22 * 2, '0') + "02012C 000000 00 00"));
}

TEST(SqlRecTest, FormKeyAndOlderRecords) {
  SqlRec r;
  r.SetDbcSql(1, 2);
  // An unset TimeMin is 2147483647, written as 047FFFFFFF, so the first real time merged in is the
  // smaller one and replaces it.
  EXPECT_EQ(Bytes([&](auto& o) { r.Write(o); }),
            Hex("00000001 00000002 00 00 00 01FF 00 00 047FFFFFFF 00 00 00 00 00"));

  r.SetDbcSql(1, -1);
  // The first number fills the upper 32 bits and the second the lower 32 without its sign: 2^32 +
  // (2^32 - 1). Extending the sign of -1 would overwrite the upper half.
  EXPECT_EQ(r.Key(), 8589934591LL);
  r.SetDbcSql(-1, 0);
  EXPECT_EQ(r.Key(), static_cast<int64_t>(0xFFFFFFFF00000000ULL));

  // An older record: marker 0 and no Service, then whatever follows stays unread.
  const io::Bytes old = Hex("00000001 00000002 00 0103 00 00 0164 00 0101 0105 00 00 00 2A");
  io::DataInputX in(old);
  SqlRec back;
  back.Service = 0;
  back.Read(in);
  EXPECT_EQ(back.CountTotal, 3);
  EXPECT_EQ(back.TimeSum, 100);
  EXPECT_EQ(back.TimeMin, 1);
  EXPECT_EQ(back.TimeMax, 5);
  EXPECT_EQ(back.Service, 0);
  // A reader that expected Service regardless of the marker would take this byte as a length and
  // lose its place in the records that follow.
  EXPECT_EQ(in.ReadByte(), 0x2A);

  SqlRec full;
  full.SetDbcSql(-7, 9);
  full.CountTotal = 2;
  // A negative Service and a count beyond 32 bits must both survive the trip.
  full.Service = -3;
  full.UpdateCount = 1LL << 40;
  const io::Bytes b = Bytes([&](auto& o) { full.Write(o); });
  io::DataInputX in2(b);
  SqlRec again;
  again.Read(in2);
  EXPECT_EQ(Bytes([&](auto& o) { again.Write(o); }), b);
  EXPECT_EQ(again.Service, -3);
}

TEST(StatRecordTest, Deviation) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int32_t n;
    int64_t sum, sqr;
    double want;
  };
  // In the first case m = 40 / 4 = 10 and v = (500 + 400 - 800) / 4 = 25, so the result is 5. With
  // n of 1 or -1 and the smallest sum, m has a magnitude of 2^63 and the product reaches 2^126,
  // which still fits in 128 bits; v is negative there and gives 0.
  const std::vector<Case> cases = {
      {4, 40, 500, 5.0},
      {0, 40, 500, 0.0},
      {4, 40, 100, 0.0},  // (100 + 400 - 800) / 4 is negative
      {1, 7, 49, 0.0},
      {3, 10, 38, 1.0},  // m = 3, v = 5 / 3 truncated
      // Two times of 2146435072 and 2145386496 ms: 2*m*sum is beyond 64 bits, the spread is 2^19.
      {2, 4291821568, 9209866735530803200, 524288.0},
      {2, 1LL << 40, 1LL << 62, 0.0},  // n*m*m alone is 2^79
      {1, kMin, 0, 0.0},
      {-1, kMin, 0, 0.0},
      {std::numeric_limits<int32_t>::max(), kMax, kMax, 0.0},
  };
  for (const auto& c : cases) {
    SqlRec s;
    s.CountTotal = c.n;
    s.TimeSum = c.sum;
    // TimeStd holds the sum of the squared times, not a deviation; GetDeviation derives that from
    // the three fields.
    s.TimeStd = c.sqr;
    HttpcRec h;
    h.CountTotal = c.n;
    h.TimeSum = c.sum;
    h.TimeStd = c.sqr;
    // Both record types must give the same answer for the same three inputs.
    EXPECT_DOUBLE_EQ(s.GetDeviation(), c.want) << c.n << " " << c.sum << " " << c.sqr;
    EXPECT_DOUBLE_EQ(h.GetDeviation(), c.want) << c.n << " " << c.sum << " " << c.sqr;
  }
}

TEST(StatRecordTest, MergesOfSqlHttpcAndErrorRecords) {
  HttpcRec a;
  a.TimeStd = 100;
  a.CountTotal = 1;
  HttpcRec b;
  b.TimeStd = 200;
  b.TimeMin = 15;
  b.TimeMax = 30;
  b.Service = 8;
  b.Url = 99;
  // TimeStd adds up because it is a sum of squares. TimeMin starts at 2147483647, so 15 replaces
  // it, and Service is still 0, so 8 is taken. Url identifies the record and is not merged.
  a.Merge(b);
  EXPECT_EQ(a.TimeStd, 300);
  EXPECT_EQ(a.TimeMin, 15);
  EXPECT_EQ(a.TimeMax, 30);
  EXPECT_EQ(a.Service, 8);
  EXPECT_EQ(a.Url, 0);
  b.Service = 9;
  a.Merge(b);
  EXPECT_EQ(a.Service, 8);  // taken only while 0

  SqlRec s;
  s.SetDbcSql(1, 2);
  SqlRec t;
  t.SetDbcSql(3, 4);
  t.SqlCrud = 2;
  t.CountTotal = 2;
  t.FetchCount = 5;
  t.UpdateCount = 6;
  t.TimeMin = 7;
  t.Service = 11;
  // The figures add up, while the key and SqlCrud stay those of the receiver.
  s.Merge(t);
  EXPECT_EQ(s.Key(), SqlRec().SetDbcSql(1, 2).Key());
  EXPECT_EQ(s.SqlCrud, 0);
  EXPECT_EQ(s.CountTotal, 2);
  EXPECT_EQ(s.FetchCount, 5);
  EXPECT_EQ(s.UpdateCount, 6);
  EXPECT_EQ(s.TimeMin, 7);
  EXPECT_EQ(s.Service, 11);

  ErrorRec e;
  e.SetClassAndTxUrl(-1, 2);
  e.Count = 1;
  e.Msg = 4;
  ErrorRec f;
  f.Count = 2;
  f.Msg = 5;
  f.SnapSeq = 9;
  // Only Count is merged. SnapSeq stays 0 although f has 9, so it is not filled in while 0 the way
  // Service is.
  e.Merge(f);
  EXPECT_EQ(e.Count, 3);
  EXPECT_EQ(e.Msg, 4);
  EXPECT_EQ(e.SnapSeq, 0);
  // The class goes into the upper half and the transaction URL into the lower half.
  EXPECT_EQ(e.GetKey(), static_cast<int64_t>(0xFFFFFFFF00000002ULL));
  EXPECT_EQ(Bytes([&](auto& o) { e.Write(o); }),
            Hex("FFFFFFFF 00000002 0000000000000000 0104 0103"));
}

TEST(StatRecordTest, HttpcKeysAndText) {
  HttpcRec h;
  h.SetUrlHostPort(1, 2, 80);
  const auto hp = h.KeyHostPort();
  EXPECT_EQ(hp->V1, 2);
  EXPECT_EQ(hp->V2, 80);
  const auto full = h.KeyFull();
  EXPECT_TRUE(full->Equals(*variable::NewI3(1, 2, 80)));
  // Keys must be compared with Equals, since two calls never return the same pointer.
  EXPECT_NE(h.KeyFull(), full);  // a new key each time
  // The text shows an unset TimeMin as its starting value, 2147483647.
  EXPECT_EQ(h.ToString(),
            "HttpRec  url= 1 ,host= 2 ,port= 80 ,count_total= 0 ,count_error= 0 ,time_sum= 0 "
            ",time_std= 0 ,time_min= 2147483647 ,time_max= 0\n");
}

TEST(StatPackTest, RecordsNeverSet) {
  StatTransactionPack1 tx;
  // The packs differ when no records were set: this one returns no value, the SQL and HTTP call
  // packs return an empty list, and the error pack throws.
  EXPECT_FALSE(tx.GetRecords().has_value());
  StatSqlPack sql;
  EXPECT_TRUE(sql.GetRecords().empty());
  StatHttpcPack httpc;
  EXPECT_TRUE(httpc.GetRecords().empty());
  StatErrorPack err;
  EXPECT_THROW(err.GetRecords(), io::ReadError);

  // A new pack's Records travel as the empty Blob; read back they are set but hold no count.
  tx.SetPCODE(1);
  const io::Bytes b = Bytes([&](auto& o) { tx.Write(o); });
  EXPECT_EQ(io::Bytes(b.end() - 4, b.end()), Hex("00 00 00 00"));
  StatTransactionPack1 back;
  io::DataInputX in(b);
  back.Read(in);
  // The same pack gave no value before it was written and throws after it was read, so a caller
  // has to handle both.
  EXPECT_THROW(back.GetRecords(), io::ReadError);
}

TEST(StatPackTest, RecordsOfEachKind) {
  StatTransactionPack1 tx;
  std::vector<TransactionRecPtr> none;
  tx.SetRecords(0, VecEnum<TransactionRecPtr>{none});
  // Zero records still carry their two-byte count, which is what makes them readable, unlike the
  // empty Blob in RecordsNeverSet.
  EXPECT_EQ(*tx.Records, Hex("0000"));
  ASSERT_TRUE(tx.GetRecords().has_value());
  EXPECT_TRUE(tx.GetRecords()->empty());

  std::vector<TransactionRecPtr> recs;
  for (int32_t h : {7, -7}) {
    auto r = std::make_shared<TransactionRec>();
    r->Hash = h;
    r->Count = 1;
    recs.push_back(r);
  }
  tx.SetRecords(2, VecEnum<TransactionRecPtr>{recs});
  EXPECT_EQ(tx.RecordCount, 2);
  const auto got = tx.GetRecords();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1]->Hash, -7);
  // The enumeration yields fewer than announced: no record is made up.
  EXPECT_THROW(tx.SetRecords(3, VecEnum<TransactionRecPtr>{recs}), io::WriteError);

  list::LinkedList<TransactionRecPtr> list;
  for (const auto& r : recs) list.AddLast(r);
  StatTransactionPack1 from_list;
  from_list.SetRecordsList(list);
  // This also shows that the failed call above left tx.Records as the two-record call had set it.
  EXPECT_EQ(from_list.Records, tx.Records);
  EXPECT_EQ(from_list.RecordCount, 2);

  std::vector<SqlRec> sqls(2);
  sqls[0].SetDbcSql(1, 2);
  sqls[1].SetDbcSql(3, 4);
  StatSqlPack sql;
  sql.SetRecordsList(sqls);
  EXPECT_EQ(sql.RecordCount, 2);
  ASSERT_EQ(sql.GetRecords().size(), 2u);
  EXPECT_EQ(sql.GetRecords()[1].Key(), sqls[1].Key());

  hmap::IntKeyLinkedMap<std::shared_ptr<HttpcRec>> table;
  for (int32_t url : {5, 6, 7}) {
    auto r = std::make_shared<HttpcRec>();
    r->SetUrlHostPort(url, 1, 80);
    table.Put(url, r);
  }
  StatHttpcPack httpc;
  // The count and the enumeration are passed separately, so they must come from the same unchanged
  // table. The values arrive in insertion order, which puts url 7 last.
  httpc.SetRecords(table.Size(), table.Values());
  const auto hs = httpc.GetRecords();
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[2].Url, 7);

  std::vector<ErrorRec> errs(2);
  errs[0].SetClassAndTxUrl(1, 2);
  errs[1].Count = 3;
  StatErrorPack err;
  err.SetRecordsArray(errs);
  EXPECT_EQ(err.RecordCount, 2);
  // Builds the expected Blob by hand: a two-byte count, then the records back to back with nothing
  // between them.
  io::Bytes want = Hex("0002");
  for (const auto& e : errs) {
    const io::Bytes one = Bytes([&](auto& o) { e.Write(o); });
    want.insert(want.end(), one.begin(), one.end());
  }
  EXPECT_EQ(*err.Records, want);
  EXPECT_EQ(err.GetRecords()[1].Count, 3);

  ServiceRec svc;
  svc.Hash = 4;
  // The enumeration may also hand out plain pointers; the record stays with the caller.
  std::vector<const ServiceRec*> svcs = {&svc};
  StatServicePack sp;
  sp.SetRecords(1, VecEnum<const ServiceRec*>{svcs});
  EXPECT_EQ(sp.RecordCount, 1);
  // Two bytes of count, then 4 for Hash, 1 for Profiled, 26 zero figures and 2 absent maps.
  EXPECT_EQ(sp.Records->size(), 2u + 4 + 1 + 26 + 2);
}

TEST(StatPackTest, RecordCountsBeyondTheirPrefix) {
  std::vector<SqlRec> many(65536);
  StatSqlPack sql;
  // In 16 bits 65536 would wrap to 0 and the records would seem to be gone, so it has to be
  // refused; 65535 is the largest count that fits.
  EXPECT_THROW(sql.SetRecordsList(many), io::WriteError);
  many.resize(65535);
  sql.SetRecordsList(many);
  EXPECT_EQ(sql.GetRecords().size(), 65535u);

  // The error pack has a signed 16-bit count, so its limit is 32767, half that of the other packs
  // tested here.
  std::vector<ErrorRec> errs(32768);
  StatErrorPack err;
  EXPECT_THROW(err.SetRecordsArray(errs), io::WriteError);
  // A count that reads as negative.
  err.Records = Hex("8000");
  // As a signed number 8000 is -32768. It has to raise an error rather than pass for an empty
  // list.
  EXPECT_THROW(err.GetRecords(), io::ReadError);
}

TEST(StatPackTest, CountTables) {
  StatRemoteIpPack ip;
  ip.SetPCODE(5);
  ip.SetOID(7);
  ip.SetTime(1000);
  ip.IpTable->Put(10, 3);
  ip.IpTable->Put(20, 1);
  // PCODE 5 as a decimal, OID in four bytes and the time 1000 (03E8) in eight, then two entries
  // with key and count in four bytes each.
  EXPECT_EQ(Bytes([&](auto& o) { ip.Write(o); }),
            Hex("0105 00000007 00000000000003E8 0102 0000000A 00000003 00000014 00000001"));
  EXPECT_EQ(ip.IpTable->GetMax(), STAT_REMOTEIP_TABLE_MAX_SIZE);
  EXPECT_EQ(StatUserAgentPack().UserAgents->GetMax(), STAT_USERAGENT_TABLE_MAX_SIZE);

  // Reading puts into the pack's own bounded table: past its maximum the oldest entries go.
  StatUserAgentPack big;
  // With a maximum of 500, the keys 0 to 99 are pushed out and 100 to 599 remain.
  for (int32_t k = 0; k < 600; ++k) big.UserAgents->Put(k, k);
  EXPECT_EQ(big.UserAgents->Size(), 500);
  // A maximum of 0 lifts the limit, so 0 to 99 are added behind the others and the table holds 600
  // entries, more than a reader accepts.
  big.UserAgents->SetMax(0);
  for (int32_t k = 0; k < 100; ++k) big.UserAgents->Put(k, k);
  ASSERT_EQ(big.UserAgents->Size(), 600);
  const io::Bytes b = Bytes([&](auto& o) { big.Write(o); });
  StatUserAgentPack back;
  io::DataInputX in(b);
  back.Read(in);
  // The reader puts the entries in order into a table limited to 500, so the first hundred, 100 to
  // 199, are dropped while the late keys up to 99 stay.
  EXPECT_EQ(back.UserAgents->Size(), 500);
  EXPECT_FALSE(back.UserAgents->ContainsKey(100));
  EXPECT_TRUE(back.UserAgents->ContainsKey(99));
  EXPECT_EQ(back.UserAgents->GetLastKey(), 99);
}

TEST(StatPackTest, Texts) {
  StatTransactionPack1 tx;
  tx.header = AbstractPack{5, 7, 0, 0, 1000};
  tx.Spec = 3;
  // The text prints the 7 before the 5, the reverse of their order in AbstractPack.
  EXPECT_EQ(tx.ToString(), "StatService1  7 , 5 , 1000 ,records= 0 ,spec= 3 ,bytes= 0\n");
  StatSqlPack sql;
  EXPECT_EQ(sql.ToString(), "StatSql " + sql.header.ToString() + ",records= 0\n,bytes= 0\n");
  TransactionRec r;
  r.Hash = 1;
  // Only the start of the text is compared, so fields after the first time can change without
  // touching this test.
  EXPECT_EQ(r.ToString().substr(0, 52), "TransactionRec [hash= 1 , count= 0 , error= 0 , time");
}

}  // namespace
}  // namespace tessel::pack
