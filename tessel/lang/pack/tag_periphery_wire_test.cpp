// The tag, log-sink, composite, extension, server-information and open-metrics packs through
// CreatePack, ToBytesPack and ToPack: an empty and a filled sample of each survive write, read and
// write again unchanged, and damaged bytes give a read failure and nothing else (under the
// sanitizers a crash, leak or overflow fails the test too).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/composite_pack.h"
#include "tessel/lang/pack/extension_pack.h"
#include "tessel/lang/pack/log_sink_pack.h"
#include "tessel/lang/pack/log_sink_zip_pack.h"
#include "tessel/lang/pack/open/open_mx_pack.h"
#include "tessel/lang/pack/server_info_pack.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/tag_log_pack.h"
#include "tessel/lang/value/summary_value.h"
#include "tessel/testutil/damage.h"
#include "tessel/util/compressutil/compressutil.h"

namespace tessel::pack {
namespace {

// Casting to a reference throws std::bad_cast when the pack is of another type, so a filler under
// the wrong key fails at once instead of writing into a foreign object.
template <class T>
T& As(PackPtr& p) {
  return dynamic_cast<T&>(*p);
}

// Fills a pack made by CreatePack.
using Filler = std::function<void(PackPtr&)>;

// Maps each pack type under test to the function that fills it; a filler accepts only a pack of
// its own key's type. The map is built on first use and never freed, so no destructor runs at
// exit. Its sorted keys fix the order of the samples, and with that the random damage each one
// gets. A type added here joins the round-trip and damage tests through Samples.
const std::map<int16_t, Filler>& Fillers() {
  static const auto* fillers = new std::map<int16_t, Filler>{
      {TAG_COUNT,
       [](PackPtr& p) {
         auto& t = As<TagCountPack>(p);
         t.header = AbstractPack{5, 7, 2, 0, 1700000000000};
         t.Category = "app_context_stat";
         t.PutTag("oname", "web-1");
         t.PutTag("db", "main");
         t.Put("count", 12);
         t.Put("ratio", 0.25f);
         t.Put("avg", 1.5);
         // Only the top bit is set, so the signed decimal stored is the lowest int64_t,
         // -9223372036854775808.
         t.Put("big", uint64_t{1} << 63);
         // A uint8_t is stored as the text "3", which puts a text value among the numbers.
         t.Put("small", uint8_t{3});
         auto sum = value::NewLongSummary();
         sum->Sum = 9;
         sum->Count = 3;
         t.Put("sum", sum);
       }},
      {TAG_LOG,
       [](PackPtr& p) {
         auto& t = As<TagLogPack>(p);
         t.header = AbstractPack{5, 7, 0, 0, 1000};
         t.Category = "log";
         t.PutTagLong("level", 30);
         t.Put("msg", "disk full");
         // Becomes the text "-4" in this pack, where TagCountPack would store a decimal.
         t.Put("code", int16_t{-4});
       }},
      {PACK_LOGSINK,
       [](PackPtr& p) {
         auto& l = As<LogSinkPack>(p);
         l.header = AbstractPack{5, 7, 0, 0, 1000};
         l.Category = "oversize";
         l.Tags->PutString("title", "too big");
         l.Tags->PutLong("level", 30);
         l.Tags->PutLong("status", 1);
         l.TransferOidToTag();
         l.Line = 1234;
         // 300 characters, too many for a length held in one byte.
         l.Content = std::string(300, 'c');
         l.Fields->PutString("pack", "ProfilePack");
       }},
      {PACK_LOGSINK_ZIP,
       [](PackPtr& p) {
         auto& z = As<LogSinkZipPack>(p);
         z.header = AbstractPack{5, 7, 1, 1, 1000};
         io::DataOutputX recs;
         // Writes three whole packs back to back into one buffer, which then becomes the record
         // block.
         for (int i = 0; i < 3; ++i) {
           LogSinkPack l;
           l.Content = "line " + std::to_string(i);
           l.Tags->PutString("title", "t");
           WritePack(recs, l);
         }
         z.SetRecords(recs.View(), 100);
         // SetRecords receives only bytes, so the count is set by hand and must match the loop
         // above.
         z.RecordCount = 3;
       }},
      {PACK_COMPOSITE,
       [](PackPtr& p) {
         auto& c = As<CompositePack>(p);
         c.header = AbstractPack{5, 7, 0, 0, 1000};
         c.pack.push_back(CreatePack(PACK_TEXT));
         c.pack.push_back(CreatePack(PACK_ZIP));
         // A composite inside a composite makes both writer and reader recurse.
         auto inner = std::make_unique<CompositePack>();
         inner->pack.push_back(std::make_unique<TagCountPack>());
         c.pack.push_back(std::move(inner));
       }},
      {PACK_EXTENSION,
       [](PackPtr& p) {
         auto& e = As<ExtensionPack>(p);
         e.header = AbstractPack{5, 7, 0, 0, 1000};
         e.IsProjectWide = true;
         e.Header->Put("cpu", 1);
         e.Header->Put("mem", 2);
         e.Value->PutLong(1, 100);
         e.Value->PutString(2, "x");
       }},
      {PACK_SERVERINFO,
       [](PackPtr& p) {
         auto& s = As<ServerInfoPack>(p);
         // A negative number shows that the sign survives the trip.
         s.Version = -2;
         s.Port = 8080;
         s.UpTime = 1700000000000;
         s.ServerName = "server";
         s.Attr->PutString("os", "windows");
       }},
      {PACK_OPEN_MX_PACK,
       [](PackPtr& p) {
         auto& o = As<open::OpenMxPack>(p);
         o.header = AbstractPack{5, 7, 0, 0, 1000};
         std::vector<open::OpenMx> recs(8);
         for (size_t i = 0; i < recs.size(); ++i) {
           recs[i].Metric = "requests_total";
           recs[i].AddLabel("path", "/p" + std::to_string(i));
           recs[i].timestamp = 1700000000000 + static_cast<int64_t>(i);
           // Thirds mostly have no exact binary form, so a value that lost precision on the way
           // would change the bytes.
           recs[i].SetVal(static_cast<double>(i) / 3);
         }
         o.SetRecords(std::move(recs));  // zipped: more than 100 bytes
       }},
      {PACK_OPEN_MX_HELP_PACK,
       [](PackPtr& p) {
         auto& o = As<open::OpenMxHelpPack>(p);
         open::OpenMxHelp h;
         h.Metric = "requests_total";
         h.Put("help", "requests").Put("type", "counter");
         o.SetRecords({h});  // plain: short
       }},
  };
  return *fillers;
}

// Each type empty, as CreatePack makes it, and filled.
std::vector<PackPtr> Samples() {
  // Builds new packs on every call, so a test may change its samples without touching another
  // test. Each type gives two, the empty one first.
  std::vector<PackPtr> out;
  for (const auto& [type, fill] : Fillers()) {
    out.push_back(CreatePack(type));
    PackPtr filled = CreatePack(type);
    fill(filled);
    out.push_back(std::move(filled));
  }
  return out;
}

TEST(TagPeripheryWireTest, EveryTypeWritesReadsAndWritesTheSameBytes) {
  // Runs before Samples, whose fillers dereference the pack: a type that CreatePack does not know
  // then shows up as a failed assertion, not as a crash.
  for (const auto& [type, fill] : Fillers()) ASSERT_NE(CreatePack(type), nullptr) << type;
  for (PackPtr& p : Samples()) {
    const std::string name = GetPackTypeString(p->GetPackType());
    const io::Bytes first = ToBytesPack(*p);
    PackPtr back = ToPack(first);
    ASSERT_NE(back, nullptr) << name;
    EXPECT_EQ(back->GetPackType(), p->GetPackType()) << name;
    // Compares bytes, not fields, so one check serves every type. It finds what the reader drops
    // or changes, but not a field that the writer leaves out, since both outputs would lack it.
    EXPECT_EQ(ToBytesPack(*back), first) << name << " " << p->GetPackType();
  }
}

// Reads damaged bytes. What reads as one of these types must write again, or refuse with a
// WriteError the one way their readers allow: a map that the read left absent. (Damage may also
// turn the bytes into another type, whose writer has refusals of its own.)
void ReadDamaged(std::span<const uint8_t> bytes) {
  PackPtr p;
  try {
    p = ToPack(bytes);
  } catch (const io::ReadError&) {
    // Refusing damaged bytes with a ReadError is a valid outcome. Any other exception leaves this
    // function and fails the test.
    return;
  }
  // A failed assertion returns from this helper only; the calling loop goes on.
  ASSERT_NE(p, nullptr);
  try {
    ToBytesPack(*p);
  } catch (const io::WriteError&) {
    // These two types may hold a map that the read left absent, which their writers refuse.
    const bool may_lack_a_map = dynamic_cast<LogSinkPack*>(p.get()) != nullptr ||
                                dynamic_cast<ServerInfoPack*>(p.get()) != nullptr;
    // Damage to the leading type bytes can produce a pack type that has no filler here, and its
    // WriteError is accepted too.
    const bool ours = Fillers().count(p->GetPackType()) != 0;
    EXPECT_TRUE(may_lack_a_map || !ours) << GetPackTypeString(p->GetPackType());
  }
  // Unpacking record blocks reads wire bytes as well.
  try {
    // The unpacked records are dropped, because only the way it ends matters. At most one of the
    // three casts matches, so a ReadError in one skips no work of the others.
    if (auto* z = dynamic_cast<LogSinkZipPack*>(p.get())) z->GetRecords();
    if (auto* o = dynamic_cast<open::OpenMxPack*>(p.get())) o->GetUnpack();
    if (auto* h = dynamic_cast<open::OpenMxHelpPack*>(p.get())) h->GetUnpack();
  } catch (const io::ReadError&) {
  }
}

TEST(TagPeripheryWireTest, TruncationsAndFlipsGiveReadErrorsOnly) {
  // The fixed seed gives the same damage on every run, so a failure can be repeated. Adding or
  // reordering samples shifts the sequence for those that follow.
  std::mt19937 rng(20261221);
  for (PackPtr& p : Samples()) {
    const io::Bytes good = ToBytesPack(*p);
    SCOPED_TRACE(GetPackTypeString(p->GetPackType()) + " " + std::to_string(p->GetPackType()));
    // Tries every proper prefix, from no bytes at all up to one byte short of the whole pack.
    for (size_t n = 0; n < good.size(); ++n) {
      ReadDamaged(std::span<const uint8_t>(good.data(), n));
    }
    for (int round = 0; round < 1000; ++round) {
      io::Bytes bad = good;
      testutil::FlipBytes(bad, rng);
      // About one round in four also cuts the bytes. The new length lies between 0 and the present
      // size, so the pack never grows and may keep its length.
      if (rng() % 4 == 0) bad.resize(rng() % (bad.size() + 1));
      ReadDamaged(bad);
    }
  }
}

// The record blocks of the batch and open-metrics packs are wire bytes too.
TEST(TagPeripheryWireTest, DamagedRecordBlocksGiveReadErrorsOnly) {
  std::vector<PackPtr> samples;
  // These packs hold a block that is decoded by a separate call after the pack itself was read, so
  // damage inside it can pass ToPack unnoticed.
  for (int16_t t : {PACK_LOGSINK_ZIP, PACK_OPEN_MX_PACK, PACK_OPEN_MX_HELP_PACK}) {
    PackPtr p = CreatePack(t);
    Fillers().at(t)(p);
    samples.push_back(std::move(p));
  }
  std::mt19937 rng(4242);
  for (int round = 0; round < 2000; ++round) {
    for (PackPtr& p : samples) {
      // A write and a read serve as a deep copy. The sample stays whole, and damage does not add
      // up from round to round.
      PackPtr copy = ToPack(ToBytesPack(*p));
      io::Bytes* block = nullptr;
      if (auto* z = dynamic_cast<LogSinkZipPack*>(copy.get())) {
        block = &*z->Records;
        // Stores the block unpacked and marks it so, which lets the damage below hit the record
        // bytes themselves. A flipped byte in compressed data could be stopped by the decompressor
        // before the record reader sees it.
        z->Status = UN_ZIPPED;
        if (block->size() > 2) *block = compressutil::UnZip(*block).bytes;
      } else if (auto* o = dynamic_cast<open::OpenMxPack*>(copy.get())) {
        // The flag and the bytes must change together, or GetUnpack would try to unzip plain data.
        o->zip = 0;
        *o->bytes = compressutil::UnZip(*o->bytes).bytes;
        block = &*o->bytes;
      } else {
        // The filler's help block is short and stays plain, so there is nothing to unzip.
        block = &*dynamic_cast<open::OpenMxHelpPack&>(*copy).bytes;
      }
      // An empty block would make the remainder below a division by zero.
      ASSERT_FALSE(block->empty());
      (*block)[rng() % block->size()] = static_cast<uint8_t>(rng());
      // The cut comes after the byte is overwritten, since the index was drawn for the full size.
      // About one round in three is shortened, possibly to nothing.
      if (rng() % 3 == 0) block->resize(rng() % (block->size() + 1));
      // Decoding may succeed or raise a ReadError; another exception type would end the test as a
      // failure.
      try {
        if (auto* z = dynamic_cast<LogSinkZipPack*>(copy.get())) z->GetRecords();
        if (auto* o = dynamic_cast<open::OpenMxPack*>(copy.get())) o->GetUnpack();
        if (auto* h = dynamic_cast<open::OpenMxHelpPack*>(copy.get())) h->GetUnpack();
      } catch (const io::ReadError&) {
      }
    }
  }
}

}  // namespace
}  // namespace tessel::pack
