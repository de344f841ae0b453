// The extension's message writer (noctil_wire) against the agent's reader: what build_message
// makes for each kind, split and decoded by the intake packs, gives the fields it was given.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "php_noctil/core/message.h"
#include "tessel/lang/pack/udp/datagram.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"

namespace {

namespace core = php_noctil::core;
namespace udp = tessel::udp;

// Checks that the extension's C-style records survive the trip through its message writer and the
// agent's reader. SetUp fills the request values common to all kinds, a test adds the fields of
// its own kind, and Decode builds one message, splits it, checks the shared header values and
// returns the pack. The caller names both the kind to write and the type expected back, because
// the two do not map one to one. This cast is unchecked, so it is only valid after Decode has
// compared the pack's type. The records and the buffer are reused within a test, so values set for
// one message remain for the next.
template <typename T>
const T& As(const udp::UdpPackPtr& pack) {
  return static_cast<const T&>(*pack);
}

class WireReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_ = std::make_unique<core::RequestRecord>();
    steps_ = std::make_unique<core::StepRecords>();
    out_ = std::make_unique<core::MessageBuffer>();
    core::RequestRecord& r = *request_;
    // Negative and made of eight different bytes, so a swapped byte order, a lost sign or a cut to
    // 32 bits would change it.
    r.txid = -0x0123456789ABCDEF;
    r.pid = 4242;
    r.tid = 4243;
    // Steps without an index of their own are expected to carry this one, as the database
    // connection does.
    r.index = 20;
    r.parent = -1;
    // Seconds and microseconds: 1700000000 s and 250000 us become 1700000000250 in milliseconds.
    r.start_tv = {1700000000, 250000};
    r.end_tv = {1700000003, 100000};        // 2850 ms later
    // Two times that are added up: 1 s and 0.5 s give 1500 ms here, 2 s and 1 s give 3000 ms at
    // the end.
    r.start_usage = {{1, 0}, {0, 500000}};  // 1500 ms
    r.end_usage = {{2, 0}, {1, 0}};         // 3000 ms
    r.start_mem = 1000;
    r.end_mem = 4000;
  }

  // Builds the kind's message and decodes it as the intake does: split, then ToPack.
  udp::UdpPackPtr Decode(int32_t kind, uint8_t type, bool summary = false) {
    // The returned length is what bounds the message. The buffer is written again by each call, so
    // only this part of it belongs to the current kind.
    const uint32_t length = core::build_message(kind, summary, *request_, *steps_, *out_);
    udp::DatagramSplitter split(std::span<const uint8_t>(out_->bytes, length));
    udp::UdpData m;
    EXPECT_EQ(split.Next(m), udp::DatagramSplitter::Step::kMessage);
    // A second read must find the end, which shows that the length covers exactly one message with
    // no bytes left over.
    udp::UdpData rest;
    EXPECT_EQ(split.Next(rest), udp::DatagramSplitter::Step::kEnd);
    EXPECT_EQ(m.Type, type);
    EXPECT_EQ(m.Ver, 10110);
    EXPECT_EQ(m.Txid, request_->txid);
    udp::UdpPackPtr pack = udp::ToPack(m.Type, m.Ver, m.Data);
    EXPECT_EQ(pack->GetPackType(), type);
    EXPECT_EQ(pack->Txid, request_->txid);
    EXPECT_EQ(pack->Pid, 4242);
    EXPECT_EQ(pack->ThreadId, 4243);
    return pack;
  }

  std::unique_ptr<core::RequestRecord> request_;
  std::unique_ptr<core::StepRecords> steps_;
  std::unique_ptr<core::MessageBuffer> out_;
};

