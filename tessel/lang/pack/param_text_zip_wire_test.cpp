// Parameter, text and batch packs through the factory and the byte functions: valid packs
// survive write, read and write again unchanged; damaged bytes give a read failure and nothing
// else (run under the sanitizers, a crash, leak or overflow fails the test too).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/testutil/damage.h"

namespace tessel::pack {
namespace {

template <class T>
T& As(PackPtr& p) {
  return dynamic_cast<T&>(*p);
}

// Valid packs of the three types, built through the factory, with headers of both forms.
std::vector<PackPtr> Samples() {
  std::vector<PackPtr> out;

  out.push_back(CreatePack(PACK_PARAMETER));  // empty

  PackPtr param = CreatePack(PACK_PARAMETER);
  {
    auto& p = As<ParamPack>(param);
    p.header = AbstractPack{123456789012, 77, 3, 0, 1700000000000};
    p.Id = 9;
    p.Request = -40000;
    p.Response = 1;
    p.PutString("text", "h\xC3\xA9llo");
    p.PutLong("num", INT64_MIN);
    p.Put("flag", value::NewBoolValue(true));
    p.Put("null", value::NULL_VALUE);
    auto inner = value::NewMapValue();
    inner->PutString("deep", "x");
    auto list = inner->NewList("list");
    list->AddLong(5);
    list->AddString("y");
    p.Put("map", inner);
    p.Put("blob", value::NewBlobValue(io::Bytes(300, 0x5A)));
  }
  out.push_back(std::move(param));

  out.push_back(CreatePack(PACK_TEXT));  // no records

  PackPtr text = CreatePack(PACK_TEXT);
  {
    auto& t = As<TextPack>(text);
    t.header = AbstractPack{5, 7, 0, 0, 1000};
    t.AddText(TextRec{TEXT_SERVICE, 1, "/index.php"});
    t.AddText(TextRec{TEXT_SQL, -2, std::string(400, 'q')});
    t.AddText(TextRec{NAMESPACE, 0, ""});
  }
  out.push_back(std::move(text));

  out.push_back(CreatePack(PACK_ZIP));  // records absent

  PackPtr zip = CreatePack(PACK_ZIP);
  {
    std::vector<PackPtr> inner;
    for (PackPtr& p : out) inner.push_back(ToPack(ToBytesPack(*p)));
    auto& z = As<ZipPack>(zip);
    z.header = AbstractPack{8, 9, 0, 10, 2000};
    z.SetRecords(inner);
  }
  out.push_back(std::move(zip));

  PackPtr zipped = CreatePack(PACK_ZIP);
  {
    auto& z = As<ZipPack>(zipped);
    z.RecordCount = 2;
    io::DataOutputX buffer;
    for (size_t i = 0; i < 2; ++i) WritePack(buffer, *out[i + 1]);
    z.SetRecords(buffer.Release(), 100);
  }
  out.push_back(std::move(zipped));
  return out;
}

TEST(ParamTextZipWireTest, WriteReadWriteGivesTheSameBytes) {
  for (PackPtr& p : Samples()) {
    const io::Bytes first = ToBytesPack(*p);
    PackPtr back = ToPack(first);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetPackType(), p->GetPackType());
    EXPECT_EQ(ToBytesPack(*back), first) << GetPackTypeString(p->GetPackType());
    EXPECT_EQ(back->ToString(), p->ToString());
  }
}

// Reads damaged bytes; whatever reads without failure must write again or refuse with a write
// failure (a flip can turn the type into one whose read leaves a required map absent), and, for a
// batch, give its records or a read failure.
void ReadDamaged(std::span<const uint8_t> bytes) {
  PackPtr p;
  try {
    p = ToPack(bytes);
  } catch (const io::ReadError&) {
    return;
  }
  ASSERT_NE(p, nullptr);
  try {
    ToBytesPack(*p);
  } catch (const io::WriteError&) {
  }
  if (auto* z = dynamic_cast<ZipPack*>(p.get())) {
    try {
      z->GetRecords();
    } catch (const io::ReadError&) {
    }
  }
}

TEST(ParamTextZipWireTest, TruncationsAndFlipsGiveReadErrorsOnly) {
  std::mt19937 rng(20240611);
  for (PackPtr& p : Samples()) {
    const io::Bytes good = ToBytesPack(*p);
    SCOPED_TRACE(GetPackTypeString(p->GetPackType()));
    for (size_t n = 0; n < good.size(); ++n) {
      ReadDamaged(std::span<const uint8_t>(good.data(), n));
    }
    for (int round = 0; round < 2000; ++round) {
      io::Bytes bad = good;
      testutil::FlipBytes(bad, rng);
      if (rng() % 4 == 0) bad.resize(rng() % (bad.size() + 1));
      ReadDamaged(bad);
    }
  }
}

// The records of a batch come off the wire too: damaged records give a read failure or packs.
TEST(ParamTextZipWireTest, DamagedBatchRecordsGiveReadErrorsOnly) {
  std::vector<PackPtr> samples = Samples();
  auto& batch = dynamic_cast<ZipPack&>(*samples[5]);
  const io::Bytes good = *batch.Records;
  std::mt19937 rng(77);
  for (int round = 0; round < 3000; ++round) {
    ZipPack z;
    z.RecordCount = batch.RecordCount + static_cast<int64_t>(rng() % 3) - 1;
    io::Bytes bad = good;
    const size_t at = rng() % bad.size();
    bad[at] = static_cast<uint8_t>(rng());
    if (rng() % 3 == 0) bad.resize(rng() % (bad.size() + 1));
    z.Records = bad;
    try {
      std::optional<std::vector<PackPtr>> packs = z.GetRecords();
      ASSERT_TRUE(packs.has_value());
      EXPECT_EQ(static_cast<int64_t>(packs->size()), z.RecordCount);
      for (PackPtr& p : *packs) EXPECT_NO_THROW(ToBytesPack(*p));
    } catch (const io::ReadError&) {
    }
  }
}

}  // namespace
}  // namespace tessel::pack
