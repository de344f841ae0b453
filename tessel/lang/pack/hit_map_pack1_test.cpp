/*
 * Pins down the slot table, the counting and the byte layout of the response-time histogram. The
 * mapping is checked at the edges of each width and then by a round trip over every slot. The
 * layout tests write counts that do not fit 16 bits and read them back, and the last tests feed
 * foreign versions and cut-off input to show when the old counts must survive.
 */
#include "tessel/lang/pack/hit_map_pack1.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"

namespace tessel::pack {
namespace {

using testutil::Concat;
using testutil::Hex;

// Header Pcode 5, Oid 7, Time 1000 (short form).
const io::Bytes kHeader = Hex("01 05 00 00 00 07 00 00 00 00 00 00 03 E8");

// Sets the values that kHeader spells out in bytes.
void Stamp(Pack& p) {
  p.SetPCODE(5);
  p.SetOID(7);
  p.SetTime(1000);
}

TEST(HitMapPack1Test, IndexOfResponseTimes) {
  struct Case {
    int32_t time, slot;
  };
  // The pairs sit on both sides of each change of width. For example 77999 gives 37999 / 2000 +
  // 100 = 118, and one millisecond more gives 119.
  const std::vector<Case> cases = {
      {0, 0},
      {124, 0},
      {125, 1},
      {4999, 39},
      {5000, 40},
      {9999, 59},
      {10000, 60},
      {19999, 79},
      {20000, 80},
      {39999, 99},
      {40000, 100},
      {77999, 118},
      {78000, 119},
      {79999, 119},
      {80000, 119},
      {10000000, 119},
      {INT32_MAX, 119},
      {-50, 0},
      {-124, 0},
      {-20000, 119},
      {INT32_MIN, 119},
      // The negative slot that no table holds; Add clamps it.
      {-125, -1},
      {-9999, -79},
  };
  for (const auto& c : cases) EXPECT_EQ(HitMapPack1::HitMapIndex(c.time), c.slot) << c.time;
}

TEST(HitMapPack1Test, LowerBoundOfSlots) {
  struct Case {
    int32_t slot, time;
  };
  const std::vector<Case> cases = {{0, 0},       {1, 125},     {39, 4875},   {40, 5000},
                                   {59, 9750},   {60, 10000},  {80, 20000},  {100, 40000},
                                   {119, 78000}, {120, 80000}, {500, 80000}, {INT32_MAX, 80000}};
  for (const auto& c : cases) EXPECT_EQ(HitMapPack1::HitMapTime(c.slot), c.time) << c.slot;
  // Every slot's lower bound maps back to the slot.
  for (int32_t i = 0; i < HITMAP_LENGTH; ++i) {
    // This ties the two functions together: slot 39 starts at 4875, and 4875 / 125 is 39 again.
    // Changing one table without the other fails here.
    EXPECT_EQ(HitMapPack1::HitMapIndex(HitMapPack1::HitMapTime(i)), i) << i;
  }
}

TEST(HitMapPack1Test, AddCountsHitsAndErrorsInTheSlot) {
  HitMapPack1 p;
  p.Add(130, false);
  p.Add(130, true);
  // (50000 - 10000 * 4) / 2000 + 100 is slot 105.
  p.Add(50000, true);
  EXPECT_EQ(p.Hit[1], 2);
  EXPECT_EQ(p.Error[1], 1);
  EXPECT_EQ(p.Hit[105], 1);
  EXPECT_EQ(p.Error[105], 1);
  EXPECT_EQ(std::accumulate(p.Hit.begin(), p.Hit.end(), 0), 3);
  EXPECT_EQ(std::accumulate(p.Error.begin(), p.Error.end(), 0), 2);
}

TEST(HitMapPack1Test, AddClampsSlotsOutsideTheTable) {
  HitMapPack1 p;
  for (int32_t t : {-125, -500, -9999}) p.Add(t, true);
  // INT32_MIN lands in slot 119 and not in 0: only -9999 to -125 give a negative index to clamp.
  for (int32_t t : {INT32_MIN, INT32_MAX}) p.Add(t, false);
  EXPECT_EQ(p.Hit[0], 3);
  EXPECT_EQ(p.Error[0], 3);
  EXPECT_EQ(p.Hit[119], 2);
  // Nothing else was touched, the header included.
  EXPECT_EQ(std::accumulate(p.Hit.begin(), p.Hit.end(), 0), 5);
  EXPECT_EQ(std::accumulate(p.Error.begin(), p.Error.end(), 0), 3);
  EXPECT_EQ(p.header.Pcode, 0);
  EXPECT_EQ(p.header.Time, 0);
}

TEST(HitMapPack1Test, CountsWrapInsteadOfOverflowing) {
  HitMapPack1 p;
  // One below the wrap, so a single Add must carry both counts to INT32_MIN.
  p.Hit[0] = INT32_MAX;
  p.Error[0] = INT32_MAX;
  p.Add(0, true);
  EXPECT_EQ(p.Hit[0], INT32_MIN);
  EXPECT_EQ(p.Error[0], INT32_MIN);
}

TEST(HitMapPack1Test, SlotsInterleavedAsLow16Bits) {
  HitMapPack1 p;
  Stamp(p);
  p.Hit[0] = 1;
  p.Error[0] = 2;
  // 70000 is hex 11170, of which only 11 70 is written.
  p.Hit[1] = 70000;
  p.Error[1] = 65535;
  p.Hit[119] = -1;
  io::DataOutputX out;
  p.Write(out);
  const io::Bytes b = out.ToByteArray();
  ASSERT_EQ(b.size(), kHeader.size() + 1 + 120 * 4);
  // 23 bytes are the header (14), the version (1) and the first two slots at four bytes each, hit
  // before error.
  EXPECT_EQ(io::Bytes(b.begin(), b.begin() + 23),
            Concat({kHeader, Hex("01 00 01 00 02 11 70 FF FF")}));
  EXPECT_EQ(io::Bytes(b.end() - 4, b.end()), Hex("FF FF 00 00"));

  HitMapPack1 r;
  io::DataInputX in(b);
  r.Read(in);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(r.Hit[0], 1);
  EXPECT_EQ(r.Error[0], 2);
  EXPECT_EQ(r.Hit[1], 4464);     // 70000 - 65536
  EXPECT_EQ(r.Error[1], 65535);  // unsigned on read
  // The -1 went out as FF FF and comes back unsigned, so the sign is lost.
  EXPECT_EQ(r.Hit[119], 65535);
}

TEST(HitMapPack1Test, OtherVersionsLeaveTheSlotsAsTheyWere) {
  for (uint8_t version : {0, 2, 255}) {
    HitMapPack1 r;
    r.Hit[3] = 9;
    r.Error[4] = 8;
    // The 480 bytes would fill all 120 slots if they were read. The offset below shows that
    // reading stops right after the version byte.
    const io::Bytes b = Concat({kHeader, {version}, io::Bytes(480, 0x11)});
    io::DataInputX in(b);
    r.Read(in);
    EXPECT_EQ(in.Offset(), static_cast<int64_t>(kHeader.size() + 1)) << int{version};
    EXPECT_EQ(r.header.Time, 1000);
    EXPECT_EQ(r.Hit[3], 9);
    EXPECT_EQ(r.Error[4], 8);
    EXPECT_EQ(std::accumulate(r.Hit.begin(), r.Hit.end(), 0), 9);
  }
}

TEST(HitMapPack1Test, FactoryBuildsZeroSlotsAndVersionTwoBodyKeepsThem) {
  PackPtr p = CreatePack(PACK_HITMAP_1);
  ASSERT_NE(p, nullptr);
  io::DataOutputX out;
  // The input ends at version 2 with no slots behind it, so ToPack succeeds only if Read asks for
  // nothing more.
  out.WriteShort(PACK_HITMAP_1).WriteBytes(kHeader).WriteByte(2);
  PackPtr r = ToPack(out.View());
  auto* h = dynamic_cast<HitMapPack1*>(r.get());
  ASSERT_NE(h, nullptr);
  for (int32_t i = 0; i < HITMAP_LENGTH; ++i) {
    EXPECT_EQ(h->Hit[static_cast<size_t>(i)], 0);
    EXPECT_EQ(h->Error[static_cast<size_t>(i)], 0);
  }
}

TEST(HitMapPack1Test, ReadThatRunsOutKeepsTheOldSlots) {
  HitMapPack1 r;
  r.Hit[0] = 5;
  // Slot 0 is complete with 7 and 8, then the data ends inside the table. Neither number may reach
  // the pack.
  const io::Bytes b = Concat({kHeader, Hex("01 00 07 00 08")});
  io::DataInputX in(b);
  EXPECT_THROW(r.Read(in), io::ReadError);
  EXPECT_EQ(r.Hit[0], 5);
  EXPECT_EQ(r.Error[0], 0);
}

}  // namespace
}  // namespace tessel::pack
