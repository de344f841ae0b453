/*
 * Checks ParamPack's byte form, reading, typed access and text against literal bytes and values.
 * Body and ReadBody hide the default header, so the tables show just Id, Request, Response and the
 * parameters, and KeysOf gives the key order that the merge tests compare. BodyBytes goes both
 * ways from one table, while the read tests also feed bytes Write would not produce, such as a
 * repeated key.
 */
#include "tessel/lang/pack/param_pack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/testutil/hex.h"

namespace tessel::pack {
namespace {

using testutil::Hex;

// The bytes after the 13-byte header of a pack with Pcode 0 and no kind or node.
io::Bytes Body(ParamPack& p) {
  io::DataOutputX out;
  p.Write(out);
  const io::Bytes all = out.Release();
  // A zero Pcode takes one byte, Oid four and Time eight, which makes 13. With Pcode 5 the Decimal
  // takes two bytes, and this cut would leave a header byte in front of Id.
  return io::Bytes(all.begin() + 13, all.end());
}

// A reader over header + body, the header of a new pack (Pcode 0, Oid 0, Time 0).
std::unique_ptr<ParamPack> ReadBody(const io::Bytes& body) {
  io::Bytes all(13, 0);
  all.insert(all.end(), body.begin(), body.end());
  io::DataInputX in(all);
  auto p = std::make_unique<ParamPack>();
  p->Read(in);
  // Left-over bytes would mean that Read stopped short, which the callers' field checks alone
  // could miss.
  EXPECT_EQ(in.Available(), 0);
  return p;
}

std::vector<std::string> KeysOf(const ParamPack& p) {
  std::vector<std::string> keys;
  for (auto e = p.Keys(); e.HasMoreElements();) keys.push_back(e.NextString());
  return keys;
}

TEST(ParamPackTest, BodyBytes) {
  struct Case {
    const char* name;
    int32_t id;
    int64_t request, response;
    std::vector<std::pair<std::string, value::ValuePtr>> params;
    std::string hex;
  };
  // In the second row 02 01 2C is Response 300, 01 02 the count, 01 62 the key b, 32 01 78 code 50
  // with the text x, and 14 01 05 code 20 with the decimal 5.
  const std::vector<Case> cases = {
      {"empty request", 4, 77, 0, {}, "00 00 00 04 01 4D 00 00"},
      {"answer, text then decimal",
       2,
       0,
       300,
       {{"b", value::NewTextValue("x")}, {"a", value::NewDecimalValue(5)}},
       "00 00 00 02 00 02 01 2C 01 02 01 62 32 01 78 01 61 14 01 05"},
      {"negative id and request", -1, -1, 0, {}, "FF FF FF FF 01 FF 00 00"},
      {"null value and empty key",
       0,
       0,
       0,
       {{"", value::NULL_VALUE}},
       "00 00 00 00 00 00 01 01 00 00"},
  };
  for (const auto& c : cases) {
    ParamPack p;
    p.Id = c.id;
    p.Request = c.request;
    p.Response = c.response;
    for (const auto& [k, v] : c.params) p.Put(k, v);
    const io::Bytes body = Body(p);
    EXPECT_EQ(body, Hex(c.hex)) << c.name;

    std::unique_ptr<ParamPack> r = ReadBody(body);
    EXPECT_EQ(r->Id, c.id) << c.name;
    EXPECT_EQ(r->Request, c.request) << c.name;
    EXPECT_EQ(r->Response, c.response) << c.name;
    EXPECT_EQ(r->Size(), static_cast<int>(c.params.size())) << c.name;
    // Writing the read pack again covers the parameters' values and order, which the checks above
    // leave out.
    EXPECT_EQ(Body(*r), body) << c.name;
  }
}

TEST(ParamPackTest, ReadKeepsWireOrderAndMergesRepeatedKeys) {
  struct Case {
    const char* name;
    std::string params_hex;  // count and entries
    std::vector<std::string> keys;
    int64_t a;
  };
  // The second row puts a=1, b=2, then a=3, and the 3 replaces the 1 in place, giving a, b. In the
  // third row 01 FF is the Decimal -1.
  const std::vector<Case> cases = {
      {"b before a", "01 02 01 62 14 01 02 01 61 14 01 01", {"b", "a"}, 1},
      {"repeated a keeps first place, last value",
       "01 03 01 61 14 01 01 01 62 14 01 02 01 61 14 01 03",
       {"a", "b"},
       3},
      {"negative count reads nothing", "01 FF", {}, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ParamPack> p = ReadBody(Hex("00 00 00 01 00 00 " + c.params_hex));
    EXPECT_EQ(KeysOf(*p), c.keys) << c.name;
    EXPECT_EQ(p->GetLong("a"), c.a) << c.name;
  }
}

TEST(ParamPackTest, ReadMergesIntoExistingParameters) {
  io::Bytes all(13, 0);
  const io::Bytes body = Hex("00 00 00 01 00 00 01 02 01 62 14 01 02 01 7A 14 01 09");
  all.insert(all.end(), body.begin(), body.end());
  ParamPack p;
  p.PutLong("z", 1);
  p.PutLong("y", 2);
  io::DataInputX in(all);
  p.Read(in);
  // The input brings b=2 and z=9 to a pack holding z=1 and y=2: z changes where it stands and b
  // goes to the end.
  EXPECT_EQ(KeysOf(p), (std::vector<std::string>{"z", "y", "b"}));
  EXPECT_EQ(p.GetLong("z"), 9);
}

TEST(ParamPackTest, TypedGetters) {
  ParamPack p;
  auto inner = value::NewMapValue();
  inner->PutLong("n", 1);
  p.Put("dec", value::NewDecimalValue(12));
  p.PutString("text", "12");
  p.Put("int", value::NewIntValue(12));
  p.Put("long", value::NewLongValue(12));
  p.Put("map", inner);
  p.Put("null", value::NULL_VALUE);
  p.Put("list", std::make_shared<value::ListValue>());

  struct Case {
    const char* key;
    std::string text;
    int64_t number;
    bool map_throws;
  };
  // The number 12 is stored under four codes, and just the decimal one answers GetLong, as nothing
  // is converted. GetMap tells a missing key (nullptr) from a present NULL_VALUE (raises).
  const std::vector<Case> cases = {
      {"dec", "", 12, true}, {"text", "12", 0, true},  {"int", "", 0, true},
      {"long", "", 0, true}, {"map", "", 0, false},    {"null", "", 0, true},
      {"list", "", 0, true}, {"absent", "", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.GetString(c.key), c.text) << c.key;
    EXPECT_EQ(p.GetLong(c.key), c.number) << c.key;
    if (c.map_throws) {
      EXPECT_THROW(p.GetMap(c.key), value::ValueError) << c.key;
    } else {
      EXPECT_NO_THROW(p.GetMap(c.key)) << c.key;
    }
  }
  // This compares pointers: the pack hands back the very map that was put in, not a copy.
  EXPECT_EQ(p.GetMap("map"), inner);
  EXPECT_EQ(p.GetMap("absent"), nullptr);
  EXPECT_EQ(p.Get("absent").get(), value::NULL_VALUE.get());
  EXPECT_EQ(p.Get("dec")->GetValueType(), value::VALUE_DECIMAL);
}

TEST(ParamPackTest, ToResponse) {
  struct Case {
    int64_t request, response, want_request, want_response;
  };
  // Zero alone means that no request is pending, so -3 moves like 77, while Request 0 leaves
  // Response 5 alone.
  const std::vector<Case> cases = {
      {77, 0, 0, 77},
      {0, 5, 0, 5},
      {-3, 9, 0, -3},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ParamPack p;
    p.Request = c.request;
    p.Response = c.response;
    EXPECT_EQ(&p.ToResponse(), &p);
    EXPECT_EQ(p.Request, c.want_request) << c.request;
    EXPECT_EQ(p.Response, c.want_response) << c.request;
  }
}

TEST(ParamPackTest, PutAndSetMapValueKeepPlaces) {
  ParamPack p;
  p.PutLong("a", 1);
  p.PutString("b", "x");
  p.PutLong("a", 2);  // present key: keeps its place
  auto m = value::NewMapValue();
  m->PutLong("c", 3);
  m->PutLong("b", 4);
  EXPECT_EQ(&p.SetMapValue(m), &p);
  EXPECT_EQ(&p.SetMapValue(nullptr), &p);
  EXPECT_EQ(KeysOf(p), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.GetLong("a"), 2);
  EXPECT_EQ(p.GetLong("b"), 4);
  EXPECT_EQ(p.Size(), 3);
  p.Clear();
  EXPECT_EQ(p.Size(), 0);
  EXPECT_TRUE(KeysOf(p).empty());
}

TEST(ParamPackTest, ParameterWithoutValueFailsTheWriteAndWritesNothing) {
  ParamPack p;
  p.PutLong("a", 1);
  // The valid parameter a comes first, so a writer that checked values on the way would have
  // appended bytes before reaching the hole.
  p.Put("hole", nullptr);
  io::DataOutputX out;
  out.WriteByte(0xEE);  // what a batch writer already holds stays as it was
  EXPECT_THROW(p.Write(out), io::WriteError);
  EXPECT_EQ(out.ToByteArray(), io::Bytes{0xEE});
  EXPECT_THROW(ToBytesPack(p), io::WriteError);
}

TEST(ParamPackTest, ToStringText) {
  ParamPack p;
  p.Id = 4;
  p.Request = 77;
  p.PutLong("a", 1);
  p.PutString("b", "x");
  EXPECT_EQ(p.ToString(),
            "ParamPack\nPcode= 0 ,Oid= 0 ,Okind= 0 ,ONode= 0 ,Time= 0\n"
            "\nId=4\nRequest=77\nResponse=0\n{a=1, b=x}");
}

}  // namespace
}  // namespace tessel::pack
