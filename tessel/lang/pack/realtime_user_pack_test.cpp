/*
 * Checks that a sketch survives the trip through the pack with its cardinality unchanged, and that
 * an empty or cut-off Blob is handled.
 */
#include "tessel/lang/pack/realtime_user_pack.h"

#include <gtest/gtest.h>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/hll/hyper_log_log.h"

namespace tessel::pack {
namespace {

using testutil::Concat;
using testutil::Hex;

TEST(RealtimeUserPackTest, CarriesTheSketchRegisters) {
  hll::HyperLogLog sketch = hll::NewHyperLogLogDefault();
  for (uint64_t id = 1; id <= 1000; ++id) sketch.OfferLong(id);
  RealtimeUserPack p;
  p.header = AbstractPack{5, 7, 0, 0, 1000};
  p.Logbits = sketch.GetBytes();
  io::DataOutputX out;
  WritePack(out, p);
  const io::Bytes b = out.ToByteArray();
  // Type 3840, header, then a Blob of 692 bytes behind its 3-byte prefix.
  ASSERT_EQ(b.size(), 2u + 14 + 3 + 692);
  EXPECT_EQ(io::Bytes(b.begin(), b.begin() + 2), Hex("0F 00"));
  // Hex 02 B4 is 692, the length behind the marker FF; the prefix starts at 16, after two type
  // bytes and the 14-byte header.
  EXPECT_EQ(io::Bytes(b.begin() + 16, b.begin() + 19), Hex("FF 02 B4"));

  PackPtr r = ToPack(b);
  auto* u = dynamic_cast<RealtimeUserPack*>(r.get());
  ASSERT_NE(u, nullptr);
  io::DataInputX in(u->Logbits);
  EXPECT_EQ(hll::ReadHyperLogLog(in).Cardinality(), sketch.Cardinality());
}

TEST(RealtimeUserPackTest, AbsentBitsAndOverlongBlob) {
  RealtimeUserPack p;
  io::DataOutputX out;
  p.Write(out);
  EXPECT_EQ(out.ToByteArray(), io::Bytes(14, 0));
  // The Blob claims 692 bytes but one follows, so Read must raise rather than return a short
  // sketch.
  const io::Bytes b = Concat({io::Bytes(13, 0), Hex("FF 02 B4 00")});
  io::DataInputX in(b);
  EXPECT_THROW(p.Read(in), io::ReadError);
}

}  // namespace
}  // namespace tessel::pack
