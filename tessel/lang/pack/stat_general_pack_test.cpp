#include "tessel/lang/pack/stat_general_pack.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/list/typed_list.h"

namespace tessel::pack {
namespace {

using testutil::Hex;
using testutil::ToHex;

const char* kHeader = "01 05 00 00 00 07 00 00 00 00 00 00 03 E8";  // Pcode 5, Oid 7, Time 1000

std::unique_ptr<StatGeneralPack> NewPack(const std::string& id) {
  auto p = std::make_unique<StatGeneralPack>();
  p->SetPCODE(5);
  p->SetOID(7);
  p->SetTime(1000);
  p->Id = id;
  return p;
}

std::string Body(StatGeneralPack& p) {
  io::DataOutputX out;
  p.Write(out);
  return ToHex(out.View());
}

list::AnyListPtr Ints(std::vector<int64_t> v) {
  auto l = list::NewIntListDefault();
  l->AddAllArray(v);
  return l;
}

list::AnyListPtr Texts(std::vector<std::string> v) {
  auto l = list::NewStringListDefault();
  l->AddAllArray(v);
  return l;
}

// A pack holding one column of every kind, three rows each.
std::unique_ptr<StatGeneralPack> FullPack() {
  auto p = NewPack("ip-url");
  p->Put("hash", Ints({-5, 1 << 20, 7}));
  auto longs = list::NewLongListDefault();
  longs->AddAllArray(std::vector<int64_t>{int64_t{1} << 40, 0, -1});
  p->Put("time", longs);
  auto floats = list::NewFloatListDefault();
  floats->AddAllArray(std::vector<float>{1.5f, -0.25f, 3});
  p->Put("rate", floats);
  auto doubles = list::NewDoubleListDefault();
  doubles->AddAllArray(std::vector<double>{0.1, 1e300, -2});
  p->Put("avg", doubles);
  p->Put("url", Texts({"/a", "", "/index.php"}));
  return p;
}

std::string Columns(ColumnMap& m) {
  std::string out;
  for (const std::string& name : m.KeyArray()) out += name + "=" + (*m.Get(name))->ToString() + ";";
  return out;
}

TEST(StatGeneralPackTest, ByteForms) {
  struct Case {
    const char* name;
    std::function<void(StatGeneralPack&)> build;
    std::string body;
  };
  const std::string dom = std::string(kHeader) + " 03 64 6F 6D";
  const Case cases[] = {
      {"empty dom", [](StatGeneralPack&) {}, dom + " 00 00 00"},
      {"empty dom with start time 0",
       [](StatGeneralPack& p) { p.SetPackType(PACK_STAT_GENERAL_1); }, dom + " 00 00 00 01 00"},
      {"start time 1000",
       [](StatGeneralPack& p) {
         p.SetPackType(PACK_STAT_GENERAL_1);
         p.DataStartTime = 1000;
       },
       dom + " 00 00 00 03 02 03 E8"},
      {"one int column",
       [](StatGeneralPack& p) {
         p.Put("count", Ints({1, 2}));
       },
       dom + " 00 00 10 00 01 05 63 6F 75 6E 74 01 00 00 02 01 01 01 02"},
      {"a null list is no column", [](StatGeneralPack& p) { p.Put("x", nullptr); },
       dom + " 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPack("dom");
    c.build(*p);
    EXPECT_EQ(Body(*p), c.body);
  }
}

TEST(StatGeneralPackTest, FirstWriteIsCached) {
  auto p = NewPack("dom");
  p->Put("count", Ints({1, 2}));
  const std::string first = Body(*p);
  p->Put("other", Ints({3, 4}));
  EXPECT_EQ(Body(*p), first);
  EXPECT_NE(first.find("63 6F 75 6E 74"), std::string::npos);
  EXPECT_EQ(first.find("6F 74 68 65 72"), std::string::npos);  // "other" never written
}

TEST(StatGeneralPackTest, ReadDecodesOnDemandAndOnce) {
  auto src = NewPack("dom");
  src->Put("count", Ints({1, 2}));
  const io::Bytes bytes = ToBytesPack(*src);

  PackPtr read = ToPack(bytes);
  auto& p = dynamic_cast<StatGeneralPack&>(*read);
  EXPECT_EQ(p.Id, "dom");
  EXPECT_FALSE(p.IsEmpty());  // bytes not decoded yet
  EXPECT_NE(p.ToString().find(",data= 0 ,length= 16 ,bytes= 16"), std::string::npos);
  // Written again undecoded: the bytes that were read.
  EXPECT_EQ(ToBytesPack(p), bytes);

  // A column put before decoding is replaced by the read column of the same name.
  p.Put("count", Ints({9}));
  EXPECT_EQ(p.Get("count")->ToString(), "[1 2]");
  EXPECT_FALSE(p.IsEmpty());
  EXPECT_NE(p.ToString().find(",data= 1 ,length= 0 ,bytes= 0"), std::string::npos);
  // Decoded once: later puts are not overwritten by a second decoding.
  p.Put("count", Ints({9}));
  EXPECT_EQ(p.Get("count")->ToString(), "[9]");
  EXPECT_EQ(p.GetDataTable().Size(), 1);
  EXPECT_THROW(p.Get("missing"), std::out_of_range);

  // An empty table read back is empty and decodes to nothing.
  PackPtr empty = ToPack(ToBytesPack(*NewPack("dom")));
  auto& e = dynamic_cast<StatGeneralPack&>(*empty);
  EXPECT_TRUE(e.IsEmpty());
  EXPECT_EQ(e.GetDataTable().Size(), 0);
}

TEST(StatGeneralPackTest, DamagedTableFailsAndStaysUndecoded) {
  // A table of one int column "c" announcing two elements but holding one.
  const io::Bytes bytes =
      Hex("09 10 " + std::string(kHeader) + " 03 64 6F 6D 00 00 0A 00 01 01 63 01 00 00 02 01 01");
  PackPtr read = ToPack(bytes);
  auto& p = dynamic_cast<StatGeneralPack&>(*read);
  p.Put("kept", Ints({4}));
  EXPECT_THROW(p.GetDataTable(), io::ReadError);
  EXPECT_THROW(p.Get("c"), io::ReadError);  // still undecoded: fails again, adds nothing
  EXPECT_EQ(ToBytesPack(p), bytes);         // and is forwarded as it was read
  EXPECT_FALSE(p.IsEmpty());
}

TEST(StatGeneralPackTest, UnknownKindByteReadsTexts) {
  // Table: one column "s" of kind 9 holding the text "x".
  const std::string table = "00 01 01 73 09 00 00 01 01 78";
  const io::Bytes t = Hex(table);
  ColumnMap m;
  EXPECT_EQ(ReadTable(t, m), 1);
  EXPECT_EQ((*m.Get("s"))->GetType(), list::ANYLIST_STRING);
  EXPECT_EQ((*m.Get("s"))->ToString(), "[x]");
  // A negative count reads no column.
  const io::Bytes neg = Hex("FF FF");
  EXPECT_EQ(ReadTable(neg, m), -1);
  EXPECT_EQ(m.Size(), 1);
}

TEST(StatGeneralPackTest, IterateRows) {
  struct Case {
    const char* name;
    std::vector<list::AnyListPtr> columns;
    std::vector<int64_t> rows;
  };
  const Case cases[] = {
      {"three rows", {Ints({1, 2, 3}), Texts({"a", "b", "c"})}, {0, 1, 2}},
      {"shorter later column", {Ints({1, 2, 3}), Texts({"a"})}, {0}},
      {"shorter first column", {Ints({1}), Texts({"a", "b"})}, {0}},
      {"no column", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPack("gw");
    for (size_t i = 0; i < c.columns.size(); ++i) p->Put("c" + std::to_string(i), c.columns[i]);
    std::vector<int64_t> rows;
    p->Iterate([&](const std::vector<std::string>& names, const std::vector<list::AnyListPtr>& cols,
                   int64_t row) {
      ASSERT_EQ(names.size(), c.columns.size());
      ASSERT_EQ(cols.size(), c.columns.size());
      for (const auto& col : cols) col->GetString(row);  // every row exists in every column
      rows.push_back(row);
    });
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(StatGeneralPackTest, SortReordersEveryColumn) {
  auto p = NewPack("mt");
  p->Put("n", Ints({3, 1, 2}));
  p->Put("name", Texts({"c", "a", "b"}));
  p->Sort("n", true);
  EXPECT_EQ(Columns(p->GetDataTable()), "n=[1 2 3];name=[a b c];");
  p->Sort("name", false);
  EXPECT_EQ(Columns(p->GetDataTable()), "n=[3 2 1];name=[c b a];");
  EXPECT_THROW(p->Sort("missing", true), std::out_of_range);

  auto q = NewPack("mt");
  q->Put("k", Ints({5, 5, 1}));
  q->Put("t", Texts({"b", "a", "c"}));
  q->SortAnyList("k", true, "t", false);
  EXPECT_EQ(Columns(q->GetDataTable()), "k=[1 5 5];t=[c b a];");
  EXPECT_THROW(q->SortAnyList("k", true, "missing", true), std::out_of_range);

  // Sorting works on the columns as they are: a read, undecoded pack has none yet.
  PackPtr read = ToPack(ToBytesPack(*q));
  auto& r = dynamic_cast<StatGeneralPack&>(*read);
  EXPECT_THROW(r.Sort("k", true), std::out_of_range);
  r.GetDataTable();
  r.Sort("k", false);
  EXPECT_EQ(r.Get("k")->ToString(), "[5 5 1]");
}

// Columns of unequal length, which Put and a received table allow, sort over the rows that all
// of them have (the rows Iterate visits); no position past a shorter column is asked for.
TEST(StatGeneralPackTest, SortOfUnequalColumnsKeepsTheCommonRows) {
  struct Case {
    const char* name;
    list::AnyListPtr k, t;
    std::function<void(StatGeneralPack&)> sort;
    std::string want;
  };
  auto by_k = [](StatGeneralPack& p) { p.Sort("k", true); };
  auto by_t = [](StatGeneralPack& p) { p.Sort("t", true); };
  auto by_k_then_t = [](StatGeneralPack& p) { p.SortAnyList("k", true, "t", false); };
  const Case cases[] = {
      {"sort column longer", Ints({3, 1, 2}), Texts({"c", "a"}), by_k, "k=[1 3];t=[a c];"},
      {"sort column shorter", Ints({3, 1}), Texts({"c", "a", "b"}), by_t, "k=[1 3];t=[a c];"},
      {"another column empty", Ints({3, 1, 2}), Texts({}), by_k, "k=[];t=[];"},
      {"tie-breaking column shorter", Ints({5, 5, 1}), Texts({"a", "b"}), by_k_then_t,
       "k=[5 5];t=[b a];"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPack("mt");
    p->Put("k", c.k);
    p->Put("t", c.t);
    c.sort(*p);
    EXPECT_EQ(Columns(p->GetDataTable()), c.want);
  }

  // A received table of two columns, of 2816 rows and of none.
  PackPtr read = ToPack(Hex("091000000b0000630000010000000000001a00000b010000000b"));
  auto& r = dynamic_cast<StatGeneralPack&>(*read);
  const std::vector<std::string> names = r.GetDataTable().KeyArray();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(r.Get(names[0])->Size(), 2816);
  EXPECT_EQ(r.Get(names[1])->Size(), 0);
  for (const std::string& name : names) {
    r.Sort(name, true);
    r.SortAnyList(names[0], true, names[1], false);
    for (const std::string& n : names) EXPECT_EQ(r.Get(n)->Size(), 0);
  }
}

TEST(StatGeneralPackTest, RoundTripThroughFactory) {
  auto src = FullPack();
  const io::Bytes bytes = ToBytesPack(*src);
  PackPtr read = ToPack(bytes);
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->GetPackType(), PACK_STAT_GENERAL);
  auto& p = dynamic_cast<StatGeneralPack&>(*read);
  EXPECT_EQ(p.Id, "ip-url");
  EXPECT_EQ(p.GetPCODE(), 5);
  EXPECT_EQ(p.GetTime(), 1000);
  EXPECT_EQ(Columns(p.GetDataTable()), Columns(src->GetDataTable()));
  for (const char* name : {"hash", "time", "rate", "avg", "url"}) {
    EXPECT_EQ(p.Get(name)->GetType(), src->Get(name)->GetType()) << name;
  }
  // Decoded and written afresh, the bytes are the same.
  auto again = NewPack("ip-url");
  for (const std::string& name : p.GetDataTable().KeyArray()) again->Put(name, p.Get(name));
  EXPECT_EQ(ToBytesPack(*again), bytes);

  // Type 2321 is not built by the factory: the reader sets the type before Read.
  auto one_minute = FullPack();
  one_minute->SetPackType(PACK_STAT_GENERAL_1);
  one_minute->DataStartTime = 1700000000000;
  const io::Bytes b1 = ToBytesPack(*one_minute);
  EXPECT_THROW(ToPack(b1), io::ReadError);
  io::DataInputX in(b1);
  ASSERT_EQ(in.ReadShort(), PACK_STAT_GENERAL_1);
  StatGeneralPack r1;
  r1.SetPackType(PACK_STAT_GENERAL_1);
  r1.Read(in);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(r1.DataStartTime, 1700000000000);
  EXPECT_EQ(Columns(r1.GetDataTable()), Columns(src->GetDataTable()));
}

TEST(StatGeneralPackTest, OversizedTableIsRefused) {
  auto p = NewPack("url-status");
  p->Put("big", Texts({std::string(static_cast<size_t>(io::INT3_MAX_VALUE), 'x')}));
  io::DataOutputX out;
  EXPECT_THROW(p->Write(out), io::WriteError);
  EXPECT_EQ(out.Size(), 0);
  EXPECT_TRUE(p->GetDataTable().Size() == 1);  // the columns stay; nothing was cached
  EXPECT_NE(p->ToString().find(",length= 0 ,bytes= 0"), std::string::npos);
}

TEST(StatGeneralPackTest, TextForm) {
  auto p = NewPack("dom");
  EXPECT_EQ(p->ToString(),
            "StatGeneralPack  \nPcode= 5 ,Oid= 7 ,Okind= 0 ,ONode= 0 ,Time= 1000\n packType= 2320 "
            ",data= 0 ,length= 0 ,bytes= 0\n");
}

// Damaged input of every shape fails with a read failure or decodes to something; nothing else
// escapes, and decoding never runs past a column.
TEST(StatGeneralPackTest, MutatedInputGivesReadErrorOnly) {
  const io::Bytes base = ToBytesPack(*FullPack());
  auto attempt = [](const io::Bytes& b) {
    try {
      PackPtr p = ToPack(b);
      auto* g = dynamic_cast<StatGeneralPack*>(p.get());
      ASSERT_NE(g, nullptr);
      g->Iterate([](const std::vector<std::string>&, const std::vector<list::AnyListPtr>& cols,
                    int64_t row) {
        for (const auto& c : cols) c->GetString(row);
      });
      ToBytesPack(*g);
    } catch (const io::ReadError&) {
    }
  };
  for (size_t n = 0; n < base.size(); ++n) {
    attempt(io::Bytes(base.begin(), base.begin() + static_cast<ptrdiff_t>(n)));
  }
  std::mt19937 rng(20260);
  for (int i = 0; i < 3000; ++i) {
    io::Bytes b = base;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    if (rng() % 3 == 0) b.resize(rng() % b.size());
    attempt(b);
  }
}

}  // namespace
}  // namespace tessel::pack