TEST_F(WireReaderTest, RequestStartAndEnds) {
  // The records are given these arrays and not copies made here, so the texts have to stay alive
  // and unchanged through every Decode of the test.
  static char host[] = "shop.example:8080", uri[] = "/cart/add.php", ip[] = "10.1.2.3",
              ua[] = "Mozilla/5.0 (X11)", ref[] = "https://ref.example/from?q=1", uid[] = "user-7",
              method[] = "POST", spec[] = "ver1.0,1", caller_url[] = "-12345", poid[] = "xc1p,0,0",
              trace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
  core::RequestRecord& r = *request_;
  r.host = host;
  r.uri = uri;
  r.client_ip = ip;
  r.user_agent = ua;
  r.referer = ref;
  r.user_id = uid;
  r.method = method;
  r.mtid = -6643211197081565386LL;
  r.mdepth = 2;
  r.caller_txid = 123456789012345LL;
  r.caller_spec = spec;
  r.caller_url = caller_url;
  r.caller_poid = poid;
  r.status = 404;
  r.caller_step_id = 67667974448284343LL;
  r.trace_id_text = trace;
  // 5,368,709,120 does not fit in 32 bits: a cut value would come back as 1,073,741,824.
  r.end_peak_mem = 5LL << 30;
  r.user_cpu_ms = 12;
  r.sys_cpu_ms = 3;
  // Four different counts, so that two swapped fields would show.
  r.efunc_count = 1;
  r.prof_efunc_count = 2;
  r.ifunc_count = 3;
  r.prof_ifunc_count = 4;

  // Shared by the start and the combined message, which must carry the same request fields. An
  // ASSERT in here leaves only the lambda, so the checks after the call still run.
  auto check_start = [&](const udp::RequestStart& s) {
    EXPECT_EQ(s.Host, host);
    EXPECT_EQ(s.Uri, uri);
    EXPECT_EQ(s.Ipaddr, ip);
    EXPECT_EQ(s.UAgent, ua);
    EXPECT_EQ(s.Ref, ref);
    EXPECT_EQ(s.WClientId, uid);
    EXPECT_EQ(s.HttpMethod, method);
    ASSERT_TRUE(s.ServiceURL.has_value());
    // The service URL is put together from two fields: "shop.example:8080" gives host and port,
    // and the request URI gives the path.
    EXPECT_EQ(s.ServiceURL->Host(), "shop.example");
    EXPECT_EQ(s.ServiceURL->Port(), 8080);
    EXPECT_EQ(s.ServiceURL->Path(), "/cart/add.php");
    ASSERT_TRUE(s.RefererURL.has_value());
    EXPECT_EQ(s.RefererURL->Host(), "ref.example");
    EXPECT_FALSE(s.IsStatic);
  };
  // Shared by the end and the combined message. It reads the expected values from the record where
  // it can, so the record must not change between the Decode and this call.
  auto check_end = [&](const udp::RequestEnd& e) {
    EXPECT_EQ(e.Mtid, r.mtid);
    EXPECT_EQ(e.Mdepth, 2);
    EXPECT_EQ(e.McallerTxid, r.caller_txid);
    EXPECT_EQ(e.McallerPcode, 0);
    EXPECT_EQ(e.McallerSpec, spec);
    EXPECT_EQ(e.McallerUrl, caller_url);
    // A caller URL that is a number in text form is also given as the hash: "-12345" becomes
    // -12345, while McallerUrl keeps the text.
    EXPECT_EQ(e.McallerUrlHash, -12345);
    EXPECT_EQ(e.McallerPoidKey, poid);
    EXPECT_EQ(e.Status, 404);
    EXPECT_EQ(e.McallerStepId, r.caller_step_id);
    EXPECT_EQ(e.XTraceId, trace);
    EXPECT_EQ(e.PeakMem, 5LL << 30);
    EXPECT_EQ(e.ElapsedUserCPUTime, 12);
    EXPECT_EQ(e.ElapsedSystemCPUTime, 3);
    EXPECT_EQ(e.EFuncCount, 1);
    EXPECT_EQ(e.ProfEFuncCount, 2);
    EXPECT_EQ(e.IFuncCount, 3);
    EXPECT_EQ(e.ProfIFuncCount, 4);
  };

  udp::UdpPackPtr start = Decode(core::PACKET_REQUEST, udp::TX_START);
  check_start(As<udp::UdpTxStartPack>(start));
  // A start has no duration yet, so its time is the request's start and its CPU and memory are the
  // readings taken then: 1500 ms and 1000.
  EXPECT_EQ(start->Time, 1700000000250);
  EXPECT_EQ(start->Elapsed, 0);
  EXPECT_EQ(start->Cpu, 1500);
  EXPECT_EQ(start->Mem, 1000);
  EXPECT_EQ(start->Index, 20);
  EXPECT_EQ(start->Parent, -1);

  // The end carries the end time and the absolute CPU time and memory at the end.
  udp::UdpPackPtr end = Decode(core::PACKET_REQUEST_END, udp::TX_END);
  const auto& e = As<udp::UdpTxEndPack>(end);
  EXPECT_EQ(e.Host, host);
  EXPECT_EQ(e.Uri, uri);
  ASSERT_TRUE(e.ServiceURL.has_value());
  EXPECT_EQ(e.ServiceURL->Path(), "/cart/add.php");
  check_end(e);
  // 1700000003100 less the start's 1700000000250 is the 2850 ms of Elapsed.
  EXPECT_EQ(end->Time, 1700000003100);
  EXPECT_EQ(end->Elapsed, 2850);
  EXPECT_EQ(end->Cpu, 3000);
  EXPECT_EQ(end->Mem, 4000);

  // The one message of a short request: start time, CPU and memory used.
  udp::UdpPackPtr both = Decode(core::PACKET_REQUEST_END, udp::TX_START_END, true);
  check_start(As<udp::UdpTxStartEndPack>(both));
  check_end(As<udp::UdpTxStartEndPack>(both));
  EXPECT_EQ(both->Time, 1700000000250);
  EXPECT_EQ(both->Elapsed, 2850);
  // Differences here, unlike in the separate end: CPU 3000 - 1500 = 1500 and memory 4000 - 1000 =
  // 3000.
  EXPECT_EQ(both->Cpu, 1500);
  EXPECT_EQ(both->Mem, 3000);
}

