/*
 * Checks the byte forms of the step records in both directions against hex texts. Cases pairs a
 * factory with the expected bytes, and two tests share that table: one writes the built step, the
 * other reads the bytes, writes them again and compares the shared fields with a second, freshly
 * built step. The HTTP call step is tested apart, because its tail depends on a version. The
 * remaining tests cover tolerant reads, type codes with elapsed times, and the flags, which stay
 * out of the bytes.
 */
#include "tessel/lang/step/step_types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/io/io_error.h"
#include "tessel/lang/step/step_reader.h"
#include "tessel/lang/step/step_writer.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/hash/hash.h"

namespace tessel::step {
namespace {

using testutil::Hex;
using testutil::ToHex;

// The type code comes first here, since WriteStep puts it ahead of the body; a test that wants the
// bare body calls Write on the step instead.
io::Bytes Written(const Step& step) {
  io::DataOutputX out;
  WriteStep(out, step);
  return out.Release();
}

// Sets the three fields that open a body and then lets fill set those of T. T has to be named at
// the call, because the result is a plain Step pointer and a lambda gives the compiler nothing to
// deduce it from.
template <typename T>
std::unique_ptr<Step> Make(int32_t parent, int32_t index, int32_t start,
                           const std::function<void(T&)>& fill) {
  auto s = std::make_unique<T>();
  s->SetParent(parent);
  s->SetIndex(index);
  s->SetStartTime(start);
  fill(*s);
  return s;
}

struct Case {
  const char* name;
  // A factory rather than a step, because the braced list in Cases copies its elements and a
  // unique_ptr cannot be copied. It also lets a test build the same step again for comparison.
  std::function<std::unique_ptr<Step>()> make;
  std::string hex;  // type code, then the body
};

// Every record with every field set to a value that exercises its width and sign; the bytes are
// worked out by hand from the body layouts.
std::vector<Case> Cases() {
  // A Decimal in these texts is a length byte and that many big-endian two's-complement bytes,
  // with zero as the single byte 00. After the type code come parent, index and start time: in the
  // first row 01FF is -1, 010A is 10 and 00 is 0, followed by hash 00, elapsed 0105 and error 00.
  return {
      {"dbc",
       [] {
         return Make<DBCStep>(-1, 10, 0, [](DBCStep& s) {
           s.Hash = 0;
           s.Elapsed = 5;
           s.Error = 0;
         });
       },
       "08 01FF 010A 00 00 0105 00"},
      {"dbc wide",
       [] {
         // The start time 128 needs two bytes, 020080, because the single byte 80 would read as
         // -128.
         return Make<DBCStep>(INT32_MIN, INT32_MAX, 128, [](DBCStep& s) {
           s.Hash = hash::HashStr("abc");
           // One below the 16-bit range, so it takes three bytes, FF7FFF; the 32767 in Error is
           // the largest value that still fits two.
           s.Elapsed = -32769;
           s.Error = 32767;
         });
       },
       "08 0480000000 047FFFFFFF 020080 04352441C2 03FF7FFF 027FFF"},
      {"resultset",
       [] {
         return Make<ResultSetStep>(2, 3, 300, [](ResultSetStep& s) {
           s.Dbc = -2;
           s.SqlHash = 0x12345678;
           s.Elapsed = 7;
           s.Fetch = 128;
         });
       },
       "03 0102 0103 02012C 01FE 0412345678 0107 020080"},
      {"socket",
       [] {
         return Make<SocketStep>(-1, 1, 0, [](SocketStep& s) {
           // Written as a blob: the length 04, then the four address bytes.
           s.IpAddr = {10, 0, 0, 1};
           s.Port = 6600;
           s.Elapsed = 3;
           // One below INT32_MIN, which forces the five-byte form 05FF7FFFFFFF.
           s.Error = -2147483649LL;
         });
       },
       "05 01FF 0101 00 040A000001 0219C8 0103 05FF7FFFFFFF"},
      {"socket without address", [] { return Make<SocketStep>(0, 0, 0, [](SocketStep&) {}); },
       "05 00 00 00 00 00 00 00"},
      {"active stack",
       [] {
         return Make<ActiveStackStep>(0, 4, 1000, [](ActiveStackStep& s) {
           // Seq takes eight fixed bytes with no length in front. The next row shows the
           // difference with -1: eight times FF, where a Decimal would be 01FF.
           s.Seq = 0x0102030405060708LL;
           s.HasCallstack = true;
         });
       },
       "06 00 0104 0203E8 0102030405060708 01"},
      {"active stack without pack",
       [] { return Make<ActiveStackStep>(0, 0, 0, [](ActiveStackStep& s) { s.Seq = -1; }); },
       "06 00 00 00 FFFFFFFFFFFFFFFF 00"},
      {"message",
       [] {
         return Make<MessageStep>(1, 2, 5, [](MessageStep& s) {
           s.Hash = INT32_MIN;
           // 40000 is 9C40 in hex with its top bit set, so a 00 byte goes in front to keep it
           // positive: 03009C40.
           s.Time = 40000;
           s.Value = -1;
           s.Desc = "hi";
         });
       },
       "07 0101 0102 0105 0480000000 03009C40 01FF 026869"},
      {"secure message",
       [] {
         return Make<SecureMsgStep>(-1, 6, 0, [](SecureMsgStep& s) {
           s.Hash = 891568578;
           // Opt and Crc are one raw byte apiece, 01 and 5A, without the length byte that a
           // Decimal such as Hash carries.
           s.Opt = 1;
           s.Crc = 0x5A;
           s.Value = {0xAA, 0xBB, 0xCC};
         });
       },
       "0F 01FF 0106 00 04352441C2 01 5A 03AABBCC"},
      {"method without component",
       [] {
         return Make<MethodStepX>(-1, 7, 12, [](MethodStepX& s) {
           s.Hash = INT32_MAX;
           s.Elapsed = 250;
           s.StartCpu = 0;
           s.StartMem = -100000;
           // The stack is a two-byte count and four bytes per entry: 0002, 00000001, FFFFFFFF. The
           // 00 right after the start time is the lead byte, which says that no texts follow the
           // stack.
           s.Stack = {1, -1};
         });
       },
       "11 01FF 0107 010C 00 047FFFFFFF 0200FA 00 03FE7960 0002 00000001 FFFFFFFF"},
      {"method with component",
       [] {
         return Make<MethodStepX>(0, 1, 0, [](MethodStepX& s) {
           s.Hash = 9;
           // A Component turns the lead byte to 01 and puts both texts after the stack, 026462 for
           // "db" and 0145 for "E". As the next two rows show, an empty Exception is still written
           // beside a Component, while a filled one is dropped without it.
           s.Component = "db";
           s.Exception = "E";
         });
       },
       "11 00 0101 00 01 0109 00 00 00 0000 026462 0145"},
      {"method with component and empty exception",
       [] { return Make<MethodStepX>(0, 1, 0, [](MethodStepX& s) { s.Component = "c"; }); },
       "11 00 0101 00 01 00 00 00 00 0000 0163 00"},
      {"method loses exception without component",
       [] { return Make<MethodStepX>(0, 1, 0, [](MethodStepX& s) { s.Exception = "lost"; }); },
       "11 00 0101 00 00 00 00 00 00 0000"},
      {"sql",
       [] {
         return Make<SqlStepX>(3, 8, 20, [](SqlStepX& s) {
           s.Xtype = SQL_XTYPE_METHOD_QUERY;
           s.Hash = 100;
           s.Elapsed = 1500;
           s.Error = 0x123456789ALL;
           s.Dbc = -5;
           s.P1 = {1, 2};
           s.Pcrc = 3;
           s.StartCpu = 9;
           // 2^40 lies beyond the five-byte range and the next width is eight, hence 08 and eight
           // bytes.
           s.StartMem = int64_t{1} << 40;
           s.Stack = {7};
         });
       },
       "12 0103 0108 0114 00 0164 0205DC 05123456789A 30 01FB 020102 00 03 0109 "
       "080000010000000000 0001 00000007"},
      {"sql prepared update, empty",
       [] {
         return Make<SqlStepX>(0, 0, 0, [](SqlStepX& s) {
           // Both constants are combined in the single Xtype byte, 21 in hex.
           s.Xtype = SQL_XTYPE_PREPARED | SQL_XTYPE_METHOD_UPDATE;
           // This 01FF is a blob of one byte, not the Decimal -1 that looks the same in other
           // rows.
           s.P2 = {0xFF};
         });
       },
       "12 00 00 00 00 00 00 00 21 00 00 01FF 00 00 00 0000"},
  };
}

TEST(StepTypesTest, BodiesMatchTheirLayouts) {
  for (const Case& c : Cases()) {
    const auto step = c.make();
    // Both sides pass through ToHex, so the grouping by field in the table has no effect on the
    // comparison.
    EXPECT_EQ(ToHex(Written(*step)), ToHex(Hex(c.hex))) << c.name;
  }
}

TEST(StepTypesTest, BodiesReadBackToTheSameBytes) {
  for (const Case& c : Cases()) {
    const io::Bytes bytes = Hex(c.hex);
    io::DataInputX in(bytes);
    const auto step = ReadStep(in);
    // Bytes left over would mean that the reader takes less than the writer puts out.
    EXPECT_EQ(in.Available(), 0) << c.name;
    EXPECT_EQ(ToHex(Written(*step)), ToHex(bytes)) << c.name;
    // The getters are checked too, because a reader and a writer that swapped two fields in the
    // same way would still reproduce the bytes.
    const auto original = c.make();
    EXPECT_EQ(step->GetParent(), original->GetParent()) << c.name;
    EXPECT_EQ(step->GetIndex(), original->GetIndex()) << c.name;
    EXPECT_EQ(step->GetStartTime(), original->GetStartTime()) << c.name;
    EXPECT_EQ(step->GetElapsed(), original->GetElapsed()) << c.name;
  }
}

// Version changes only the tail after the stack; Elapsed and Error precede Host and Port.
TEST(StepTypesTest, HttpcTailPerVersion) {
  // %V marks the place of the version byte. After it come Url, Elapsed 77 (014D), Error 1, Host 2,
  // Port 443 (0201BB), one field left at its default, StartCpu -1, StartMem 70000 (03011170) and
  // an empty stack (0000).
  const std::string head =
      "13 01FF 0109 0121 %V 0401020304 014D 0101 0102 0201BB 00 01FF 03011170 0000";
  struct Tail {
    uint8_t version;
    std::string tail;
  };
  // Version 1 ends in a lone 00 even though StepId is set below. Version 2 carries StepId, Driver,
  // an empty text and Param; the other rows end at the stack.
  const std::vector<Tail> tails = {
      {0, ""}, {1, "00"}, {2, "081122334455667788 0164 00 03703D31"}, {3, ""}, {255, ""},
  };
  for (const Tail& t : tails) {
    HttpcStepX s;
    s.SetParent(-1);
    s.SetIndex(9);
    s.SetStartTime(33);
    s.Version = t.version;
    s.Url = 0x01020304;
    s.Host = 2;
    s.Port = 443;
    s.Elapsed = 77;
    s.Error = 1;
    s.StartCpu = -1;
    s.StartMem = 70000;
    s.StepId = 0x1122334455667788LL;
    s.Driver = "d";
    s.Param = "p=1";
    std::string expected = head;
    char v[3];
    std::snprintf(v, sizeof v, "%02X", t.version);
    expected.replace(expected.find("%V"), 2, v);
    expected += " " + t.tail;
    const io::Bytes bytes = Written(s);
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(expected))) << int{t.version};

