/*
 * Pins the wire form of the active stack pack to literal bytes and checks its limits. The tests
 * share a header, a field block and a fixture holding the same values, and vary only the version
 * byte, the tail or the stack count around them.
 */
#include "tessel/lang/pack/active_stack_pack.h"

#include <gtest/gtest.h>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"

namespace tessel::pack {
namespace {

using testutil::Concat;
using testutil::Hex;

// 5 as a Decimal (length 01, then 05), 7 as an Int and 1000 (03 E8) as a Long; the two zeros of
// the fixture's header leave no bytes.
const io::Bytes kHeader = Hex("01 05 00 00 00 07 00 00 00 00 00 00 03 E8");
// Seq 2, ProfileSeq 3, Service 4, CallStackHash 1 ^ -1 = -2, stack [1, -1].
const io::Bytes kFields =
    Hex("00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 04 FF FF FF FE "
        "00 02 00 00 00 01 FF FF FF FF");

ActiveStackPack Fixture() {
  ActiveStackPack p;
  p.header = AbstractPack{5, 7, 0, 0, 1000};
  p.Seq = 2;
  p.ProfileSeq = 3;
  p.Service = 4;
  p.CallStack = {1, -1};
  p.CallStackHash = -2;
  p.Elapsed = 300;
  return p;
}

TEST(ActiveStackPackTest, BodyBytes) {
  ActiveStackPack p = Fixture();
  io::DataOutputX out;
  p.Write(out);
  // Elapsed 300 is 0x012C, so its Decimal is the length 02 and two bytes.
  EXPECT_EQ(out.ToByteArray(), Concat({kHeader, {1}, kFields, Hex("02 01 2C")}));
}

TEST(ActiveStackPackTest, VersionZeroEndsAfterTheStack) {
  struct Case {
    uint8_t version;
    io::Bytes tail;
    int32_t elapsed;
  };
  // Version 0 keeps the preset 77, and version 9 shows that a nonzero version other than 1 also
  // reads the tail.
  const std::vector<Case> cases = {{0, {}, 77}, {1, Hex("02 01 2C"), 300}, {9, Hex("01 05"), 5}};
  for (const auto& c : cases) {
    const io::Bytes b = Concat({kHeader, {c.version}, kFields, c.tail});
    ActiveStackPack r;
    r.Elapsed = 77;
    io::DataInputX in(b);
    r.Read(in);
    EXPECT_EQ(in.Available(), 0) << int{c.version};
    EXPECT_EQ(r.Elapsed, c.elapsed);
    EXPECT_EQ(r.CallStack, (std::vector<int32_t>{1, -1}));
    EXPECT_EQ(r.CallStackHash, -2);
    EXPECT_EQ(r.ProfileSeq, 3);
  }
}

TEST(ActiveStackPackTest, NegativeStackCountIsRefused) {
  io::Bytes fields = kFields;
  // Offset 24 follows two Longs and two Ints (8 + 8 + 4 + 4), so it is the high byte of the count:
  // 00 02 becomes 80 02.
  fields[24] = 0x80;  // count -32766
  const io::Bytes b = Concat({kHeader, {1}, fields});
  ActiveStackPack r;
  io::DataInputX in(b);
  EXPECT_THROW(r.Read(in), io::ReadError);
}

TEST(ActiveStackPackTest, StackBeyondShortCountIsRefusedBeforeWriting) {
  ActiveStackPack p;
  p.CallStack.assign(io::kMaxArrayCount + 1, 7);
  io::DataOutputX out;
  EXPECT_THROW(p.Write(out), io::WriteError);
  EXPECT_EQ(out.Size(), 0);
  // One entry fewer is exactly the limit, which must still be written.
  p.CallStack.pop_back();
  p.Write(out);
  EXPECT_GT(out.Size(), 4 * static_cast<int64_t>(io::kMaxArrayCount));
}

}  // namespace
}  // namespace tessel::pack
