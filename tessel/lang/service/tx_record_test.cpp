/*
 * Pins the byte form of TxRecord and its behaviour at the edges: refused versions, short and
 * overlong bodies, optional groups and Fields that cannot be written. Layout tests compare with
 * hand-written bytes or look at fixed body offsets, which hold only while the numbers before them
 * stay 0. Other tests send a record through ToBytes and ToObject and compare the results. BodyOf
 * and Wrap take the version and Blob off and put them back on, so a test can alter the body or the
 * version by itself. A change to the body layout means updating the offsets, the sizes and the
 * literal bytes together.
 */
#include "tessel/lang/service/tx_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/io/io_error.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"

namespace tessel::service {
namespace {

// Body offsets of a record whose numbers before them are all small (one-byte Decimals).
constexpr size_t kIpAddrAt = 23;      // Long Txid, 12 Decimals, Bool, 2 Decimals
constexpr size_t kTraceGroupAt = 31;  // then Int IpAddr and 4 Decimals
// 31 bytes up to the trace group, 2 group bytes and 20 more fields that take one zero byte each:
// 31 + 2 + 20 = 53.
constexpr size_t kNewBodySize = 53;

// A record with every group filled and numbers of several widths.
TxRecord Full() {
  TxRecord r;
  r.Txid = -1234567890123LL;
  r.EndTime = 1700000000123LL;
  r.Service = -42;
  // Needs two value bytes as a Decimal, unlike the small numbers around it.
  r.Elapsed = 300;
  r.Error = 77;
  r.CpuTime = -1;
  r.Malloc = 1LL << 40;
  r.SqlCount = 1;
  r.SqlTime = 2;
  r.SqlFetchCount = 3;
  r.SqlFetchTime = 4;
  r.HttpcCount = 5;
  r.HttpcTime = 6;
  r.Active = true;
  r.StepsDataPos = 0;
  // The lowest 32-bit value shows that the sign survives the trip through a 64-bit Decimal and
  // back.
  r.Cipher = INT32_MIN;
  r.IpAddr = 0x7F000001;
  r.WClientId = 99;
  r.UserAgent = 10;
  r.Referer = 11;
  r.Status = 200;
  // Equals the hash setUuid gives for "abc", the Uuid below. Writing and reading do not tie the
  // two fields together, so both are set by hand.
  r.Mtid = 1098620059330LL;
  r.Mdepth = 2;
  r.Mcaller = -5;
  r.McallerPcode = 8;
  // Zeros inside a group that is present: the non-zero McallerPcode alone causes these to be
  // written.
  r.McallerOkind = 0;
  r.McallerOid = 0;
  r.McallerSpec = 0;
  r.McallerUrl = 12;
  r.MthisSpec = 13;
  r.HttpMethod = 2;
  r.Domain = 14;
  r.Fields = value::NewMapValue();
  // Inserted as "b" before "a", so a map that sorted its keys would be noticed in the round trip.
  r.Fields->PutString("b", "x");
  r.Fields->PutLong("a", 5);
  r.Login = 15;
  // Must not be 0: with Error 77, reading would turn NONE into WARNING and the bytes written again
  // would differ.
  r.ErrorLevel = 10;
  r.Oid = 16;
  r.Okind = 17;
  r.Onode = 18;
  r.Uuid = "abc";
  r.DbcTime = 19;
  r.Apdex = 2;
  r.McallerStepId = 20;
  r.OriginUrl = "/origin?q=1";
  r.StepSplitCount = 21;
  r.MethodCount = 22;
  r.MethodTime = 23;
  r.AppCtx = "ctx";
  r.TxName = "/path";
  r.ErrorClass = "E";
  // The last three bytes of the body; the short-body test cuts into this text.
  r.ErrorMessage = "xyz";
  return r;
}

// The body of a record's byte form (the bytes inside its Blob).
io::Bytes BodyOf(const TxRecord& r) {
  const io::Bytes all = r.ToBytes();
  io::DataInputX in(all);
  EXPECT_EQ(in.ReadByte(), kTxRecordVersion);
  io::Bytes body = in.ReadBlob();
  // The record must end with its Blob, with nothing written behind it.
  EXPECT_EQ(in.Available(), 0);
  return body;
}

// Builds byte forms that Write itself does not produce, such as other versions or edited bodies.
io::Bytes Wrap(uint8_t version, const io::Bytes& body) {
  io::DataOutputX out;
  out.WriteByte(version).WriteBlob(body);
  return out.Release();
}

void ExpectSameRecord(const TxRecord& a, const TxRecord& b) {
  // Comparing the bytes covers each field that WriteBody writes for these records. It cannot see
  // one that is left out, such as Mdepth while Mtid is 0.
  EXPECT_EQ(a.ToBytes(), b.ToBytes());
  EXPECT_EQ(a.Txid, b.Txid);
  EXPECT_EQ(a.Mtid, b.Mtid);
  EXPECT_EQ(a.McallerPcode, b.McallerPcode);
  EXPECT_EQ(a.ErrorMessage, b.ErrorMessage);
}

TEST(TxRecordTest, NewRecordBytes) {
  // Version 10, then the Blob length 53 (0x35) in a single byte; the body of a new record is all
  // zeros.
  io::Bytes want = {0x0A, 0x35};
  want.resize(2 + kNewBodySize, 0x00);
  EXPECT_EQ(NewTxRecord()->ToBytes(), want);
  EXPECT_EQ(want.size(), 55u);
}

// Every field of the record holds its own value, so that two fields of the same form written
// (and read) in each other's place show up; a round trip alone cannot see such a swap.
TEST(TxRecordTest, EveryFieldInItsPlace) {
  TxRecord r;
  r.Txid = 0x0102030405060708;
  // The Decimal fields count from 1 to 37 in body order, which lets the check after reading run as
  // a loop. Fields of other forms get values of their own.
  r.EndTime = 1;
  r.Service = 2;
  r.Elapsed = 3;
  r.Error = 4;
  r.CpuTime = 5;
  r.Malloc = 6;
  r.SqlCount = 7;
  r.SqlTime = 8;
  r.SqlFetchCount = 9;
  r.SqlFetchTime = 10;
  r.HttpcCount = 11;
  r.HttpcTime = 12;
  r.Active = true;
  r.StepsDataPos = 13;
  r.Cipher = 14;
  r.IpAddr = 0x0A0B0C0D;
  r.WClientId = 15;
  r.UserAgent = 16;
  r.Referer = 17;
  r.Status = 18;
  r.Mtid = 19;
  r.Mdepth = 20;
  r.Mcaller = 21;
  r.McallerPcode = 22;
  r.McallerOkind = 23;
  r.McallerOid = 24;
  r.McallerSpec = 25;
  r.McallerUrl = 26;
  r.MthisSpec = 27;
  r.HttpMethod = 3;
  r.Domain = 28;
  r.Fields = value::NewMapValue();
  r.Fields->PutString("f", "v");
  r.Login = 29;
  r.ErrorLevel = INFO;
  r.Oid = 30;
  r.Okind = 31;
  r.Onode = 32;
  r.Uuid = "u";
  r.DbcTime = 33;
  r.Apdex = 2;
  r.McallerStepId = 34;
  r.OriginUrl = "o";
  r.StepSplitCount = 35;
  r.MethodCount = 36;
  r.MethodTime = 37;
  r.AppCtx = "a";
  r.TxName = "n";
  r.ErrorClass = "c";
  r.ErrorMessage = "m";

  // Written by hand so that it does not depend on the writer. A small Decimal is a 0x01 byte and
  // then the value: StepsDataPos 13 is 0x01, 0x0D. A short Text is its length and then its
  // characters: "u" is 0x01, 'u'.
  const io::Bytes body = {
      0x01, 0x02, 0x03, 0x04,
      0x05, 0x06, 0x07, 0x08,  // Txid
      0x01, 0x01, 0x01, 0x02,
      0x01, 0x03, 0x01, 0x04,  // EndTime, Service, Elapsed, Error
      0x01, 0x05, 0x01, 0x06,  // CpuTime, Malloc
      0x01, 0x07, 0x01, 0x08,
      0x01, 0x09, 0x01, 0x0A,  // SqlCount, SqlTime, SqlFetchCount/Time
      0x01, 0x0B, 0x01, 0x0C,  // HttpcCount, HttpcTime
      0x01,                    // Active
      0x01, 0x0D, 0x01, 0x0E,  // StepsDataPos, Cipher
      0x0A, 0x0B, 0x0C, 0x0D,  // IpAddr
      0x01, 0x0F, 0x01, 0x10,
      0x01, 0x11, 0x01, 0x12,  // WClientId, UserAgent, Referer, Status
      0x01, 0x01, 0x13, 0x01,
      0x14, 0x01, 0x15,  // trace group: Mtid, Mdepth, Mcaller
      0x06, 0x01, 0x16, 0x01,
      0x17, 0x01, 0x18,  // caller group: Pcode, Okind, Oid,
      0x01, 0x19, 0x01, 0x1A,
      0x01, 0x1B,        //   Spec, Url, MthisSpec
      0x03, 0x01, 0x1C,  // HttpMethod, Domain
      0x01, 0x01, 'f',  value::VALUE_TEXT,
      0x01, 'v',         // Fields
      0x01, 0x1D, 0x0A,  // Login, ErrorLevel
      0x01, 0x1E, 0x01, 0x1F,
      0x01, 0x20,  // Oid, Okind, Onode
      0x01, 'u',  0x01, 0x21,
      0x02, 0x01, 0x22,  // Uuid, DbcTime, Apdex, McallerStepId
      0x01, 'o',         // OriginUrl
      0x01, 0x23, 0x01, 0x24,
      0x01, 0x25,  // StepSplitCount, MethodCount, MethodTime
      0x01, 'a',  0x01, 'n',
      0x01, 'c',  0x01, 'm',  // AppCtx, TxName, ErrorClass, ErrorMessage
  };
  // The writing side on its own: the literal bytes would expose a swap that WriteBody and ReadBody
  // share.
  EXPECT_EQ(r.ToBytes(), Wrap(kTxRecordVersion, body));

  // The reading side on its own, fed from the same literal bytes and not from the writer's output.
  TxRecord b;
  b.ToObject(Wrap(kTxRecordVersion, body));
  // Listed in body order, since the loop expects got[0], EndTime, to be 1 and got[36], MethodTime,
  // to be 37. A new Decimal field has to be added at its place here too.
  const int64_t got[] = {
      b.EndTime,     b.Service,      b.Elapsed,      b.Error,         b.CpuTime,
      b.Malloc,      b.SqlCount,     b.SqlTime,      b.SqlFetchCount, b.SqlFetchTime,
      b.HttpcCount,  b.HttpcTime,    b.StepsDataPos, b.Cipher,        b.WClientId,
      b.UserAgent,   b.Referer,      b.Status,       b.Mtid,          b.Mdepth,
      b.Mcaller,     b.McallerPcode, b.McallerOkind, b.McallerOid,    b.McallerSpec,
      b.McallerUrl,  b.MthisSpec,    b.Domain,       b.Login,         b.Oid,
      b.Okind,       b.Onode,        b.DbcTime,      b.McallerStepId, b.StepSplitCount,
      b.MethodCount, b.MethodTime};
  for (size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], static_cast<int64_t>(i + 1));
  EXPECT_EQ(b.Txid, 0x0102030405060708);
  EXPECT_TRUE(b.Active);
  EXPECT_EQ(b.IpAddr, 0x0A0B0C0D);
  EXPECT_EQ(b.HttpMethod, 3);
  EXPECT_EQ(b.ErrorLevel, INFO);
  EXPECT_EQ(b.Apdex, 2);
  ASSERT_TRUE(b.Fields);
  EXPECT_EQ(b.Fields->GetString("f"), "v");
  const std::string texts[] = {b.Uuid,   b.OriginUrl,  b.AppCtx,
                               b.TxName, b.ErrorClass, b.ErrorMessage};
  const std::string want_texts[] = {"u", "o", "a", "n", "c", "m"};
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(texts[i], want_texts[i]);
}

TEST(TxRecordTest, FullRecordRoundTrip) {
  // The non-zero ErrorLevel and Mtid matter here: nothing is adjusted or dropped on the way, so
  // the bytes written again must match.
  const TxRecord r = Full();
  TxRecord back;
  back.ToObject(r.ToBytes());
  ExpectSameRecord(back, r);
  EXPECT_EQ(back.IpAddr, 0x7F000001);
  EXPECT_EQ(back.Cipher, INT32_MIN);
  EXPECT_EQ(back.Mdepth, 2);
  EXPECT_EQ(back.Mcaller, -5);
  EXPECT_EQ(back.McallerUrl, 12);
  EXPECT_EQ(back.MthisSpec, 13);
  EXPECT_EQ(back.OriginUrl, "/origin?q=1");
  ASSERT_TRUE(back.Fields);
  EXPECT_EQ(back.Fields->Keys().NextString(), "b");  // insertion order kept
  EXPECT_EQ(back.Fields->GetString("b"), "x");
  EXPECT_EQ(back.Fields->GetLong("a"), 5);
}

TEST(TxRecordTest, VersionByte) {
  const io::Bytes body = BodyOf(Full());
  struct Case {
    uint8_t version;
    bool read;
  };
  // 9 and 10 are the two sides of the limit; 255 is the highest value the byte can hold. The body
  // is the same in each case, so only the version decides.
  const Case cases[] = {{0, false}, {9, false}, {10, true}, {11, true}, {200, true}, {255, true}};
  for (const Case& c : cases) {
    TxRecord r;
    r.Txid = 4242;  // stays when the version is refused
    io::Bytes bytes = Wrap(c.version, body);
    if (c.read) {
      r.ToObject(bytes);
      ExpectSameRecord(r, Full());
    } else {
      try {
        r.ToObject(bytes);
        // Reached only when no exception came, which would otherwise pass unnoticed.
        ADD_FAILURE() << "version " << int{c.version} << " was read";
      } catch (const io::ReadError& e) {
        EXPECT_STREQ(e.what(), "not supported version TxRecord");
      }
      // The version is checked before the Blob is read, so a refused record keeps its old content.
      EXPECT_EQ(r.Txid, 4242);
      EXPECT_FALSE(r.Fields);
    }
  }
}

TEST(TxRecordTest, ErrorLevelFixUp) {
  struct Case {
    int64_t error;
    uint8_t written, read;
  };
  // Any non-zero Error counts, including -1, and only a level of 0 is replaced. FATAL with Error 0
  // stays, so the level is never lowered.
  const Case cases[] = {
      {5, 0, WARNING}, {-1, 0, WARNING}, {0, 0, NONE}, {5, INFO, INFO}, {0, FATAL, FATAL},
  };
  for (const Case& c : cases) {
    TxRecord r;
    r.Error = c.error;
    r.ErrorLevel = c.written;
    TxRecord back;
    back.ToObject(r.ToBytes());
    EXPECT_EQ(back.ErrorLevel, c.read) << "Error " << c.error << " level " << int{c.written};
  }
}

TEST(TxRecordTest, SetUuid) {
  struct Case {
    const char* text;
    int64_t mtid;
  };
  // The empty text comes second on purpose: it has to clear the Mtid that "abc" left in the same
  // record.
  const Case cases[] = {{"abc", 1098620059330LL}, {"", 0}};
  TxRecord r;
  r.Mtid = 9;
  for (const Case& c : cases) {
    EXPECT_EQ(r.setUuid(c.text), c.mtid) << c.text;
    EXPECT_EQ(r.Mtid, c.mtid);
    EXPECT_EQ(r.Uuid, c.text);
  }
}

TEST(TxRecordTest, GroupBytesWritten) {
  struct Case {
    const char* name;
    int64_t mtid, pcode;
    io::Bytes groups;  // the body from the trace group byte up to HttpMethod
  };
  // Mtid 300 is 0x012C and takes two value bytes: 0x02, 0x01, 0x2C. Mdepth 3 and Mcaller 4 follow,
  // then 0x00 for no caller group. In the caller case, 0x06 and McallerPcode 9 are followed by
  // five zero Decimals.
  const Case cases[] = {
      {"none", 0, 0, {0x00, 0x00}},
      {"trace", 300, 0, {0x01, 0x02, 0x01, 0x2C, 0x01, 0x03, 0x01, 0x04, 0x00}},
      {"caller", 0, 9, {0x00, 0x06, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    TxRecord r;
    r.Mtid = c.mtid;
    // Set in all cases, though WriteBody drops both values while Mtid is 0; that is why Mdepth is
    // expected back as 0 there.
    r.Mdepth = 3;
    r.Mcaller = 4;
    r.McallerPcode = c.pcode;  // the other caller fields stay 0: group 6 is written anyway
    const io::Bytes body = BodyOf(r);
    const io::Bytes got(body.begin() + kTraceGroupAt,
                        body.begin() + kTraceGroupAt + static_cast<long>(c.groups.size()));
    EXPECT_EQ(got, c.groups) << c.name;
    TxRecord back;
    back.ToObject(r.ToBytes());
    EXPECT_EQ(back.Mtid, c.mtid) << c.name;
    EXPECT_EQ(back.McallerPcode, c.pcode) << c.name;
    EXPECT_EQ(back.Mdepth, c.mtid ? 3 : 0) << c.name;
  }
}

TEST(TxRecordTest, IpAddrIsAlwaysFourBytes) {
  // As a Decimal these values would differ in length. As an Int each takes four bytes, so the body
  // stays at 53 and the offsets behind IpAddr do not move.
  for (int32_t ip : {0, 1, -1, 0x0A000001, INT32_MIN}) {
    TxRecord r;
    r.IpAddr = ip;
    const io::Bytes body = BodyOf(r);
    EXPECT_EQ(body.size(), kNewBodySize) << ip;
    EXPECT_EQ(io::ToInt(body, kIpAddrAt), ip);
  }
}

// A body from the start of a new record up to and including the caller group byte g, then the
// given Decimals, then the zero tail of a new record.
io::Bytes BodyWithCallerGroup(uint8_t g, const std::vector<int64_t>& decimals) {
  const io::Bytes fresh = BodyOf(TxRecord{});
  io::DataOutputX out;
  // The first 32 bytes, offsets 0 to 31, which end with the zero trace group byte.
  out.WriteBytes(std::span(fresh).first(kTraceGroupAt + 1));
  out.WriteByte(g);
  for (int64_t d : decimals) out.WriteDecimal(d);
  // Continues at offset 33, skipping the new record's own caller group byte at 32, which g has
  // replaced.
  out.WriteBytes(std::span(fresh).subspan(kTraceGroupAt + 2));
  return out.Release();
}

TEST(TxRecordTest, CallerGroupRead) {
  constexpr int32_t kKept = -7;  // set before the read; a group that does not carry it keeps it
  struct Case {
    uint8_t group;
    std::vector<int64_t> decimals;
    int64_t pcode;
    int32_t okind, oid, spec, url, this_spec;
  };
  // The numbers 101 to 106 follow the field order of group 6, so a gap shows what a shorter group
  // leaves out: group 3 has 101, 104 and 105, and thus no Okind, Oid or MthisSpec.
  const Case cases[] = {
      {0, {}, kKept, kKept, kKept, kKept, kKept, kKept},
      {1, {101}, 101, kKept, kKept, kKept, kKept, kKept},
      {2, {}, kKept, kKept, kKept, kKept, kKept, kKept},
      {3, {101, 104, 105}, 101, kKept, kKept, 104, 105, kKept},
      {4, {101, 104, 105, 106}, 101, kKept, kKept, 104, 105, 106},
      {5, {101, 103, 104, 105, 106}, 101, kKept, 103, 104, 105, 106},
      {6, {101, 102, 103, 104, 105, 106}, 101, 102, 103, 104, 105, 106},
      {7, {}, kKept, kKept, kKept, kKept, kKept, kKept},
      {255, {}, kKept, kKept, kKept, kKept, kKept, kKept},
  };
  for (const Case& c : cases) {
    TxRecord r;
    r.McallerPcode = kKept;
    // Reading fills an existing record and does not reset it first; the preset value tells a field
    // that was left alone from one that was read as 0.
    r.McallerOkind = r.McallerOid = r.McallerSpec = r.McallerUrl = r.MthisSpec = kKept;
    r.ToObject(Wrap(10, BodyWithCallerGroup(c.group, c.decimals)));
    const int g = c.group;
    EXPECT_EQ(r.McallerPcode, c.pcode) << g;
    EXPECT_EQ(r.McallerOkind, c.okind) << g;
    EXPECT_EQ(r.McallerOid, c.oid) << g;
    EXPECT_EQ(r.McallerSpec, c.spec) << g;
    EXPECT_EQ(r.McallerUrl, c.url) << g;
    EXPECT_EQ(r.MthisSpec, c.this_spec) << g;
    EXPECT_EQ(r.ErrorMessage, "") << g;  // the fields after the group line up
    EXPECT_FALSE(r.Fields) << g;
  }
}

TEST(TxRecordTest, FieldsForms) {
  // The bytes of Fields sit between Domain and Login; a new record has the Byte 0 there.
  constexpr size_t kFieldsAt = kTraceGroupAt + 4;
  auto ab = value::NewMapValue();
  ab->PutString("a", "b");
  auto absent_value = value::NewMapValue();
  absent_value->Put("k", nullptr);
  struct Case {
    const char* name;
    std::shared_ptr<value::MapValue> fields;
    io::Bytes bytes;
    bool read_present;
  };
  // An empty map and an absent one both give the single byte 0, and both read back as absent. An
  // entry without a value is written as a text of length 0.
  const Case cases[] = {
      {"absent", nullptr, {0x00}, false},
      {"empty", value::NewMapValue(), {0x00}, false},
      {"a=b", ab, {0x01, 0x01, 'a', value::VALUE_TEXT, 0x01, 'b'}, true},
      {"absent value", absent_value, {0x01, 0x01, 'k', value::VALUE_TEXT, 0x00}, true},
  };
  for (const Case& c : cases) {
    TxRecord r;
    r.Fields = c.fields;
    // As a Decimal this is 0x01, 0x01, so the byte right after Fields is 0x01 and not the 0 a new
    // record has there.
    r.Login = 1;  // marks the end of Fields
    const io::Bytes body = BodyOf(r);
    const io::Bytes got(body.begin() + kFieldsAt,
                        body.begin() + kFieldsAt + static_cast<long>(c.bytes.size()));
    EXPECT_EQ(got, c.bytes) << c.name;
    EXPECT_EQ(body[kFieldsAt + c.bytes.size()], 0x01) << c.name;  // Login's Decimal tag
    TxRecord back;
    back.ToObject(r.ToBytes());
    EXPECT_EQ(back.Login, 1) << c.name;
    ASSERT_EQ(static_cast<bool>(back.Fields), c.read_present) << c.name;
    // Compares pointers, not contents, to pick out the "a=b" case.
    if (c.fields == ab) {
      EXPECT_TRUE(back.Fields->Equals(ab.get()));
    }
  }
  // The trip is not symmetric here: a null value went in, and a real text value holding the empty
  // text comes back.
  TxRecord back;
  TxRecord src;
  src.Fields = absent_value;
  back.ToObject(src.ToBytes());
  const value::ValuePtr v = back.Fields->Get("k");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetValueType(), value::VALUE_TEXT);
  EXPECT_EQ(back.Fields->GetString("k"), "");
}

// Gives each index its own key, as in "k254", so every Put in the count test adds an entry.
std::string Key(int i) {
  std::string k = std::to_string(i);
  k.insert(k.begin(), 'k');
  return k;
}

TEST(TxRecordTest, FieldsCountMustFitItsByte) {
  struct Case {
    int entries;
    bool written;
  };
  // 255 is the largest count one byte holds, and 256 is the first that must be refused.
  const Case cases[] = {{254, true}, {255, true}, {256, false}, {300, false}};
  for (const Case& c : cases) {
    TxRecord r;
    r.Fields = value::NewMapValue();
    for (int i = 0; i < c.entries; ++i) r.Fields->PutLong(Key(i), i);
    // Read straight after Fields apart from nothing in between, so it comes back as 33 only if
    // exactly the announced entries were consumed.
    r.Login = 33;
    io::DataOutputX out;
    // Four bytes already in the writer: a record must be appended behind them, and a refused one
    // must leave the size at 4.
    out.WriteInt(0x01020304);
    if (c.written) {
      r.Write(out);
      TxRecord back;
      io::DataInputX in(out.View());
      EXPECT_EQ(in.ReadInt(), 0x01020304);
      back.Read(in);
      ASSERT_TRUE(back.Fields);
      EXPECT_EQ(back.Fields->Size(), static_cast<size_t>(c.entries));
      // The last entry put in, for example "k254" with value 254 when there are 255 entries.
      EXPECT_EQ(back.Fields->GetLong(Key(c.entries - 1)), c.entries - 1);
      EXPECT_EQ(back.Login, 33);
    } else {
      EXPECT_THROW(r.Write(out), io::WriteError) << c.entries;
      EXPECT_EQ(out.Size(), 4) << "a refused record leaves the writer as it was";
    }
  }
}

TEST(TxRecordTest, UnwritableFieldValueLeavesWriterUnchanged) {
  TxRecord r;
  r.Fields = value::NewMapValue();
  r.Fields->NewList("list")->Add(nullptr);  // a list entry without a value cannot be written
  io::DataOutputX out;
  out.WriteByte(0x55);
  // This fails in the middle of the body, after the earlier fields were written to the thread's
  // scratch writer; out has received nothing by then.
  EXPECT_THROW(r.Write(out), io::WriteError);
  EXPECT_EQ(out.ToByteArray(), io::Bytes{0x55});
  // The next record on the same thread is written whole.
  r.Fields = nullptr;
  r.Write(out);
  // The 0x55 byte plus the 55 bytes of a new record. Remains of the failed body in scratch would
  // make this larger.
  EXPECT_EQ(out.Size(), 1 + 55);
}

TEST(TxRecordTest, ShortBodyStaysInsideItsBlob) {
  const io::Bytes full = BodyOf(Full());
  constexpr int32_t kNext = 0x7E7E7E7E;  // the item that follows the record
  struct Case {
    const char* name;
    size_t keep;  // bytes of the full body kept
    bool read;
  };
  // Dropping one byte removes the 'z' of ErrorMessage "xyz", which still reads. Three bytes are
  // not enough for the 8-byte Txid, and that raises a ReadError.
  const Case cases[] = {
      {"last text cut", full.size() - 1, true},
      {"only part of Txid", 3, false},
      {"empty body", 0, false},
      {"cut in the middle", full.size() / 2, false},
  };
  for (const Case& c : cases) {
    io::DataOutputX out;
    // The Blob announces the shortened length, so the Blob itself is whole and only the body
    // inside it ends early.
    out.WriteByte(10).WriteBlob(std::span(full).first(c.keep));
    out.WriteInt(kNext);
    io::DataInputX in(out.View());
    TxRecord r;
    if (c.read) {
      r.Read(in);
      // The last Text asked for 3 bytes and found 2: the rest is zeros from within the Blob.
      EXPECT_EQ(r.ErrorMessage, std::string("xy\0", 3)) << c.name;
      EXPECT_EQ(r.ErrorClass, "E") << c.name;
    } else {
      EXPECT_THROW(r.Read(in), io::ReadError) << c.name;
    }
    // Holds after a failure too: Read takes the complete Blob from the input before it looks at
    // the body, so the input already stands at the next item.
    EXPECT_EQ(in.ReadInt(), kNext) << c.name;
    EXPECT_EQ(in.Available(), 0) << c.name;
  }
}

TEST(TxRecordTest, LongerBodyIsReadAndItsRestSkipped) {
  io::Bytes body = BodyOf(Full());
  body.insert(body.end(), {0x01, 0x02, 0x03, 0xFF});  // fields of a later writer
  io::DataOutputX out;
  // Version 12 is above the one Write uses and is accepted. ReadBody stops after ErrorMessage and
  // leaves the four added bytes unread.
  out.WriteByte(12).WriteBlob(body);
  out.WriteShort(-2);
  io::DataInputX in(out.View());
  TxRecord r;
  r.Read(in);
  ExpectSameRecord(r, Full());
  // Found in its place because the Blob length, not the last known field, decides where the record
  // ends.
  EXPECT_EQ(in.ReadShort(), -2);
}

TEST(TxRecordTest, ReadFailures) {
  struct Case {
    const char* name;
    io::Bytes bytes;
  };
  // These inputs fail in Read itself, at the version byte or the Blob, before ReadBody runs. In
  // the last two, 0xFE is followed by a four-byte length: 0x7FFFFFFF, and 0xFFFFFFFF, which is -1.
  const Case cases[] = {
      {"nothing", {}},
      {"version only", {0x0A}},
      {"Blob longer than any input", {0x0A, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"negative Blob length", {0x0A, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    TxRecord r;
    EXPECT_THROW(r.ToObject(c.bytes), io::ReadError) << c.name;
  }
}

}  // namespace
}  // namespace tessel::service
