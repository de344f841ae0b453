// TxRecord reading against damaged input: every truncation of valid encodings, and random byte
// flips of them (fixed seed). Every outcome must be a record or a ReadError: no other exception,
// no crash (the sanitizer build runs this), and no allocation far beyond the input.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/service/tx_record.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/testutil/allocation_watch.h"
#include "tessel/testutil/damage.h"

namespace tessel::service {
namespace {

std::vector<io::Bytes> Encodings() {
  std::vector<io::Bytes> out;
  out.push_back(TxRecord{}.ToBytes());

  TxRecord r;
  r.Txid = 0x0102030405060708;
  r.EndTime = 1700000000000LL;
  r.Service = -77;
  r.Error = 3;
  r.IpAddr = -1;
  r.Mtid = 1098620059330LL;
  r.Mdepth = 3;
  r.Mcaller = -9;
  r.McallerPcode = 1LL << 33;
  r.McallerOkind = 4;
  r.McallerOid = 5;
  r.McallerSpec = 6;
  r.McallerUrl = 7;
  r.MthisSpec = 8;
  r.Fields = value::NewMapValue();
  r.Fields->PutString("user", "alice");
  r.Fields->PutLong("n", -300000);
  auto list = r.Fields->NewList("list");
  list->AddLong(1);
  list->AddString("two");
  auto inner = value::NewMapValue();
  inner->PutString("k", "v");
  r.Fields->Put("map", inner);
  r.Uuid = "0af7651916cd43dd8448eb211c80319c";
  r.OriginUrl = "https://example.test/a?b=c";
  r.TxName = "/a";
  r.ErrorClass = "RuntimeException";
  r.ErrorMessage = std::string(300, 'm');  // a Text with a three-byte length
  out.push_back(r.ToBytes());
  return out;
}

// true for a record, false for a ReadError; anything else fails the test.
bool ReadsCleanly(const io::Bytes& bytes) {
  TxRecord r;
  try {
    r.ToObject(bytes);
    return true;
  } catch (const io::ReadError&) {
    return false;
  }
}

TEST(TxRecordReadMutationTest, Truncations) {
  for (const io::Bytes& full : Encodings()) {
    EXPECT_TRUE(ReadsCleanly(full));
    for (size_t n = 0; n < full.size(); ++n) {
      const io::Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
      ReadsCleanly(cut);
    }
  }
}

TEST(TxRecordReadMutationTest, Flips) {
  std::mt19937 rng(20261221);
  size_t failures = 0, total = 0;
  for (const io::Bytes& full : Encodings()) {
    for (int iter = 0; iter < 4000; ++iter) {
      io::Bytes b = full;
      testutil::FlipBytes(b, rng);
      if (rng() % 4 == 0) b.resize(rng() % b.size());
      bool ok = false;
      const size_t largest_allocation = testutil::LargestAllocation([&] { ok = ReadsCleanly(b); });
      ++total;
      if (!ok) ++failures;
      // A length or count in the input never sizes an allocation beyond the bytes that are there
      // (plus the bounded zero fill of a short read).
      EXPECT_LE(largest_allocation, b.size() + io::kZeroFillSlack + 4096) << iter;
    }
  }
  std::printf("%zu of %zu mutated records refused\n", failures, total);
  if (testutil::AllocationsWatched()) std::printf("allocation sizes watched\n");
}

TEST(TxRecordReadMutationTest, AnnouncedLengthsAndCounts) {
  struct Case {
    const char* name;
    io::Bytes bytes;
  };
  // A new record's body with the Fields count byte set to 255 and nothing behind it.
  io::Bytes many_fields = TxRecord{}.ToBytes();
  many_fields[2 + 31 + 4] = 0xFF;
  const Case cases[] = {
      {"Blob of 2 GiB announced", {0x0A, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}},
      {"Blob of 64 KiB announced over 3 bytes", {0x0A, 0xFF, 0xFF, 0xFF, 0x00}},
      {"255 fields announced in a short body", many_fields},
  };
  for (const Case& c : cases) {
    const size_t largest_allocation = testutil::LargestAllocation([&] { ReadsCleanly(c.bytes); });
    EXPECT_LE(largest_allocation, io::kZeroFillSlack + 4096) << c.name;
  }
}

}  // namespace
}  // namespace tessel::service