    // Read into a step of the same version: every written field comes back.
    HttpcStepX back;
    // Read does not take the version over from the body, so without this line back would write
    // itself with the tail of the default version.
    back.Version = t.version;
    io::DataInputX in(bytes);
    // Read starts at the body, so the type code has to be taken off first.
    EXPECT_EQ(in.ReadByte(), STEP_HTTPCALL_X);
    back.Read(in);
    EXPECT_EQ(in.Available(), 0) << int{t.version};
    EXPECT_EQ(Written(back), bytes) << int{t.version};
  }
}

// The version byte in the body selects the layout, while the Version of the reading step stays as
// it was: v0 picks up the four tail fields of a version 2 body and remains at 0.
TEST(StepTypesTest, HttpcReadKeepsItsOwnVersion) {
  HttpcStepX v2;
  v2.StepId = -7;
  v2.Driver = "curl";
  v2.OriginUrl = "/a";
  v2.Param = "q";
  io::DataOutputX out;
  v2.Write(out);
  const io::Bytes body = out.Release();

  HttpcStepX v0;
  v0.Version = 0;
  io::DataInputX in(body);
  v0.Read(in);
  EXPECT_EQ(in.Available(), 0);
  EXPECT_EQ(v0.Version, 0);
  EXPECT_EQ(v0.StepId, -7);
  EXPECT_EQ(v0.Driver, "curl");
  EXPECT_EQ(v0.OriginUrl, "/a");
  EXPECT_EQ(v0.Param, "q");

  // A version-1 body carries one Decimal after the stack, which is dropped.
  const io::Bytes v1body = Hex("00 00 00 01 00 00 00 00 00 00 00 00 00 00 0105");
  HttpcStepX into;
  // A marker: if the dropped Decimal, 5, landed in StepId, the 42 would be gone.
  into.StepId = 42;
  io::DataInputX in1(v1body);
  into.Read(in1);
  EXPECT_EQ(in1.Available(), 0);
  EXPECT_EQ(into.StepId, 42);
  EXPECT_EQ(into.Version, HTTPC_STEP_DEFAULT_VERSION);
}