TEST_F(WireReaderTest, DatabaseSteps) {
  static char dbc[] = "host=db1 user=app password=s3cret", etype[] = "PDOException",
              emsg[] = "no such table", stack[] = "a.php:3\nb.php:9", param[] = "1,'x'";
  // Longer than the 32,768 bytes the writer keeps, so that the cut is reached.
  std::string sql(40000, 's');
  core::StepRecords& s = *steps_;
  // The empty braces clear the timer, so its values have to be set after this assignment.
  s.db_connect = {dbc, etype, emsg, stack, {}};
  s.db_connect.timer.start_ms = 1700000000300;
  s.db_connect.timer.elapsed_ms = 7;
  s.sql = {dbc, sql.data(), etype, emsg, stack, 0, nullptr, {}};

  udp::UdpPackPtr conn = Decode(core::PACKET_DB_CONN, udp::TX_DB_CONN);
  const auto& c = As<udp::UdpTxDbcPack>(conn);
  // The password's value is replaced by "#" on the way, and the rest of the connection text is
  // unchanged. The SQL step below expects the same.
  EXPECT_EQ(c.Dbc, "host=db1 user=app password=#");
  EXPECT_EQ(c.ErrorType, etype);
  EXPECT_EQ(c.ErrorMessage, emsg);
  EXPECT_EQ(c.Stack, stack);
  // The time comes from the step's own timer, not from the request's start at 1700000000250.
  EXPECT_EQ(conn->Time, 1700000000300);
  EXPECT_EQ(conn->Elapsed, 7);
  EXPECT_EQ(conn->Index, 20);

  // The writer cuts the statement to 32,768 bytes, and the reader marks it.
  udp::UdpPackPtr stmt = Decode(core::PACKET_DB_SQL, udp::TX_SQL);
  const auto& q = As<udp::UdpTxSqlPack>(stmt);
  EXPECT_EQ(q.Dbc, "host=db1 user=app password=#");
  // The mark adds 18 characters in front of the kept 32,768 and does not count against them, so
  // the decoded text is 32,786 long.
  EXPECT_EQ(q.Sql, "[QUERY TOO LONG]\r\n" + sql.substr(0, 32768));
  EXPECT_EQ(q.ErrorType, etype);
  EXPECT_EQ(q.Fetch, 0);

  static char short_sql[] = "select * from t where id = ?";
  s.sql.sql = short_sql;
  // The flag alone changes the message type: the kind stays PACKET_DB_SQL, but the reader now gets
  // TX_SQL_PARAM. The connection, error and stack texts are still those set above.
  s.sql.param_flag = 1;
  s.sql.param = param;
  udp::UdpPackPtr with_param = Decode(core::PACKET_DB_SQL, udp::TX_SQL_PARAM);
  const auto& p = As<udp::UdpTxSqlParamPack>(with_param);
  EXPECT_EQ(p.Sql, short_sql);
  EXPECT_EQ(p.Param, param);
  EXPECT_EQ(p.Stack, stack);
}

