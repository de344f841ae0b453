/*
 * Checks the chunk's bytes, its reading and its text. The first test writes a filled pack, then
 * reads the same bytes with another version byte; the second shows that a new pack can be written
 * with its type but not read back through ToPack.
 */
#include "tessel/lang/pack/profile_step_split_pack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/testutil/hex.h"

namespace tessel::pack {
namespace {

using testutil::Concat;
using testutil::Hex;

const io::Bytes kHeader = Hex("01 05 00 00 00 07 00 00 00 00 00 00 03 E8");

TEST(ProfileStepSplitPackTest, BodyBytesAndReadBack) {
  std::vector<std::unique_ptr<step::Step>> steps;
  auto dbc = std::make_unique<step::DBCStep>();
  dbc->SetParent(-1);
  dbc->SetIndex(10);
  dbc->Elapsed = 5;
  steps.push_back(std::move(dbc));

  ProfileStepSplitPack p;
  p.header = AbstractPack{5, 7, 0, 0, 1000};
  p.Txid = -2;
  EXPECT_EQ(&p.SetProfile(steps), &p);
  p.Inx = 3;
  io::DataOutputX out;
  p.Write(out);
  // After the header come version 00, Txid -2 in eight bytes, Inx 3 as 01 03, and 0A, the length
  // of the ten step bytes.
  const io::Bytes want = Concat({kHeader, Hex("00 FF FF FF FF FF FF FF FE 01 03 0A 08 01 "
                                              "FF 01 0A 00 00 01 05 00")});
  EXPECT_EQ(out.ToByteArray(), want);

  // The version byte is not looked at.
  io::Bytes other = want;
  // The version byte directly follows the header, so the header's size is its index.
  other[kHeader.size()] = 7;
  ProfileStepSplitPack r;
  io::DataInputX in(other);
  r.Read(in);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(r.Txid, -2);
  EXPECT_EQ(r.Inx, 3);
  EXPECT_EQ(r.Steps, p.Steps);
}

TEST(ProfileStepSplitPackTest, NewPackHasEmptyStepsAndFactoryDoesNotBuildIt) {
  ProfileStepSplitPack p;
  io::DataOutputX out;
  WritePack(out, p);
  // The 22 zeros are header, version and Txid; the last two bytes are Inx 0 and the empty Blob.
  EXPECT_EQ(out.ToByteArray(), Concat({Hex("03 02"), io::Bytes(13 + 1 + 8, 0), Hex("00 00")}));
  EXPECT_EQ(CreatePack(PACK_PROFILE_STEP_SPLIT), nullptr);
  EXPECT_THROW(ToPack(out.View()), io::ReadError);
}

// 4102444800000 is the first millisecond of 2100 in UTC, the edge where the text turns into a
// number.
TEST(ProfileStepSplitPackTest, Text) {
  // A received time the calendar cannot place (from 2100 on) is shown as its number.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {946684800005, "20000101 00:00:00.05"},
      {4102444800000, "4102444800000"},
      {INT64_MAX, "9223372036854775807"},
  };
  for (const auto& [time, text] : cases) {
    ProfileStepSplitPack p;
    p.header = AbstractPack{5, 7, 0, 0, time};
    p.Inx = 4;
    p.Steps = io::Bytes(10, 1);
    EXPECT_EQ(p.ToString(),
              "Step " + p.header.ToString() + " time=" + text + " inx=4 step_bytes=10");
  }
}

}  // namespace
}  // namespace tessel::pack