TEST(StepTypesTest, ReaderLeniencies) {
  {
    // HasCallstack is true only for the byte 1.
    ActiveStackStep s;
    const io::Bytes body = Hex("00 00 00 0000000000000001 02");
    io::DataInputX in(body);
    s.Read(in);
    EXPECT_EQ(s.Seq, 1);
    EXPECT_FALSE(s.HasCallstack);
  }
  {
    // A leading byte 0 keeps the texts the step already had; any other value reads them.
    MethodStepX s;
    s.Component = "keep";
    s.Exception = "me";
    const io::Bytes body = Hex("00 00 00 00 0105 00 00 00 0000");
    io::DataInputX in(body);
    s.Read(in);
    EXPECT_EQ(s.Hash, 5);
    EXPECT_EQ(s.Component, "keep");
    EXPECT_EQ(s.Exception, "me");
    // The lead byte is 07 here, and the same step is read again, so "a" and "b" replace the texts
    // it had kept.
    const io::Bytes with = Hex("00 00 00 07 00 00 00 00 0000 0161 0162");
    io::DataInputX in2(with);
    s.Read(in2);
    EXPECT_EQ(s.Component, "a");
    EXPECT_EQ(s.Exception, "b");
  }
  {
    // The leading byte of a SQL body is ignored.
    SqlStepX s;
    const io::Bytes body = Hex("00 00 00 09 0164 00 00 00 00 00 00 00 00 00 0000");
    io::DataInputX in(body);
    s.Read(in);
    EXPECT_EQ(s.Hash, 100);
    EXPECT_EQ(in.Available(), 0);
  }
  {
    // A 32-bit field keeps the low 32 bits of a wider Decimal.
    ResultSetStep s;
    // 0100000007 is 2^32 + 7 and leaves 7. The low half of the second value is 80000000, which is
    // INT32_MIN as a signed number.
    const io::Bytes body = Hex("00 00 00 050100000007 08FFFFFFFF80000000 00 00");
    io::DataInputX in(body);
    s.Read(in);
    EXPECT_EQ(s.Dbc, 7);
    EXPECT_EQ(s.SqlHash, INT32_MIN);
  }
}

