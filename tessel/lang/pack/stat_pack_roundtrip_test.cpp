// Every statistics and counter pack through the factory: written, read and written again gives
// the same bytes; truncated or corrupted input fails with io::ReadError and nothing else.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/keys.h"
#include "tessel/lang/pack/counter_pack.h"
#include "tessel/lang/pack/stat_error_pack.h"
#include "tessel/lang/pack/stat_httpc_pack.h"
#include "tessel/lang/pack/stat_remote_ip_pack.h"
#include "tessel/lang/pack/stat_service_pack.h"
#include "tessel/lang/pack/stat_sql_pack.h"
#include "tessel/lang/pack/stat_transaction_pack.h"
#include "tessel/lang/pack/stat_user_agent_pack.h"

namespace tessel::pack {
namespace {

// Hands out copies of the items in order. It holds a reference and checks no bound, so the vector
// must outlive it and the count given to SetRecords must not exceed its size.
template <class T>
struct VecEnum {
  const std::vector<T>& items;
  size_t pos = 0;
  T NextElement() { return items[pos++]; }
};

// PCODE needs more than 32 bits and OID is negative, so the header has to carry wide and signed
// values.
void Stamp(Pack& p) {
  p.SetPCODE(1LL << 35);
  p.SetOID(-77);
  p.SetOKIND(2);
  p.SetTime(1700000000000);
}

PackPtr FilledCounter() {
  auto p = NewCounterPack1();
  Stamp(*p);
  p->Starttime = 1699999990000;
  p->ServiceCount = 12;
  p->Cpu = 12.5f;
  p->ActSvcSlice = {1, 2, 3};
  p->DbNumActive = std::make_unique<hmap::IntIntMap>();
  p->DbNumIdle = std::make_unique<hmap::IntIntMap>();
  p->DbNumActive->Put(3, 4);
  p->DbNumIdle->Put(3, 1);
  p->Netstat = NETSTAT{1, 2, 3, 4};
  p->Websocket = WEBSOCKET{1, 2, 3};
  p->Extra = value::NewIntMapValue();
  p->Extra->PutString(5, "five");
  p->HostIp = -1062731775;
  p->TxcallerOidMeter = std::make_unique<TxMeterIdMap>();
  p->TxcallerOidMeter->Put(9, TxMeter{90, 9, 1, 1, {}});
  p->SqlMeter = std::make_unique<SqlMeterMap>();
  // Keys 0, 1000003 up to 4000012 lie far apart. The tests compare bytes, so the map read back
  // must also write its entries in the same order.
  for (int32_t k = 0; k < 5; ++k) {
    pack::SqlMeter m;
    m.Count = k;
    m.FetchTime = k * 10;
    p->SqlMeter->Put(k * 1000003, m);
  }
  p->HttpcMeter = std::make_unique<HttpcMeterMap>();
  p->HttpcMeter->Put(-4, pack::HttpcMeter{});
  p->TxcallerGroupMeter = std::make_unique<TxMeterKeyMap>();
  p->TxcallerGroupMeter->Put(lang::NewPKIND(3, 4), TxMeter{1, 1, 0, 0, {}});
  p->TxcallerUnknown = TxMeter{2, 2, 2, 2, {}};
  p->TxcallerPOidMeter = std::make_unique<TxMeterKeyMap>();
  p->TxcallerPOidMeter->Put(lang::NewPOID(3, -4), TxMeter{5, 5, 0, 3, {}});
  p->Version = 2;
  p->TimeSqrSum = 123456789;
  return p;
}

PackPtr FilledService() {
  auto p = std::make_unique<StatServicePack>();
  Stamp(*p);
  std::vector<std::shared_ptr<ServiceRec>> recs;
  for (int32_t h : {1, 2}) {
    auto r = std::make_shared<ServiceRec>();
    r->Hash = h;
    r->Count = 10 * h;
    r->SqlMap = std::make_unique<TimeMap>();
    r->SqlMap->Put(h, std::make_shared<TimeCount>(TimeCount{1, 0, 5}));
    recs.push_back(r);
  }
  // The records are serialized into the pack here, so recs may go out of scope on return.
  p->SetRecords(2, VecEnum<std::shared_ptr<ServiceRec>>{recs});
  return p;
}

PackPtr FilledSql() {
  auto p = std::make_unique<StatSqlPack>();
  Stamp(*p);
  std::vector<SqlRec> recs(3);
  for (int32_t i = 0; i < 3; ++i) {
    recs[i].SetDbcSql(i, -i);
    recs[i].CountTotal = i + 1;
    recs[i].TimeSum = 1000 * i;
    recs[i].Service = 7;
  }
  p->SetRecordsList(recs);
  return p;
}

PackPtr FilledHttpc() {
  auto p = std::make_unique<StatHttpcPack>();
  Stamp(*p);
  std::vector<HttpcRec> recs(2);
  recs[0].SetUrlHostPort(1, 2, 443);
  recs[1].SetUrlHostPort(3, 4, 80);
  recs[1].CountError = 2;
  p->SetRecordsList(recs);
  return p;
}

PackPtr FilledError() {
  auto p = std::make_unique<StatErrorPack>();
  Stamp(*p);
  std::vector<ErrorRec> recs(2);
  recs[0].SetClassAndTxUrl(11, 12);
  // Needs more than 32 bits, so a shortened field would lose it.
  recs[0].SnapSeq = 1LL << 40;
  recs[1].Count = 5;
  p->SetRecordsArray(recs);
  return p;
}

PackPtr FilledRemoteIp() {
  auto p = std::make_unique<StatRemoteIpPack>();
  Stamp(*p);
  // The second key has its top bit set and is therefore negative as int32_t.
  for (int32_t ip : {0x0A000001, -1062731775, 0x7F000001}) p->IpTable->Add(ip, 2);
  return p;
}

PackPtr FilledUserAgent() {
  auto p = std::make_unique<StatUserAgentPack>();
  Stamp(*p);
  // The mask keeps the low byte, so the counts are 251, 5 and 55: the negative key still gets a
  // positive count.
  for (int32_t ua : {-5, 5, 55}) p->UserAgents->Add(ua, ua & 0xFF);
  return p;
}

// The name must equal what GetPackTypeString gives for the pack's type, because the round trip
// compares the two. Each call of make builds a fresh pack.
struct Fixture {
  const char* name;
  std::function<PackPtr()> make;
};

const std::vector<Fixture>& Fixtures() {
  static const std::vector<Fixture> f = {
      {"CounterPack1", FilledCounter},
      {"StatServicePack", FilledService},
      {"StatSqlPack", FilledSql},
      {"StatHttpcPack", FilledHttpc},
      {"StatErrorPack", FilledError},
      {"StatRemoteIpPack", FilledRemoteIp},
      {"StatUserAgentPack", FilledUserAgent},
  };
  return f;
}

// Reads a pack and uses what it read the way a receiver would; only io::ReadError may escape.
void ReadAndUse(std::span<const uint8_t> bytes) {
  PackPtr p = ToPack(bytes);
  // Reading a pack keeps Records as raw bytes, so damage inside them shows only when GetRecords
  // decodes them.
  if (auto* s = dynamic_cast<StatSqlPack*>(p.get())) s->GetRecords();
  if (auto* s = dynamic_cast<StatHttpcPack*>(p.get())) s->GetRecords();
  if (auto* s = dynamic_cast<StatErrorPack*>(p.get())) s->GetRecords();
  // Whatever values the damage left behind must still be writable.
  ToBytesPack(*p);
}

// Equal bytes stand in for equal fields, so the packs need no comparison operator. A field that
// both Write and Read left out would go unnoticed here.
TEST(StatPackRoundTripTest, EveryPackThroughTheFactory) {
  for (const auto& f : Fixtures()) {
    PackPtr p = f.make();
    const io::Bytes first = ToBytesPack(*p);
    PackPtr back = ToPack(first);
    ASSERT_NE(back, nullptr) << f.name;
    EXPECT_EQ(back->GetPackType(), p->GetPackType()) << f.name;
    EXPECT_EQ(GetPackTypeString(p->GetPackType()), f.name);
    EXPECT_EQ(ToBytesPack(*back), first) << f.name;
  }
}

// CreatePack returns null for PACK_STAT_SERVICE_1, so this pack is written and read through its
// own methods, with no type in front of the bytes.
TEST(StatPackRoundTripTest, TransactionPackOutsideTheFactory) {
  StatTransactionPack1 p;
  Stamp(p);
  p.Spec = -12345;
  std::vector<TransactionRecPtr> recs;
  for (int32_t h : {4, 5}) {
    auto r = std::make_shared<TransactionRec>();
    r->Hash = h;
    r->TimeMin = h;
    r->HttpcMap = std::make_unique<TimeMap>(2, 1.0f);
    r->HttpcMap->Put(h, std::make_shared<TimeCount>(TimeCount{h, 1, 100}));
    recs.push_back(r);
  }
  p.SetRecords(2, VecEnum<TransactionRecPtr>{recs});
  io::DataOutputX out;
  p.Write(out);
  const io::Bytes first = out.ToByteArray();
  StatTransactionPack1 back;
  io::DataInputX in(first);
  back.Read(in);
  io::DataOutputX again;
  back.Write(again);
  EXPECT_EQ(again.ToByteArray(), first);
  EXPECT_EQ(back.Spec, -12345);
  const auto got = back.GetRecords();
  ASSERT_TRUE(got && got->size() == 2);
  EXPECT_EQ((*got)[1]->TimeMin, 5);
  EXPECT_EQ(CreatePack(PACK_STAT_SERVICE_1), nullptr);

  // Damaged records fail with io::ReadError only.
  std::mt19937 rng(7);
  const io::Bytes records = *p.Records;
  // Each round starts from the intact records. Every third one first cuts them to a random shorter
  // length, possibly 0, and the check for empty keeps the modulo from dividing by zero.
  for (int round = 0; round < 3000; ++round) {
    io::Bytes bad = records;
    if (round % 3 == 0) bad.resize(rng() % bad.size());
    for (int i = 0; i < 2 && !bad.empty(); ++i)
      bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    StatTransactionPack1 q;
    // Setting Records directly bypasses the header, so all the damage lands in the record decoder.
    q.Records = bad;
    // Damage may still decode, so success is accepted too. An exception of another type is not
    // caught and fails the test.
    try {
      q.GetRecords();
    } catch (const io::ReadError&) {
    }
  }
}

TEST(StatPackRoundTripTest, DamagedInputFailsWithReadErrorOnly) {
  // The seed is fixed and the raw generator output is used, which the standard defines exactly, so
  // a failing round can be repeated.
  std::mt19937 rng(20240229);
  for (const auto& f : Fixtures()) {
    PackPtr p = f.make();
    const io::Bytes good = ToBytesPack(*p);
    // Tries every proper prefix, from no bytes to all but the last one.
    for (size_t len = 0; len < good.size(); ++len) {
      const io::Bytes cut(good.begin(), good.begin() + static_cast<long>(len));
      try {
        ReadAndUse(cut);
      } catch (const io::ReadError&) {
      }
    }
    for (int round = 0; round < 3000; ++round) {
      io::Bytes bad = good;
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < flips; ++i) {
        // Keep the type: damage the body, where each pack's own reader runs.
        const size_t at = 2 + rng() % (bad.size() - 2);
        // In a pack of 50 bytes the position runs from 2 to 49. The new value may equal the old
        // one, so a round can leave the pack intact.
        bad[at] = static_cast<uint8_t>(rng());
      }
      try {
        ReadAndUse(bad);
      } catch (const io::ReadError&) {
      }
    }
  }
}

}  // namespace
}  // namespace tessel::pack
