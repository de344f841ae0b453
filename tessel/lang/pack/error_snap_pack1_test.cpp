/*
 * Holds ErrorSnapPack1 to an exact byte layout and to refusing sizes that cannot be right.
 * SetProfile and SetStack turn objects into encoded bytes in Profile and Stack, Write puts those
 * bytes into the body as Blobs, and Read brings them back. The expected bytes are spelled out by
 * hand, so a mistake made alike in Write and Read still shows.
 */
#include "tessel/lang/pack/error_snap_pack1.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/testutil/hex.h"

namespace tessel::pack {
namespace {

using testutil::Concat;
using testutil::Hex;

// Pcode 5 as a Decimal (01 05), Oid 7 in four bytes, Time 1000 (hex 3E8) in eight.
const io::Bytes kHeader = Hex("01 05 00 00 00 07 00 00 00 00 00 00 03 E8");

TEST(ErrorSnapPack1Test, StackIsAnIntArray) {
  struct Case {
    std::vector<int32_t> hashes;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {{1, -1}, "00 02 00 00 00 01 FF FF FF FF"},
      {{}, "00 00"},
  };
  for (const auto& c : cases) {
    ErrorSnapPack1 p;
    p.SetStack(c.hashes);
    EXPECT_EQ(p.Stack, Hex(c.hex));
  }
}

TEST(ErrorSnapPack1Test, StackBeyondShortCountIsRefused) {
  ErrorSnapPack1 p;
  p.SetStack(std::vector<int32_t>{5});
  // One element more than the count can carry. The stack set before must survive the refusal.
  const std::vector<int32_t> big(io::kMaxArrayCount + 1, 1);
  EXPECT_THROW(p.SetStack(big), io::WriteError);
  EXPECT_EQ(p.Stack, Hex("00 01 00 00 00 05"));
}

TEST(ErrorSnapPack1Test, BodyWithProfileAndStack) {
  std::vector<std::unique_ptr<step::Step>> steps;
  auto dbc = std::make_unique<step::DBCStep>();
  dbc->SetParent(-1);
  dbc->SetIndex(10);
  dbc->Elapsed = 5;
  steps.push_back(std::move(dbc));
  steps.push_back(nullptr);  // an absent element is skipped

  ErrorSnapPack1 p;
  p.header = AbstractPack{5, 7, 0, 0, 1000};
  p.Seq = 1;
  p.SetProfile(steps);
  p.SetStack(std::vector<int32_t>{1, -1});
  p.AppendType = 3;
  p.AppendHash = -1;
  EXPECT_EQ(p.Profile, Hex("08 01 FF 01 0A 00 00 01 05 00"));
  io::DataOutputX out;
  p.Write(out);
  // Seq takes eight bytes, then each Blob stands behind its length, 0A for 10 bytes both times.
  // AppendType 3 is one byte and AppendHash -1 the Decimal 01 FF.
  EXPECT_EQ(out.ToByteArray(),
            Concat({kHeader, Hex("00 00 00 00 00 00 00 01 0A 08 01 FF 01 0A 00 00 01 05 00 "
                                 "0A 00 02 00 00 00 01 FF FF FF FF 03 01 FF")}));

  ErrorSnapPack1 r;
  const io::Bytes b = out.ToByteArray();
  io::DataInputX in(b);
  r.Read(in);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(r.Profile, p.Profile);
  EXPECT_EQ(r.Stack, p.Stack);
  EXPECT_EQ(r.AppendType, 3);
  EXPECT_EQ(r.AppendHash, -1);
}

TEST(ErrorSnapPack1Test, AbsentBlocksTravelAsEmptyBlobs) {
  ErrorSnapPack1 p;
  io::DataOutputX out;
  p.Write(out);
  // Header 13, Seq 8, two empty Blobs, AppendType, Decimal 0.
  EXPECT_EQ(out.ToByteArray(), io::Bytes(25, 0));
}

TEST(ErrorSnapPack1Test, ProfileLongerThanTheInputIsRefused) {
  // The profile length is FE and then 7FFFFFFF, that is 2147483647 bytes, while a single byte
  // follows.
  const io::Bytes b = Concat({kHeader, Hex("00 00 00 00 00 00 00 01 FE 7F FF FF FF 00")});
  ErrorSnapPack1 r;
  io::DataInputX in(b);
  EXPECT_THROW(r.Read(in), io::ReadError);
}

}  // namespace
}  // namespace tessel::pack