TEST(StepTypesTest, StepTypeAndElapsedPerRecord) {
  struct Row {
    std::unique_ptr<Step> step;
    uint8_t type;
    int32_t elapsed;
  };
  std::vector<Row> rows;
  auto rs = NewResultSetStep();
  rs->Elapsed = 11;
  rows.push_back({std::move(rs), 3, 11});
  auto sock = NewSocketStep();
  sock->Elapsed = 12;
  rows.push_back({std::move(sock), 5, 12});
  rows.push_back({NewActiveStackStep(), 6, 0});
  auto msg = NewMessageStep();
  // Time does not count as elapsed time: GetElapsed gives 0 for this step despite the 99.
  msg->Time = 99;
  rows.push_back({std::move(msg), 7, 0});
  auto dbc = NewDBCStep();
  dbc->Elapsed = 13;
  rows.push_back({std::move(dbc), 8, 13});
  rows.push_back({NewSecureMsgStep(), 15, 0});
  auto m = NewMethodStepX();
  m->Elapsed = 14;
  rows.push_back({std::move(m), 17, 14});
  auto sql = NewSqlStepX();
  sql->Elapsed = 15;
  rows.push_back({std::move(sql), 18, 15});
  auto h = NewHttpcStepX();
  h->Elapsed = 16;
  rows.push_back({std::move(h), 19, 16});
  for (const Row& r : rows) {
    EXPECT_EQ(r.step->GetStepType(), r.type);
    EXPECT_EQ(r.step->GetElapsed(), r.elapsed) << int{r.type};
    EXPECT_EQ(CreateStep(r.type)->GetStepType(), r.type);
  }
  EXPECT_EQ(NewHttpcStepX()->Version, 2);
}

