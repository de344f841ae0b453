/*
 * Pins the byte form of the service records and the lookup tables of the web methods. Expected
 * bytes are spelled out by hand where the field order matters, since a round trip alone would not
 * notice two fields swapped in both Read and Write. The round trip then covers the three type
 * codes, and the remaining service tests feed in unknown codes and records that end early.
 */
#include "tessel/lang/service/service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "tessel/io/io_error.h"
#include "tessel/lang/service/web_method.h"

namespace tessel::service {
namespace {

// Sets a handful of fields to different small numbers and leaves the rest as they are, so a
// misplaced value stands out among the zeros of a new record.
void FillCommon(AbstractService& s) {
  s.Seq = 1;
  s.EndTime = 2;
  s.SqlFetchTime = 4;
  s.Malloc = 3;
  s.HttpcCount = 5;
  s.Active = true;
}

TEST(ServiceTest, AppServiceBytes) {
  AppService s;
  FillCommon(s);
  io::DataOutputX out;
  WriteService(out, s);
  // Malloc (01 03) follows SqlFetchTime (01 04), unlike in TxRecord.
  const io::Bytes want = {0x02, 0,    0,    0,    0,    0,    0,    0,    1,
                          0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x01, 0x04, 0x01, 0x03, 0x01, 0x05, 0x00, 0x01, 0x00};
  EXPECT_EQ(out.ToByteArray(), want);
}

TEST(ServiceTest, WasServiceBytesCarryItsOwnTraceFields) {
  WasService s;
  FillCommon(s);
  s.IpAddr = 0x0A000001;
  s.WClientId = 6;
  s.Status = 200;
  s.Mtid = 7;
  s.Mdepth = 8;
  s.Mcaller = 9;
  // The cast is needed because WasService declares an Mtid of its own that hides this one; 99 must
  // not turn up in the bytes.
  static_cast<AbstractService&>(s).Mtid = 99;  // the common part's own: in no byte form
  io::DataOutputX out;
  s.Write(out);
  io::DataOutputX common;
  // The qualified name switches off virtual dispatch. A plain Write call would run WasService's
  // version even through the base reference, and the web fields would end up in the common bytes
  // as well.
  static_cast<const AbstractService&>(s).AbstractService::Write(common);
  const io::Bytes tail = {0x0A, 0x00, 0x00, 0x01,  // Int IpAddr
                          0x00,                    // reserved
                          0x01, 0x06, 0x00, 0x00,  // WClientId, UserAgent, Referer
                          0x02, 0x00, 0xC8,        // Status
                          0x01, 0x07, 0x01, 0x08, 0x01, 0x09};
  io::Bytes want = common.ToByteArray();
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(out.ToByteArray(), want);
}

// Every field holds its own value, so that two Decimals written and read in each other's place
// show up.
TEST(ServiceTest, EveryFieldInItsPlace) {
  WasService s;
  s.Seq = 0x0102030405060708;
  s.EndTime = 1;
  s.Service = 2;
  s.Elapsed = 3;
  s.Error = 4;
  s.CpuTime = 5;
  // The numbers follow the order on the wire, not that of the declarations, so Malloc gets 10,
  // after the four SQL fields.
  s.Malloc = 10;
  s.SqlCount = 6;
  s.SqlTime = 7;
  s.SqlFetchCount = 8;
  s.SqlFetchTime = 9;
  s.HttpcCount = 11;
  s.HttpcTime = 12;
  s.Active = true;
  s.Steps_data_pos = 13;
  s.IpAddr = 0x0A0B0C0D;
  s.WClientId = 14;
  s.UserAgent = 15;
  s.Referer = 16;
  s.Status = 17;
  s.Mtid = 18;
  s.Mdepth = 19;
  s.Mcaller = 20;
  const io::Bytes common = {
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // Seq
      0x01, 0x01, 0x01, 0x02, 0x01, 0x03, 0x01, 0x04,  // EndTime, Service, Elapsed, Error
      0x01, 0x05,                                      // CpuTime
      0x01, 0x06, 0x01, 0x07, 0x01, 0x08, 0x01, 0x09,  // SqlCount, SqlTime, SqlFetchCount/Time
      0x01, 0x0A,                                      // Malloc
      0x01, 0x0B, 0x01, 0x0C,                          // HttpcCount, HttpcTime
      0x01, 0x01, 0x0D,                                // Active, Steps_data_pos
  };
  const io::Bytes web = {
      0x0A, 0x0B, 0x0C, 0x0D, 0x00,                    // IpAddr, reserved
      0x01, 0x0E, 0x01, 0x0F, 0x01, 0x10, 0x01, 0x11,  // WClientId, UserAgent, Referer, Status
      0x01, 0x12, 0x01, 0x13, 0x01, 0x14,              // Mtid, Mdepth, Mcaller
  };
  io::Bytes want = {SERVICE_WAS};
  want.insert(want.end(), common.begin(), common.end());
  want.insert(want.end(), web.begin(), web.end());
  io::DataOutputX out;
  WriteService(out, s);
  EXPECT_EQ(out.ToByteArray(), want);

  io::DataInputX in(want);
  const std::unique_ptr<Service> back = ToObject(in);
  const auto* b = dynamic_cast<const WasService*>(back.get());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Seq, 0x0102030405060708);
  // Listed in wire order, so that element i must equal i + 1. Seq, Active and IpAddr are not
  // Decimals and are checked on their own.
  const int64_t got[] = {b->EndTime,        b->Service,   b->Elapsed,    b->Error,
                         b->CpuTime,        b->SqlCount,  b->SqlTime,    b->SqlFetchCount,
                         b->SqlFetchTime,   b->Malloc,    b->HttpcCount, b->HttpcTime,
                         b->Steps_data_pos, b->WClientId, b->UserAgent,  b->Referer,
                         b->Status,         b->Mtid,      b->Mdepth,     b->Mcaller};
  for (size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], static_cast<int64_t>(i + 1));
  EXPECT_TRUE(b->Active);
  EXPECT_EQ(b->IpAddr, 0x0A0B0C0D);
  EXPECT_EQ(in.Available(), 0);
}

