// Which body fields each version of each message type carries, in which order: a body of
// exactly the expected fields (numbered texts) must read without error, use every byte, and fill
// exactly those fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/udp_fields.h"
#include "tessel/testutil/udp_message.h"

namespace tessel::udp {
namespace {

using Names = std::vector<std::string>;

// One expected layout: the fields after the common prefix, in the order they are read, for this
// type at this version.
struct Row {
  uint8_t type;
  int32_t ver;
  Names fields;
};

// Lets the rows be put together from shared groups. The left side is taken by value, so the group
// constants stay unchanged.
Names operator+(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// These constants are built at run time in the order they are written, so a group must stand above
// those that use it, as kTraceIds does for kCaller.
const Names kStart = {"Host", "Uri", "Ipaddr", "UAgent", "Ref", "WClientId"};
const Names kHostUri = {"Host", "Uri"};
const Names kTraceIds = {"Mtid", "Mdepth", "McallerTxid"};
const Names kCaller =
    kTraceIds + Names{"McallerPcode", "McallerSpec", "McallerUrl", "McallerPoidKey"};
const Names kCallerStep = {"McallerStepId", "XTraceId"};
const Names kCosts = {"PeakMem",        "ElapsedUserCPUTime", "ElapsedSystemCPUTime", "EFuncCount",
                      "ProfEFuncCount", "IFuncCount",         "ProfIFuncCount"};
const Names kErrors = {"ErrorType", "ErrorMessage", "Stack"};

// Builds a body from the row, reads it into a new pack and compares all body fields by name. An
// ASSERT that fails leaves only this function, so the loops in the tests still go on to the next
// row; the trace tells which row failed.
void CheckLayout(const Row& r) {
  SCOPED_TRACE("type " + std::to_string(r.type) + " at " + std::to_string(r.ver));
  std::vector<std::string> texts;
  // Every text is different, so two swapped fields show up, and every text is a number, so it
  // suits number fields as well. For kStart plus HttpMethod, Host gets "101", Uri "102" and
  // HttpMethod "107".
  for (size_t i = 0; i < r.fields.size(); ++i) texts.push_back(std::to_string(101 + i));
  const io::Bytes body = testutil::UdpBody(r.ver, texts);

  UdpPackPtr pack = CreatePack(r.type, r.ver);
  // Starts from the values of the unread pack, so a field the row does not name must still have
  // its initial value after the read.
  testutil::UdpFields want = testutil::BodyFields(*pack);
  for (size_t i = 0; i < r.fields.size(); ++i) {
    // Catches a misspelled name, which the operator[] below would otherwise quietly add to the
    // map.
    ASSERT_TRUE(want.count(r.fields[i])) << r.fields[i];
    want[r.fields[i]] = texts[i];
  }
  io::DataInputX in(body);
  // If the layout asks for a field too many, the body runs out and Read throws.
  ASSERT_NO_THROW(pack->Read(in)) << "the layout has more fields than expected";
  // If it asks for too few, bytes are left over. Both checks are needed along with the comparison,
  // which alone would not notice unread bytes.
  EXPECT_EQ(in.Available(), 0) << "the layout has fewer fields than expected";
  EXPECT_EQ(testutil::BodyFields(*pack), want);
}

TEST(LayoutTest, TransactionMessages) {
  // Versions are chosen on both sides of a threshold, such as 10106 and 10107 for Status, or
  // inside a family to show its own layout. TX_END at 10108 has 2 + 7 + 1 + 2 = 12 fields, so its
  // texts run from "101" to "112". Two rows break the common pattern: TX_END at 60100 has no
  // McallerPoidKey, and TX_START_END at 30500 has a single Mcaller in place of the separate caller
  // fields. An empty list means that the body ends with the prefix.
  const Row rows[] = {
      {TX_START, 10110, kStart + Names{"HttpMethod"}},
      {TX_START, 10102, kStart},
      {TX_START, 10103, kStart + Names{"HttpMethod"}},
      {TX_START, 20103, kStart + Names{"IsStaticContents"}},
      {TX_START, 20104, kStart + Names{"IsStaticContents", "HttpMethod"}},
      {TX_START, 35000, kStart + Names{"IsStaticContents"}},
      {TX_START, 45000, kStart},
      {TX_START, 50100, kStart + Names{"HttpMethod"}},
      {TX_START, 60100, kStart + Names{"IsStaticContents", "HttpMethod"}},

      {TX_END, 10101, {}},
      {TX_END, 10102, kHostUri + kCaller},
      {TX_END, 10106, kHostUri + kCaller},
      {TX_END, 10107, kHostUri + kCaller + Names{"Status"}},
      {TX_END, 10108, kHostUri + kCaller + Names{"Status"} + kCallerStep},
      {TX_END, 10110, kHostUri + kCaller + Names{"Status"} + kCallerStep + kCosts},
      {TX_END, 20103, kHostUri + kCaller},
      {TX_END, 20104, kHostUri + kCaller + Names{"Status"}},
      {TX_END, 30101, kHostUri + kTraceIds},
      {TX_END, 30102, kHostUri + kCaller},
      {TX_END, 30103, kHostUri + kCaller + Names{"Status"} + kCallerStep},
      {TX_END, 45000, {}},
      {TX_END, 50001, kHostUri + kCaller},
      {TX_END, 50100, kHostUri + kCaller + Names{"Status"}},
      {TX_END, 50101, kHostUri + kCaller + Names{"Status"} + kCallerStep},
      {TX_END, 60100,
       kHostUri + kTraceIds + Names{"McallerPcode", "McallerSpec", "McallerUrl", "Status"}},

      {TX_START_END, 10100, kStart + Names{"HttpMethod"} + kCaller},
      {TX_START_END, 10107, kStart + Names{"HttpMethod"} + kCaller + Names{"Status"}},
      {TX_START_END, 10108, kStart + Names{"HttpMethod"} + kCaller + Names{"Status"} + kCallerStep},
      {TX_START_END, 10110,
       kStart + Names{"HttpMethod"} + kCaller + Names{"Status"} + kCallerStep + kCosts},
      {TX_START_END, 25000, kStart + Names{"IsStaticContents"} + kCaller},
      {TX_START_END, 30500, kStart + Names{"IsStaticContents", "Mtid", "Mdepth", "Mcaller"}},
      {TX_START_END, 45000, kStart},
      {TX_START_END, 50001, kStart + Names{"HttpMethod"} + kCaller},
      {TX_START_END, 50100, kStart + Names{"HttpMethod"} + kCaller + Names{"Status"}},
      {TX_START_END, 60100, kStart + Names{"HttpMethod"} + kCaller + Names{"Status"} + kCallerStep},
  };
  for (const Row& r : rows) CheckLayout(r);
}

TEST(LayoutTest, StepMessages) {
  const Names dbc_sql = {"Dbc", "Sql"};
  // The pairs 10104 and 10105, and 20101 and 20102, stand on each side of the version tests in
  // step_packs.cpp. Types whose layout ignores the version have one row, or two from different
  // families to show that they agree. In family 4 TX_SQL loses its error texts and Fetch, yet
  // TX_SQL_PARAM keeps its error texts. The "Elapsed" of TX_WEB_SOCKET is the visitor's name for
  // SocketElapsed.
  const Row rows[] = {
      {TX_DB_CONN, 10104, {"Dbc"}},
      {TX_DB_CONN, 10105, Names{"Dbc"} + kErrors},
      {TX_DB_CONN, 25000, {"Dbc"}},
      {TX_DB_CONN, 35000, Names{"Dbc"} + kErrors},
      {TX_DB_CONN, 45000, {"Dbc"}},
      {TX_DB_CONN, 55000, Names{"Dbc"} + kErrors},
      {TX_DB_CONN, 65000, {"Dbc"}},

      {TX_SQL, 10104, dbc_sql},
      {TX_SQL, 10105, dbc_sql + kErrors},
      {TX_SQL, 20101, dbc_sql},
      {TX_SQL, 20102, dbc_sql + Names{"Fetch"}},
      {TX_SQL, 35000, dbc_sql + kErrors},
      {TX_SQL, 45000, dbc_sql},
      {TX_SQL, 55000, dbc_sql + kErrors},
      {TX_SQL, 65000, dbc_sql + Names{"Fetch"}},

      {TX_SQL_PARAM, 10110, dbc_sql + Names{"Param"} + kErrors},
      {TX_SQL_PARAM, 45000, dbc_sql + Names{"Param"} + kErrors},
      {TX_RESULT_SET, 10110, dbc_sql + Names{"Fetch"}},
      {TX_RESULT_SET, 65000, dbc_sql + Names{"Fetch"}},

      {TX_HTTPC, 10101, {"Url"}},
      {TX_HTTPC, 10102, {"Url", "StepId"}},
      {TX_HTTPC, 10103, {"Url", "StepId"}},
      {TX_HTTPC, 10104, {"Url", "StepId"}},
      {TX_HTTPC, 10105, Names{"Url", "StepId"} + kErrors},
      {TX_HTTPC, 25000, {"Url", "StepId"}},
      {TX_HTTPC, 35000, Names{"Url", "StepId"} + kErrors},
      {TX_HTTPC, 45000, {"Url"}},
      {TX_HTTPC, 55000, Names{"Url", "StepId"} + kErrors},
      {TX_HTTPC, 65000, {"Url", "StepId"}},

      {TX_ERROR, 10110, {"ErrorType", "ErrorMessage"}},
      {TX_ERROR, 25000, kErrors},
      {TX_ERROR, 35000, kErrors},
      {TX_ERROR, 45000, {"ErrorType", "ErrorMessage"}},
      {TX_ERROR, 55000, {"ErrorType", "ErrorMessage"}},
      {TX_ERROR, 65000, {"ErrorType", "ErrorMessage"}},

      {TX_MSG, 10110, {"Hash", "Value", "Desc"}},
      {TX_SECURE_MSG, 10110, {"Hash", "Value", "Desc"}},
      {TX_METHOD, 10110, {"Method", "Stack"}},
      {TX_WEB_SOCKET, 10110, {"IpAddr", "Port", "Elapsed", "Error"}},
  };
  for (const Row& r : rows) CheckLayout(r);
}

// The web socket's own Elapsed comes from the body, the prefix's from the prefix.
TEST(LayoutTest, WebSocketElapsedIsItsOwn) {
  // The four texts fill IpAddr, Port, SocketElapsed and Error in that order. The table above
  // compares by field name, so this test looks at the members themselves to show that 250 does not
  // land in the prefix's Elapsed.
  UdpPackPtr pack =
      ToPack(TX_WEB_SOCKET, 10110, testutil::UdpBody(10110, {"10.0.0.1", "443", "250", "-9"}));
  const auto& ws = static_cast<const UdpTxWebSocketPack&>(*pack);
  EXPECT_EQ(ws.Elapsed, 3);  // the prefix of UdpBody
  EXPECT_EQ(ws.SocketElapsed, 250);
  EXPECT_EQ(ws.Port, 443);
  EXPECT_EQ(ws.Error, -9);
}

}  // namespace
}  // namespace tessel::udp
