/*
 * Checks that ProfilePack lays out header, record and steps byte for byte, and that a failure on
 * either side leaves things as they were. Expected bytes are joined from kHeader, a record and
 * kDbcStep, the last being the byte form of what DbcSteps builds. The failure tests compare the
 * writer's earlier content, or the pack's old record and steps.
 */
#include "tessel/lang/pack/profile_pack.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/lang/value/map_value.h"
#include "tessel/testutil/hex.h"

namespace tessel::pack {
namespace {

using testutil::Concat;
using testutil::Hex;

// Pcode 5 as a two-byte Decimal, Oid 7 in four bytes and Time 1000 (03 E8) in eight: 14 bytes.
const io::Bytes kHeader = Hex("01 05 00 00 00 07 00 00 00 00 00 00 03 E8");
// 01 FF is the parent -1, 01 0A the index 10 and 01 05 the elapsed 5. These values must match
// DbcSteps.
const io::Bytes kDbcStep = Hex("08 01 FF 01 0A 00 00 01 05 00");

std::vector<std::unique_ptr<step::Step>> DbcSteps() {
  std::vector<std::unique_ptr<step::Step>> steps;
  auto dbc = step::NewDBCStep();
  dbc->SetParent(-1);
  dbc->SetIndex(10);
  dbc->Elapsed = 5;
  steps.push_back(std::move(dbc));
  return steps;
}

TEST(ProfilePackTest, BytesWithRecordAndSteps) {
  struct Case {
    const char* name;
    std::function<void(service::TxRecord&)> fill;
    io::Bytes record;
  };
  // The byte after 0A is the body length: 35 is 53. Elapsed 300 takes three bytes (02 01 2C) where
  // zero takes one, so the second body has 55 bytes, hex 37.
  const std::vector<Case> cases = {
      {"new record", [](service::TxRecord&) {}, Concat({Hex("0A 35"), io::Bytes(53, 0)})},
      // Txid is a Long at the head of the body; Elapsed the third Decimal after it.
      {"txid and elapsed",
       [](service::TxRecord& r) {
         r.Txid = 0x0102;
         r.Elapsed = 300;
       },
       Concat({Hex("0A 37 00 00 00 00 00 00 01 02 00 00 02 01 2C"), io::Bytes(42, 0)})},
  };
  for (const auto& c : cases) {
    ProfilePack p;
    p.header = AbstractPack{5, 7, 0, 0, 1000};
    p.Transaction = std::make_shared<service::TxRecord>();
    c.fill(*p.Transaction);
    p.SetProfile(DbcSteps());
    const io::Bytes b = ToBytesPack(p);
    EXPECT_EQ(b, Concat({Hex("03 00"), kHeader, c.record, Hex("0A"), kDbcStep})) << c.name;

    PackPtr r = ToPack(b);
    auto* q = dynamic_cast<ProfilePack*>(r.get());
    ASSERT_NE(q, nullptr);
    ASSERT_NE(q->Transaction, nullptr);
    EXPECT_EQ(q->Transaction->Txid, p.Transaction->Txid);
    EXPECT_EQ(q->Transaction->Elapsed, p.Transaction->Elapsed);
    EXPECT_EQ(q->Steps, kDbcStep);
    EXPECT_EQ(q->header.Time, 1000);
  }
}

TEST(ProfilePackTest, AbsentRecordIsAWriteError) {
  PackPtr p = CreatePack(PACK_PROFILE);
  ASSERT_NE(p, nullptr);
  io::DataOutputX out;
  EXPECT_THROW(p->Write(out), io::WriteError);
  EXPECT_EQ(out.Size(), 0);
}

TEST(ProfilePackTest, RecordThatCannotBeWrittenAppendsNothing) {
  ProfilePack p;
  p.Transaction = std::make_shared<service::TxRecord>();
  p.Transaction->Fields = value::NewMapValue();
  for (int i = 0; i < 256; ++i) p.Transaction->Fields->PutLong("f" + std::to_string(i), i);
  io::DataOutputX out;
  // This byte stands for what a batch already holds; the failed write must neither remove it nor
  // add to it.
  out.WriteByte(0x77);
  EXPECT_THROW(p.Write(out), io::WriteError);
  EXPECT_EQ(out.ToByteArray(), io::Bytes{0x77});
  // The same pack writes once the record fits.
  p.Transaction->Fields->Clear();
  p.Write(out);
  // The earlier byte, a 13-byte default header, a 55-byte record, to which the emptied map adds
  // nothing, and one byte for the empty Steps.
  EXPECT_EQ(out.Size(), 1 + 13 + 55 + 1);
}

TEST(ProfilePackTest, FailedReadKeepsTheOldRecordAndSteps) {
  struct Case {
    const char* name;
    io::Bytes body;
  };
  // In the last two cases the record itself reads well, so they show that it is not stored before
  // the steps are in. The second claims 65536 step bytes and brings one.
  const std::vector<Case> cases = {
      {"record version 9", Concat({kHeader, Hex("09 35"), io::Bytes(53, 0), {0}})},
      {"steps longer than the input",
       Concat({kHeader, Hex("0A 35"), io::Bytes(53, 0), Hex("FE 00 01 00 00 08")})},
      {"nothing after the record", Concat({kHeader, Hex("0A 35"), io::Bytes(53, 0)})},
  };
  for (const auto& c : cases) {
    ProfilePack r;
    auto old = std::make_shared<service::TxRecord>();
    r.Transaction = old;
    r.Steps = kDbcStep;
    io::DataInputX in(c.body);
    EXPECT_THROW(r.Read(in), io::ReadError) << c.name;
    EXPECT_EQ(r.Transaction, old) << c.name;
    EXPECT_EQ(r.Steps, kDbcStep) << c.name;
  }
}

}  // namespace
}  // namespace tessel::pack
