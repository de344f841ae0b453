// Every type the factory builds, through the whole byte road: write, read back through the
// factory, write again (identical bytes); then the same bytes cut and flipped, which may only ever
// fail as a read failure. New types are covered as soon as their row gets a constructor.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/pack_table.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/service/tx_record.h"
#include "tessel/testutil/damage.h"

namespace tessel::pack {
namespace {

// Types that cannot be written empty get a minimal filled instance.
PackPtr Fixture(int16_t type) {
  PackPtr p = CreatePack(type);
  if (type == PACK_PROFILE) {
    auto* profile = static_cast<ProfilePack*>(p.get());
    profile->Transaction = std::make_shared<service::TxRecord>();
    profile->Transaction->Txid = 42;
  }
  p->SetPCODE(5);
  p->SetOID(7);
  p->SetOKIND(3);
  p->SetTime(1000);
  return p;
}

TEST(PackFactoryRoundTripTest, EveryBuiltTypeRoundTrips) {
  int built = 0;
  for (const auto& row : PackTable()) {
    if (!row.create) continue;
    ++built;
    PackPtr p = Fixture(row.type);
    const io::Bytes first = ToBytesPack(*p);
    PackPtr back = ToPack(first);
    ASSERT_NE(back, nullptr) << row.name;
    EXPECT_EQ(back->GetPackType(), row.type) << row.name;
    EXPECT_EQ(ToBytesPack(*back), first) << row.name;
    // Trailing bytes after a pack (cipher padding) are ignored.
    io::Bytes padded = first;
    padded.resize(first.size() + 15, 0);
    EXPECT_EQ(ToBytesPack(*ToPack(padded)), first) << row.name;
  }
  EXPECT_GT(built, 0);
}

TEST(PackFactoryRoundTripTest, DamagedBytesOnlyFailAsReadErrors) {
  std::mt19937 rng(20261221);
  for (const auto& row : PackTable()) {
    if (!row.create) continue;
    PackPtr p = Fixture(row.type);
    const io::Bytes good = ToBytesPack(*p);
    auto attempt = [&](const io::Bytes& bytes) {
      try {
        PackPtr r = ToPack(bytes);
        if (r) {
          try {
            ToBytesPack(*r);
          } catch (const io::WriteError&) {
            // A damaged pack may hold something its writer refuses; it never writes garbage.
          }
        }
      } catch (const io::ReadError&) {
      }
    };
    for (size_t cut = 0; cut < good.size(); ++cut) {
      attempt(io::Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
    for (int i = 0; i < 500; ++i) {
      io::Bytes bad = good;
      testutil::FlipBytes(bad, rng);
      attempt(bad);
    }
  }
}

}  // namespace
}  // namespace tessel::pack