TEST(StepTypesTest, FlagsUseTheLowEightBits) {
  DBCStep s;
  EXPECT_FALSE(s.IsTrue(FLAG_ALREADY_SET_INDEX));
  s.SetTrue(FLAG_ALREADY_SET_INDEX);
  EXPECT_TRUE(s.IsTrue(2));
  // 258 is 256 + 2, and its low eight bits are the flag set above.
  EXPECT_TRUE(s.IsTrue(258));
  EXPECT_FALSE(s.IsTrue(SINGLE_LINE_DISPLAY));
  EXPECT_FALSE(s.IsTrue(256 + 1));
  s.SetTrue(256 + 1);  // only bit 0 lands
  EXPECT_TRUE(s.IsTrue(SINGLE_LINE_DISPLAY));
  EXPECT_FALSE(s.IsTrue(FLAG_NORMAL));
  // Flags and Drop never reach the bytes.
  DBCStep plain;
  s.SetDrop(true);
  EXPECT_TRUE(s.GetDrop());
  EXPECT_EQ(Written(s), Written(plain));
}

TEST(StepTypesTest, SecureOptIsTheBodyByteNotTheFlags) {
  SecureMsgStep s;
  s.SetTrue(FLAG_ALREADY_SET_INDEX);
  EXPECT_EQ(s.Opt, 0);
  // After the code 0F come the three shared fields, hash, Opt, Crc and the empty blob; the flag
  // shows up in none of them.
  EXPECT_EQ(ToHex(Written(s)), "0F 00 00 00 00 00 00 00");
}

}  // namespace
}  // namespace tessel::step