TEST_F(WireReaderTest, OtherSteps) {
  static char url[] = "https://api.example/v1/items?id=5", etype[] = "E", emsg[] = "M",
              stack[] = "S", title[] = "cache", desc[] = "hit ratio", um[] = "Repo->save",
              im[] = "json_encode";
  core::StepRecords& s = *steps_;
  // Belongs to the request record, not to the HTTP call's own, and comes back as the call's
  // StepId.
  request_->span_id = -77;
  s.httpc = {url, etype, emsg, stack, {}};
  s.error = {etype, emsg, {}};
  s.msg = {title, desc, {}};
  s.user_method.method = um;
  s.user_method.stack = stack;
  // Different from the request's 20 and -1, so the check below can tell that a method uses its own
  // index and parent.
  s.user_method.step_index = 15;
  s.user_method.step_parent = 14;
  s.internal_method.method = im;

  udp::UdpPackPtr call = Decode(core::PACKET_HTTPC, udp::TX_HTTPC);
  const auto& h = As<udp::UdpTxHttpcPack>(call);
  EXPECT_EQ(h.Url, url);
  EXPECT_EQ(h.StepId, -77);
  EXPECT_EQ(h.ErrorMessage, emsg);
  EXPECT_EQ(h.Stack, stack);
  ASSERT_TRUE(h.HttpcURL.has_value());
  EXPECT_EQ(h.HttpcURL->Host(), "api.example");
  // The URL names no port, so 443 follows from https.
  EXPECT_EQ(h.HttpcURL->Port(), 443);
  EXPECT_EQ(h.HttpcURL->Path(), "/v1/items");
  EXPECT_EQ(h.HttpcURL->Query(), "id=5");

  udp::UdpPackPtr error = Decode(core::PACKET_ERROR, udp::TX_ERROR);
  EXPECT_EQ(As<udp::UdpTxErrorPack>(error).ErrorType, etype);
  EXPECT_EQ(As<udp::UdpTxErrorPack>(error).ErrorMessage, emsg);
  EXPECT_EQ(As<udp::UdpTxErrorPack>(error).Stack, "") << "no stack in family 1";

  // Both kinds are written from the same title and description but come back as different pack
  // types, so each needs its own cast.
  for (const auto& [kind, type] : {std::pair{core::PACKET_MESSAGE, udp::TX_MSG},
                                   std::pair{core::PACKET_SECURE_MESSAGE, udp::TX_SECURE_MSG}}) {
    udp::UdpPackPtr message = Decode(kind, type);
    if (type == udp::TX_MSG) {
      // The record's title arrives in the field named Hash. Value stays empty, as the record was
      // given nothing for it.
      EXPECT_EQ(As<udp::UdpTxMessagePack>(message).Hash, title);
      EXPECT_EQ(As<udp::UdpTxMessagePack>(message).Value, "");
      EXPECT_EQ(As<udp::UdpTxMessagePack>(message).Desc, desc);
    } else {
      EXPECT_EQ(As<udp::UdpTxSecureMessagePack>(message).Hash, title);
      EXPECT_EQ(As<udp::UdpTxSecureMessagePack>(message).Desc, desc);
    }
  }

  udp::UdpPackPtr method = Decode(core::PACKET_METHOD, udp::TX_METHOD);
  EXPECT_EQ(As<udp::UdpTxMethodPack>(method).Method, um);
  EXPECT_EQ(As<udp::UdpTxMethodPack>(method).Stack, stack);
  EXPECT_EQ(method->Index, 15);
  EXPECT_EQ(method->Parent, 14);

  // Shares TX_METHOD with the user method. Only the text shows which record was read:
  // "json_encode" with an empty stack, although the user method's record still holds one.
  udp::UdpPackPtr internal = Decode(core::PACKET_INTERNAL_METHOD, udp::TX_METHOD);
  EXPECT_EQ(As<udp::UdpTxMethodPack>(internal).Method, im);
  EXPECT_EQ(As<udp::UdpTxMethodPack>(internal).Stack, "");
}

}  // namespace