TEST(ServiceTest, RoundTripByTypeCode) {
  for (uint8_t type : {SERVICE_WAS, SERVICE_APP, SERVICE_WAS_2}) {
    std::unique_ptr<Service> s = CreateService(type);
    ASSERT_TRUE(s) << int{type};
    EXPECT_EQ(s->GetServiceType(), type);
    auto* common = dynamic_cast<AbstractService*>(s.get());
    ASSERT_TRUE(common);
    FillCommon(*common);
    common->Error = -3;
    // This matches WasService2 too, which derives from WasService; for an AppService the cast
    // gives null and the web fields are skipped.
    if (auto* was = dynamic_cast<WasService*>(s.get())) {
      was->IpAddr = -1;
      was->Referer = 12;
      // Needs more than 32 bits, so narrowing Mcaller on the way would change the bytes compared
      // below.
      was->Mcaller = -1LL << 40;
    }
    io::DataOutputX out;
    WriteService(out, *s);
    // A marker behind the record: if ToObject took one byte too many or too few, the next ReadByte
    // would not find 0xEE.
    out.WriteByte(0xEE);  // what follows the record
    io::DataInputX in(out.View());
    std::unique_ptr<Service> back = ToObject(in);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetServiceType(), type);
    EXPECT_EQ(in.ReadByte(), 0xEE) << int{type};
    io::DataOutputX again;
    WriteService(again, *back);
    again.WriteByte(0xEE);
    EXPECT_EQ(again.ToByteArray(), out.ToByteArray()) << int{type};
  }
}

TEST(ServiceTest, ReservedNumberIsReadAndDropped) {
  WasService s;
  s.Status = 404;
  io::DataOutputX out;
  s.Write(out);
  io::Bytes bytes = out.Release();
  // The reserved Decimal follows the 23-byte common part and the 4-byte IpAddr; make it 5.
  constexpr size_t kReservedAt = 23 + 4;
  ASSERT_EQ(bytes[kReservedAt], 0x00);
  bytes[kReservedAt] = 0x01;
  bytes.insert(bytes.begin() + kReservedAt + 1, 0x05);
  WasService back;
  io::DataInputX in(bytes);
  back.Read(in);
  EXPECT_EQ(back.Status, 404);
  EXPECT_EQ(in.Available(), 0);
}

TEST(ServiceTest, UnknownTypeCodes) {
  // The codes are held as int so that a failure message prints them as numbers; a uint8_t would be
  // streamed as a character. 0 and 4 lie just outside the known range of 1 to 3.
  for (int type : {0, 4, 255}) {
    EXPECT_FALSE(CreateService(static_cast<uint8_t>(type))) << type;
    const io::Bytes bytes = {static_cast<uint8_t>(type), 0x01, 0x02};
    io::DataInputX in(bytes);
    EXPECT_THROW(ToObject(in), io::ReadError) << type;
    EXPECT_EQ(in.Offset(), 1) << "only the type code is read";
  }
}

TEST(ServiceTest, ShortRecordRaisesReadError) {
  WasService s;
  io::DataOutputX out;
  WriteService(out, s);
  const io::Bytes all = out.Release();
  // The cuts leave nothing at all, the type code alone, the code with the 8-byte Seq, and a record
  // without its last byte, which is the whole of a zero Mcaller. Each falls between two fields, so
  // the next read starts with no bytes left.
  for (size_t keep : {size_t{0}, size_t{1}, size_t{9}, all.size() - 1}) {
    const std::span<const uint8_t> part = std::span<const uint8_t>(all).first(keep);
    io::DataInputX in(part);
    EXPECT_THROW(ToObject(in), io::ReadError) << keep;
  }
}

TEST(WebMethodTest, Tables) {
  struct Case {
    const char* text;
    uint8_t code;
  };
  const Case cases[] = {{"GET", GET},   {"POST", POST},   {"PUT", PUT},
                        {"DELETE", 4},  {"PATCH", PATCH}, {"OPTIONS", OPTIONS},
                        {"HEAD", HEAD}, {"TRACE", TRACE}, {"get", 0},
                        {"", 0},        {"CONNECT", 0},   {"GET ", 0}};
  // Code 0 stands for text that is no known method, including lower case and a trailing blank. It
  // has no table entry to look up, and at() would throw for a missing key.
  for (const Case& c : cases) {
    EXPECT_EQ(WebMethodCode(c.text), c.code) << c.text;
    if (c.code != 0) {
      EXPECT_EQ(WebMethodName().at(c.text), c.code);
      EXPECT_EQ(WebMethodValue().at(c.code), c.text);
    }
  }
  // The cases above name eight methods with a code; the sizes catch an entry that was added to a
  // table but not to them.
  EXPECT_EQ(WebMethodName().size(), 8u);
  EXPECT_EQ(WebMethodValue().size(), 8u);
}

}  // namespace
}  // namespace tessel::service
