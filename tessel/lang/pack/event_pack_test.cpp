/*
 * Checks the written form of an event, the way reserved attributes move between fields and map,
 * and the limits on counts and lengths. Write is checked through ParseBody and Read through
 * HandBody, so neither side is judged by its own counterpart; one test sends a pack through
 * WritePack and ToPack to cover the whole path. Attributes are compared as ordered pairs, since
 * their order in the map is part of the written form.
 */
#include "tessel/lang/pack/event_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/testutil/hex.h"

namespace tessel::pack {
namespace {

using testutil::Concat;
using testutil::Hex;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A written body taken apart, with the attributes in the order they were written and duplicates
// kept, which a map would hide.
struct Body {
  uint8_t level;
  std::string title, message;
  int count;
  Pairs attrs;
};

// Parses a written event body (after the short header) independently of EventPack::Read.
Body ParseBody(const io::Bytes& b) {
  io::DataInputX in(b);
  AbstractPack h;
  h.Read(in);
  Body body;
  body.level = in.ReadByte();
  body.title = in.ReadText();
  body.message = in.ReadText();
  body.count = in.ReadByte();
  for (int i = 0; i < body.count; ++i) {
    // The key needs its own statement: with two reads inside one call, the value could be read
    // first.
    std::string k = in.ReadText();
    body.attrs.emplace_back(k, in.ReadText());
  }
  // Leftover bytes would mean that the count byte announces fewer pairs than were written.
  EXPECT_EQ(in.Available(), 0);
  return body;
}

// Takes a non-const pack because Write stores the reserved attributes into its Attr.
io::Bytes WriteOf(EventPack& p) {
  io::DataOutputX out;
  p.Write(out);
  return out.ToByteArray();
}

Pairs AttrsOf(const EventPack& p) {
  Pairs out;
  for (auto e = p.Attr.Entries(); e.HasMoreElements();) {
    auto ref = e.NextEntry();
    out.emplace_back(ref.GetKey(), ref.GetValue());
  }
  return out;
}

// A body with the given attributes, written by hand.
io::Bytes HandBody(const Pairs& attrs) {
  // The free choice of pairs allows what Write would not produce, such as a repeated key, a
  // missing reserved one or a malformed number.
  io::DataOutputX out;
  AbstractPack{5, 7, 0, 0, 1000}.Write(out);
  out.WriteByte(WARNING).WriteText("t").WriteText("m").WriteByte(
      static_cast<uint8_t>(attrs.size()));
  for (const auto& [k, v] : attrs) out.WriteText(k).WriteText(v);
  return out.ToByteArray();
}

TEST(EventPackTest, ReservedAttributesFollowTheFreeOnes) {
  struct Case {
    std::string uuid;
    bool esca;
    int32_t status, otype;
    Pairs want;
  };
  // An empty uuid gives no "_uuid_" pair at all, while the other three are present even at their
  // default values.
  const std::vector<Case> cases = {
      {"",
       false,
       0,
       0,
       {{"percent", "80"}, {"_esca_", "false"}, {"_status_", "0"}, {"_otype_", "0"}}},
      {"u-1",
       true,
       2,
       18,
       {{"percent", "80"},
        {"_uuid_", "u-1"},
        {"_esca_", "true"},
        {"_status_", "2"},
        {"_otype_", "18"}}},
      {"",
       false,
       -3,
       0,
       {{"percent", "80"}, {"_esca_", "false"}, {"_status_", "-3"}, {"_otype_", "0"}}},
  };
  for (const auto& c : cases) {
    EventPack p;
    p.Level = FATAL;
    p.Title = "HITMAP_VERTICAL";
    p.Message = "slow";
    p.Uuid = c.uuid;
    p.Escalation = c.esca;
    p.Status = c.status;
    p.Otype = c.otype;
    p.Attr.Put("percent", "80");
    const Body body = ParseBody(WriteOf(p));
    EXPECT_EQ(body.level, FATAL);
    EXPECT_EQ(body.title, "HITMAP_VERTICAL");
    EXPECT_EQ(body.message, "slow");
    EXPECT_EQ(body.count, static_cast<int>(c.want.size())) << c.uuid;
    EXPECT_EQ(body.attrs, c.want) << c.uuid;
    // The write leaves the reserved attributes in the map.
    EXPECT_EQ(AttrsOf(p), c.want);
  }
}

TEST(EventPackTest, ExistingReservedKeyKeepsItsPlaceAndRewriteIsStable) {
  EventPack p;
  // The stale text must give way to the field's value, yet the key stays in front of "percent".
  p.Attr.Put("_esca_", "stale");
  p.Attr.Put("percent", "80");
  p.Escalation = true;
  const io::Bytes first = WriteOf(p);
  EXPECT_EQ(ParseBody(first).attrs,
            (Pairs{{"_esca_", "true"}, {"percent", "80"}, {"_status_", "0"}, {"_otype_", "0"}}));
  // After the first write the reserved keys are all in Attr, so the second one replaces values in
  // place and adds nothing.
  EXPECT_EQ(WriteOf(p), first);
}

TEST(EventPackTest, ReadStripsReservedAttributesIntoFields) {
  EventPack p;
  p.SetPCODE(5);
  p.SetOID(7);
  p.SetTime(1000);
  p.Level = INFO;
  p.Title = "HITMAP_HORIZONTAL";
  p.Message = "m";
  p.Attr.Put("percent", "80");
  // The same pack is written twice on purpose. The second pass finds "_esca_", "_status_" and
  // "_otype_" left in Attr by the first, and the new field values must replace those old texts.
  for (const bool with_fields : {false, true}) {
    if (with_fields) {
      p.Uuid = "0f0e";
      p.Escalation = true;
      p.Status = 8;
      p.Otype = OTYPE_WC;
    }
    io::DataOutputX out;
    WritePack(out, p);
    // ToPack picks the class from the type code that WritePack puts first, hence the cast back to
    // EventPack.
    PackPtr r = ToPack(out.View());
    auto* e = dynamic_cast<EventPack*>(r.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(AttrsOf(*e), (Pairs{{"percent", "80"}})) << with_fields;
    EXPECT_EQ(e->Uuid, p.Uuid);
    EXPECT_EQ(e->Escalation, p.Escalation);
    EXPECT_EQ(e->Status, p.Status);
    EXPECT_EQ(e->Otype, p.Otype);
    EXPECT_EQ(e->Level, INFO);
    EXPECT_EQ(e->Title, "HITMAP_HORIZONTAL");
    EXPECT_EQ(e->header.Time, 1000);
  }
}

TEST(EventPackTest, ReservedTextsParsedStrictly) {
  struct Case {
    std::string key, text;
    bool esca;
    int32_t otype, status;
  };
  // Blanks, trailing letters, empty text and numbers beyond int32 give 0, not a partial number.
  // 2147483647 is the largest that still passes.
  const std::vector<Case> cases = {
      {"_otype_", "18", false, 18, 0},   {"_otype_", "abc", false, 0, 0},
      {"_otype_", "18abc", false, 0, 0}, {"_otype_", "", false, 0, 0},
      {"_otype_", " 18", false, 0, 0},   {"_otype_", "99999999999", false, 0, 0},
      {"_status_", "-4", false, 0, -4},  {"_status_", "2147483647", false, 0, 2147483647},
      {"_esca_", "true", true, 0, 0},    {"_esca_", "TRUE", false, 0, 0},
      {"_esca_", "1", false, 0, 0},
  };
  for (const auto& c : cases) {
    EventPack r;
    r.Escalation = !c.esca;  // a present attribute overrides
    // 99 differs from every expected number, so a field that was set to 0 can be told from one
    // that was not touched.
    r.Otype = 99;
    r.Status = 99;
    const io::Bytes b = HandBody({{"a", "1"}, {c.key, c.text}});
    io::DataInputX in(b);
    r.Read(in);
    EXPECT_EQ(AttrsOf(r), (Pairs{{"a", "1"}})) << c.key << "=" << c.text;
    EXPECT_EQ(r.Escalation, c.key == "_esca_" ? c.esca : !c.esca) << c.text;
    EXPECT_EQ(r.Otype, c.key == "_otype_" ? c.otype : 99) << c.text;
    EXPECT_EQ(r.Status, c.key == "_status_" ? c.status : 99) << c.text;
  }
}

TEST(EventPackTest, AbsentReservedAttributesLeaveFieldsAsTheyWere) {
  EventPack r;
  r.Uuid = "kept";
  r.Escalation = true;
  r.Otype = 7;
  r.Status = 3;
  // With no attributes at all, only Level, Title, Message and the header may change.
  const io::Bytes b = HandBody({});
  io::DataInputX in(b);
  r.Read(in);
  EXPECT_EQ(r.Uuid, "kept");
  EXPECT_TRUE(r.Escalation);
  EXPECT_EQ(r.Otype, 7);
  EXPECT_EQ(r.Status, 3);
  EXPECT_EQ(r.Level, WARNING);
}

TEST(EventPackTest, RepeatedKeyOnReadKeepsFirstPlaceAndLastValue) {
  EventPack r;
  // Putting "a" again replaces its value where it stands, so the three pairs sent become two.
  const io::Bytes b = HandBody({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  io::DataInputX in(b);
  r.Read(in);
  EXPECT_EQ(AttrsOf(r), (Pairs{{"a", "3"}, {"b", "2"}}));
}

TEST(EventPackTest, CountBeyondOneByteIsRefusedBeforeAnythingChanges) {
  struct Case {
    int free_attrs;
    bool uuid;
    bool ok;
  };
  // Three reserved attributes always join, the uuid a fourth.
  const std::vector<Case> cases = {
      {252, false, true}, {253, false, false}, {251, true, true}, {252, true, false}};
  for (const auto& c : cases) {
    EventPack p;
    if (c.uuid) p.Uuid = "u";
    for (int i = 0; i < c.free_attrs; ++i) p.Attr.Put("k" + std::to_string(i), "v");
    io::DataOutputX out;
    if (c.ok) {
      p.Write(out);
      EXPECT_EQ(ParseBody(out.ToByteArray()).count, 255) << c.free_attrs;
    } else {
      EXPECT_THROW(p.Write(out), io::WriteError) << c.free_attrs;
      // Zero bytes written and an unchanged map size show that the check comes before the header
      // and before the first Put.
      EXPECT_EQ(out.Size(), 0);
      EXPECT_EQ(p.Attr.Size(), c.free_attrs);
    }
  }
}

TEST(EventPackTest, OversizedTextOnReadFailsWithoutZeroFill) {
  // Title announces 1000 bytes where 2 remain.
  const io::Bytes b =
      Concat({Hex("01 05 00 00 00 07 00 00 00 00 00 00 03 E8 14 FE 00 00 03 E8 61 62")});
  EventPack r;
  io::DataInputX in(b);
  EXPECT_THROW(r.Read(in), io::ReadError);
}

TEST(EventPackTest, SetUuidFillsOnlyAnEmptyOne) {
  EventPack p;
  p.SetUuid();
  ASSERT_EQ(p.Uuid.size(), 36u);
  // In the 8-4-4-4-12 text form, index 14 opens the third group and holds the version digit, 4 for
  // a random UUID.
  EXPECT_EQ(p.Uuid[14], '4');
  const std::string first = p.Uuid;
  p.SetUuid();
  EXPECT_EQ(p.Uuid, first);
}

TEST(EventPackTest, SizeEstimateAndText) {
  EventPack p;
  p.Title = "ab";
  p.Message = "cde";
  p.Attr.Put("x", "1");
  p.Attr.Put("y", "2");
  EXPECT_EQ(p.Size(), 2 + 3 + 40 + 1);
  const std::string s = p.ToString();
  // rfind with position 0 matches at the very start only, so this is a prefix test.
  EXPECT_EQ(s.rfind("ALERT \nPcode= 0", 0), 0u) << s;
  EXPECT_NE(s.find("ab"), std::string::npos);
  EXPECT_NE(s.find("cde"), std::string::npos);
  EXPECT_NE(s.find("x"), std::string::npos);
}

}  // namespace
}  // namespace tessel::pack
