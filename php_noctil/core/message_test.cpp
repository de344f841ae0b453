/*
 * Checks, against literal bytes and decoded fields, how build_message lays out a message and how
 * send_packet buffers, drops, replaces or sends it. The first half fills a request record and step
 * records, builds one message into a buffer and compares it as hex or through decode(). The second
 * half opens a UDP socket to a local receiver, calls send_packet in the order a request would, and
 * uses split() to take the received datagrams apart. The request record is shared state across
 * those calls: its index, error flag and end decision change as messages go out, so the order of
 * sends within a test matters.
 */
#include "php_noctil/core/message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "php_noctil/core/udp_test_receiver.h"

namespace php_noctil::core {
namespace {

using testing::LogCapture;
using testing::UdpTestReceiver;

// A message read back field by field, as the agent's intake reads version 10110.
struct Decoded {
  // The defaults matter: a message that decode() refuses comes back with type 0, no fields and
  // whole false, so a test that checks only zeros should also check whole or the field count.
  uint8_t type = 0;
  int32_t version = 0;
  int32_t body_length = 0;
  int64_t txid = 0, time = 0, cpu = 0, mem = 0, tid = 0;
  int32_t elapsed = 0, pid = 0, index = 0, parent = 0;
  std::vector<std::string> fields;
  bool whole = false;  // every byte belongs to a field and body_length matches
};

// Reads big-endian integers at fixed offsets, then length-prefixed texts until the bytes run out.
// The number of texts is not given anywhere in the message, so it is found by walking to the end,
// which is why the tests compare fields.size() with the expected count.
Decoded decode(const uint8_t* b, size_t size) {
  Decoded d;
  // Guards the fixed-offset reads below: 9 header bytes plus 56 prefix bytes, 65 in all, must be
  // present before anything is read.
  if (size < kMessageHeaderSize + kMessagePrefixSize) return d;
  d.type = b[0];
  // Each read returns the position after the value it read, so the calls chain and their order is
  // the wire order. Version starts at 1, just after the type byte, and body_length follows at 5.
  size_t pos = read_be32(b, 1, &d.version);
  pos = read_be32(b, pos, &d.body_length);
  pos = read_be64(b, pos, &d.txid);
  pos = read_be64(b, pos, &d.time);
  pos = read_be32(b, pos, &d.elapsed);
  pos = read_be64(b, pos, &d.cpu);
  pos = read_be64(b, pos, &d.mem);
  pos = read_be32(b, pos, &d.pid);
  pos = read_be64(b, pos, &d.tid);
  pos = read_be32(b, pos, &d.index);
  pos = read_be32(b, pos, &d.parent);
  while (pos + 2 <= size) {
    // The length word is two bytes, high byte first: 0x01 0x02 means 258. An empty text is the
    // word 0 with no bytes after it, and it still counts as a field.
    const size_t length = static_cast<size_t>(b[pos]) << 8 | b[pos + 1];
    pos += 2;
    // A text that claims more bytes than remain ends the walk. The fields read so far are kept,
    // but whole stays false.
    if (pos + length > size) return d;
    d.fields.emplace_back(reinterpret_cast<const char*>(b + pos), length);
    pos += length;
  }
  // A stray last byte is too short for a length word, so it leaves the loop with pos below size
  // and fails here. body_length excludes the 9-byte header: a 79-byte message must say 70.
  d.whole = pos == size && static_cast<size_t>(d.body_length) == size - kMessageHeaderSize;
  return d;
}

// Splits a datagram into its messages by their length fields.
std::vector<Decoded> split(const std::string& datagram) {
  // Messages in a datagram are simply laid end to end, so each body length gives the start of the
  // next message. Bytes after the last complete message are dropped without an error, hence the
  // callers' checks on how many messages, or which types, came out.
  std::vector<Decoded> out;
  const auto* b = reinterpret_cast<const uint8_t*>(datagram.data());
  size_t pos = 0;
  while (pos + kMessageHeaderSize <= datagram.size()) {
    int32_t body = 0;
    // Offset 5 skips the type byte and the four version bytes.
    read_be32(b, pos + 5, &body);
    const size_t end = pos + kMessageHeaderSize + static_cast<size_t>(body);
    // A negative body has already wrapped in the cast to size_t, so it is tested by its sign and
    // not through end. Stopping here keeps the messages decoded before the bad one.
    if (body < 0 || end > datagram.size()) break;
    out.push_back(decode(b + pos, end - pos));
    pos = end;
  }
  return out;
}

// Gives lowercase digits without separators, the form in which the expected byte strings are
// written. A mismatch therefore shows up as readable text in the test output.
std::string hex(const uint8_t* b, size_t n) {
  std::string out;
  // Two digits and the terminating NUL that snprintf writes.
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", b[i]);
    out += two;
  }
  return out;
}

// Holds one request record, one set of step records and one output buffer, renewed for each test.
// make_unique value-initializes them, and the tests count on texts they don't set being null and
// numbers being zero.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_ = std::make_unique<RequestRecord>();
    steps_ = std::make_unique<StepRecords>();
    out_ = std::make_unique<MessageBuffer>();
    // The start value 10 is arbitrary but not zero, so that an index that was never written can't
    // pass for a right one. Several tests below expect 10 and the values counted up from it.
    request_->index = 10;
    request_->parent = -1;
  }

  // Builds into the shared buffer and decodes at once. The decoded texts are copies, so a result
  // stays valid after the next build overwrites the buffer.
  Decoded build(int32_t kind, bool summary = false) {
    const uint32_t length = build_message(kind, summary, *request_, *steps_, *out_);
    EXPECT_LE(length, kMaxMessageSize);
    return decode(out_->bytes, length);
  }

  std::unique_ptr<RequestRecord> request_;
  std::unique_ptr<StepRecords> steps_;
  std::unique_ptr<MessageBuffer> out_;
};

// Seven empty texts cost only their length words: 9 + 56 + 7 * 2 = 79 bytes, and the body length
// in the hex is 0x46 = 70. The CPU figure adds user and system time with the microseconds cut to
// milliseconds, so 250999 counts as 250 and the sum is 1750 = 0x6d6.
TEST_F(MessageTest, StartMessageWithAllTextsUnsetIsByteExact) {
  RequestRecord& r = *request_;
  r.txid = 0x1122334455667788LL;
  // Becomes 1700000000123 ms on the wire; the last 456 microseconds are cut.
  r.start_tv = {1700000000, 123456};
  r.start_usage = {{1, 500000}, {0, 250999}};  // 1000 + 500 + 250 ms
  r.start_mem = 2097152;
  r.pid = 4242;
  r.tid = 777;
  const uint32_t length = build_message(PACKET_REQUEST, false, r, *steps_, *out_);
  ASSERT_EQ(length, 79u);
  EXPECT_EQ(hex(out_->bytes, length),
            "010000277e0000004611223344556677880000018bcfe5687b0000000000000000000006d600000000"
            "002000000000109200000000000003090000000affffffff0000000000000000000000000000");
}

// Fills the end record with texts, positive and negative numbers and some gaps, so that every
// later text shifts if one field is lost. Time, CPU and memory must come from the end figures
// here: the CPU is 2000 + 1000 + 999 = 3999 = 0xf9f.
TEST_F(MessageTest, EndMessageIsByteExact) {
  RequestRecord& r = *request_;
  r.txid = 0x1122334455667788LL;
  r.pid = 4242;
  r.tid = 777;
  r.index = 11;
  r.start_tv = {1700000000, 123456};
  r.end_tv = {1700000002, 654321};  // 2000 - 123 + 654 = 2531 ms
  r.end_usage = {{2, 0}, {1, 999999}};
  r.end_mem = 3145728;
  // The records hold pointers to writable char, so literals are copied into arrays. Static arrays
  // can't be released, which is fine as build_message only reads them; tests whose send releases a
  // text use owned() instead.
  static char host[] = "shop", uri[] = "/cart", spec[] = "ver1.0,1", caller_url[] = "/caller",
              poid[] = "xc1p,0,0", trace_id[] = "4bf92f3577b34da6a3ce929d0e0e4736";
  r.host = host;
  r.uri = uri;
  // Numbers in the body travel as decimal text, not as binary: this one takes 20 characters with
  // its sign, so its length word is 0x14.
  r.mtid = -6643211197081565386LL;
  r.mdepth = 2;
  r.caller_spec = spec;
  r.caller_url = caller_url;
  r.caller_poid = poid;
  r.status = 200;
  r.caller_step_id = 67667974448284343LL;
  r.trace_id_text = trace_id;
  r.end_peak_mem = 5LL << 30;  // the whole 64-bit value, ten digits
  r.user_cpu_ms = 12;
  r.sys_cpu_ms = -3;
  r.ifunc_count = 7;
  const uint32_t length = build_message(PACKET_REQUEST_END, false, r, *steps_, *out_);
  ASSERT_EQ(length, 223u);
  EXPECT_EQ(hex(out_->bytes, length),
            "ff0000277e000000d611223344556677880000018bcfe5725e000009e30000000000000f9f000000000030"
            "00000000109200000000000003090000000bffffffff000473686f7000052f6361727400142d363634333"
            "2313131393730383135363533383600013200000000000876657231"
            "2e302c3100072f63616c6c65720008786331702c302c3000033230300011363736363739373434343832"
            "383433343300203462663932663335373762333464613661336365393239643065306534373336000a35"
            "3336383730393132300002313200022d33000000000001370000");
}

// Every step kind that an intercepted call sends, pinned byte for byte: the prefix from the
// step's timer (or the request's numbering), empty and filled texts, number texts of both signs.
TEST_F(MessageTest, StepMessagesAreByteExact) {
  RequestRecord& r = *request_;
  r.txid = 0x0102030405060708LL;
  r.pid = 31337;
  r.tid = 31338;
  r.index = 12;
  r.parent = -1;
  // A negative 64-bit value that ends up as the second text of the HTTP messages, after the URL,
  // although it lives in the request record and not in the step.
  r.span_id = -4611686018427387904LL;
  // Only the start time differs in meaning from step to step; CPU and memory are the same for all,
  // so their bytes repeat in each expected string (250 = 0xfa, 4194304 = 0x400000).
  auto timer = [](int64_t start_ms, uint32_t elapsed) {
    StepTimer t{};
    t.start_ms = start_ms;
    t.start_counter_ms = 99;  // never written
    t.elapsed_ms = elapsed;
    t.start_cpu_ms = 250;
    t.start_memory = 4194304;
    return t;
  };
  static char dbc[] = "mysql://shop@db:3306", sql[] = "SELECT * FROM cart WHERE id = ?",
              param[] = "17,'x'", etype[] = "42S02", emsg[] = "Table 'cart' doesn't exist",
              url[] = "http://api.local/v1?q=1", title[] = "File Open", desc[] = "/tmp/x.txt (r)",
              method[] = "Repository->save", stack[] = "a.php:3", internal[] = "json_encode",
              session[] = "session_start";
  StepRecords& s = *steps_;
  s.db_connect = {dbc, nullptr, nullptr, nullptr, timer(1700000000123LL, 3)};
  s.sql = {dbc, sql, etype, emsg, nullptr, 0, param, timer(1700000000200LL, 0)};
  // 70000 ms needs more than 16 bits, so the expected elapsed bytes 00011170 show that the whole
  // 32-bit field is filled.
  s.httpc = {url, nullptr, nullptr, nullptr, timer(1700000000300LL, 70000)};
  // The multi call has a timer of its own but no texts: its message takes URL and error texts from
  // httpc. The two HTTP strings below therefore differ only in time and elapsed.
  s.curl_multi.timer = timer(1700000000400LL, 5);
  // The elapsed value 9 must not appear: an error message carries its start time but always zero
  // as its duration.
  s.error = {etype, emsg, timer(1700000000500LL, 9)};
  s.msg = {title, desc, timer(1700000000600LL, 1)};
  s.user_method.method = method;
  s.user_method.stack = stack;
  // Method and session steps carry their own index and parent. The other kinds, including the
  // internal method, use the request's, here 12 and -1.
  s.user_method.step_index = 13;
  s.user_method.step_parent = 12;
  s.user_method.timer = timer(1700000000700LL, 250);
  s.internal_method.method = internal;
  s.internal_method.timer = timer(1700000000800LL, 2);
  s.session.method = session;
  s.session.step_index = 14;
  s.session.step_parent = 10;
  s.session.timer = timer(1700000000900LL, 4);
  struct Case {
    int32_t kind;
    int32_t param_flag;
    const char* hex;
  };
  const Case cases[] = {
      {PACKET_DB_CONN, 0,
       "020000277e0000005401020304050607080000018bcfe5687b0000000300000000000000fa000000"
       "000040000000007a690000000000007a6a0000000cffffffff00146d7973716c3a2f2f73686f7040"
       "64623a33333036000000000000"},
      {PACKET_DB_SQL, 0,
       "040000277e0000009401020304050607080000018bcfe568c80000000000000000000000fa000000"
       "000040000000007a690000000000007a6a0000000cffffffff00146d7973716c3a2f2f73686f7040"
       "64623a33333036001f53454c454354202a2046524f4d2063617274205748455245206964203d203f"
       "00053432533032001a5461626c652027636172742720646f65736e27742065786973740000"},
      {PACKET_DB_SQL, 1,
       "0e0000277e0000009c01020304050607080000018bcfe568c80000000000000000000000fa000000"
       "000040000000007a690000000000007a6a0000000cffffffff00146d7973716c3a2f2f73686f7040"
       "64623a33333036001f53454c454354202a2046524f4d2063617274205748455245206964203d203f"
       "000631372c27782700053432533032001a5461626c652027636172742720646f65736e2774206578"
       "6973740000"},
      {PACKET_HTTPC, 0,
       "070000277e0000006d01020304050607080000018bcfe5692c0001117000000000000000fa000000"
       "000040000000007a690000000000007a6a0000000cffffffff0017687474703a2f2f6170692e6c6f"
       "63616c2f76313f713d3100142d34363131363836303138343237333837393034000000000000"},
      {PACKET_HTTPC_MULTI, 0,
       "070000277e0000006d01020304050607080000018bcfe569900000000500000000000000fa000000"
       "000040000000007a690000000000007a6a0000000cffffffff0017687474703a2f2f6170692e6c6f"
       "63616c2f76313f713d3100142d34363131363836303138343237333837393034000000000000"},
      {PACKET_ERROR, 0,
       "0a0000277e0000005b01020304050607080000018bcfe569f40000000000000000000000fa000000"
       "000040000000007a690000000000007a6a0000000cffffffff00053432533032001a5461626c6520"
       "27636172742720646f65736e2774206578697374"},
      {PACKET_MESSAGE, 0,
       "0b0000277e0000005501020304050607080000018bcfe56a580000000100000000000000fa000000"
       "000040000000007a690000000000007a6a0000000cffffffff000946696c65204f70656e0000000e"
       "2f746d702f782e74787420287229"},
      {PACKET_SECURE_MESSAGE, 0,
       "0d0000277e0000005501020304050607080000018bcfe56a580000000100000000000000fa000000"
       "000040000000007a690000000000007a6a0000000cffffffff000946696c65204f70656e0000000e"
       "2f746d702f782e74787420287229"},
      {PACKET_METHOD, 0,
       "0c0000277e0000005301020304050607080000018bcfe56abc000000fa00000000000000fa000000"
       "000040000000007a690000000000007a6a0000000d0000000c00105265706f7369746f72792d3e73"
       "6176650007612e7068703a33"},
      {PACKET_INTERNAL_METHOD, 0,
       "0c0000277e0000004701020304050607080000018bcfe56b200000000200000000000000fa000000"
       "000040000000007a690000000000007a6a0000000cffffffff000b6a736f6e5f656e636f64650000"},
      {PACKET_SESSION_METHOD, 0,
       "0c0000277e0000004901020304050607080000018bcfe56b840000000400000000000000fa000000"
       "000040000000007a690000000000007a6a0000000e0000000a000d73657373696f6e5f7374617274"
       "0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The flag picks between two SQL messages: 0 gives type 4 without the parameter text, 1 gives
    // type 14 with it right after the SQL. The body grows from 0x94 to 0x9c, which is the 6
    // characters of the parameter and their length word.
    s.sql.param_flag = c.param_flag;
    const uint32_t length = build_message(c.kind, false, r, s, *out_);
    EXPECT_EQ(hex(out_->bytes, length), c.hex);
  }
}

TEST_F(MessageTest, ZeroNumbersAreEmptyTexts) {
  // A request with no trace and no figures: 255 is 9 + 56 + 19 * 2 bytes, 254 is 9 + 56 + 24 * 2.
  Decoded end = build(PACKET_REQUEST_END);
  // Without the 9-byte header: 56 + 38 = 94 here, and 56 + 48 = 104 for the summary.
  EXPECT_EQ(end.body_length, 94);
  Decoded summary = build(PACKET_REQUEST_END, true);
  EXPECT_EQ(summary.body_length, 104);
  for (const std::string& f : summary.fields) EXPECT_EQ(f, "");
}

// Zero is written as an empty text, not as "0", so a reader can't tell an unset figure from a zero
// one. The extremes are here because INT64_MIN and INT32_MIN have no positive counterpart: code
// that negates first and then prints digits would overflow on them.
TEST_F(MessageTest, NumberTexts) {
  struct Case {
    int64_t peak_mem;
    int32_t mdepth;
    const char* peak_text;
    const char* mdepth_text;
  };
  const Case cases[] = {
      {0, 0, "", ""},
      {1, 1, "1", "1"},
      {-1, -1, "-1", "-1"},
      {5LL << 30, 2147483647, "5368709120", "2147483647"},
      {INT64_MAX, INT32_MIN, "9223372036854775807", "-2147483648"},
      {INT64_MIN, -10, "-9223372036854775808", "-10"},
  };
  for (const Case& c : cases) {
    request_->end_peak_mem = c.peak_mem;
    request_->mdepth = c.mdepth;
    Decoded d = build(PACKET_REQUEST_END);
    ASSERT_TRUE(d.whole);
    // Must stop the test on failure, since the checks below index into the fields.
    ASSERT_EQ(d.fields.size(), 19u);
    EXPECT_EQ(d.fields[3], c.mdepth_text);  // Host, Uri, Mtid, Mdepth
    EXPECT_EQ(d.fields[12], c.peak_text);   // ... McallerStepId, XTraceId, PeakMem
    EXPECT_EQ(d.fields[5], "");             // McallerPcode is never known
  }
}

// Kind and wire type are not the same thing: three method kinds share type 12, both HTTP kinds
// share type 7, and one SQL kind yields 4 or 14. A reader can only tell them apart by the type, so
// the field count must be fixed for each type.
TEST_F(MessageTest, KindsMapToTypesAndFieldCounts) {
  struct Case {
    int32_t kind;
    bool summary;
    int32_t param_flag;
    uint8_t type;
    size_t fields;
  };
  const Case cases[] = {
      {PACKET_REQUEST, false, 0, 1, 7},
      {PACKET_REQUEST_END, false, 0, 255, 19},
      {PACKET_REQUEST_END, true, 0, 254, 24},
      {PACKET_DB_CONN, false, 0, 2, 4},
      {PACKET_DB_SQL, false, 0, 4, 5},
      {PACKET_DB_SQL, false, 1, 14, 6},
      {PACKET_HTTPC, false, 0, 7, 5},
      {PACKET_HTTPC_MULTI, false, 0, 7, 5},
      {PACKET_ERROR, false, 0, 10, 2},
      {PACKET_MESSAGE, false, 0, 11, 3},
      {PACKET_SECURE_MESSAGE, false, 0, 13, 3},
      {PACKET_METHOD, false, 0, 12, 2},
      {PACKET_INTERNAL_METHOD, false, 0, 12, 2},
      {PACKET_SESSION_METHOD, false, 0, 12, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    steps_->sql.param_flag = c.param_flag;
    Decoded d = build(c.kind, c.summary);
    EXPECT_TRUE(d.whole);
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.version, 10110);
    EXPECT_EQ(d.fields.size(), c.fields);
  }
  // Length 0 is how build_message says that a kind has no message. 254 is among them although it
  // is a wire type: a summary is asked for with PACKET_REQUEST_END and the summary flag, not by
  // its type number.
  for (int32_t kind : {0, 3, 202, 254, 256, -1}) {
    EXPECT_EQ(build_message(kind, false, *request_, *steps_, *out_), 0u) << kind;
  }
}

// Gives each text a value of its own, so that two swapped fields or a text taken from the wrong
// record shows up as a difference in the list.
TEST_F(MessageTest, BodyFieldsComeFromTheirRecords) {
  static char host[] = "h", uri[] = "/u", ip[] = "1.2.3.4", ua[] = "UA", ref[] = "R", uid[] = "U",
              method[] = "GET";
  RequestRecord& r = *request_;
  r.host = host;
  r.uri = uri;
  r.client_ip = ip;
  r.user_agent = ua;
  r.referer = ref;
  r.user_id = uid;
  r.method = method;
  // Appears only in the two HTTP rows, as "-77"; the other rows show that it stays out of their
  // messages.
  r.span_id = -77;
  static char dbc[] = "host=db", sql[] = "select 1", param[] = "1,'a'", etype[] = "E", emsg[] = "M",
              stack[] = "S", url[] = "http://x/", title[] = "T", desc[] = "D", um[] = "Repo->save",
              im[] = "json_encode", sm[] = "session_start";
  StepRecords& s = *steps_;
  // The trailing {} is a zeroed timer: this test looks only at the body, and PrefixSourcesPerKind
  // covers the timers.
  s.db_connect = {dbc, etype, emsg, stack, {}};
  s.sql = {dbc, sql, etype, emsg, stack, 1, param, {}};
  s.httpc = {url, etype, emsg, stack, {}};
  s.error = {etype, emsg, {}};
  s.msg = {title, desc, {}};
  s.user_method.method = um;
  s.user_method.stack = stack;
  s.internal_method.method = im;
  s.session.method = sm;
  using V = std::vector<std::string>;
  struct Case {
    int32_t kind;
    bool summary;
    V fields;
  };
  const Case cases[] = {
      {PACKET_REQUEST, false, V{"h", "/u", "1.2.3.4", "UA", "R", "U", "GET"}},
      {PACKET_REQUEST_END, true,
       V{"h", "/u", "1.2.3.4", "UA", "R", "U", "GET", "", "", "", "", "",
         "",  "",   "",        "",   "",  "",  "",    "", "", "", "", ""}},
      {PACKET_DB_CONN, false, V{"host=db", "E", "M", "S"}},
      {PACKET_DB_SQL, false, V{"host=db", "select 1", "1,'a'", "E", "M", "S"}},
      {PACKET_HTTPC, false, V{"http://x/", "-77", "E", "M", "S"}},
      {PACKET_HTTPC_MULTI, false, V{"http://x/", "-77", "E", "M", "S"}},
      {PACKET_ERROR, false, V{"E", "M"}},
      {PACKET_MESSAGE, false, V{"T", "", "D"}},
      {PACKET_SECURE_MESSAGE, false, V{"T", "", "D"}},
      {PACKET_METHOD, false, V{"Repo->save", "S"}},
      {PACKET_INTERNAL_METHOD, false, V{"json_encode", ""}},
      {PACKET_SESSION_METHOD, false, V{"session_start", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(build(c.kind, c.summary).fields, c.fields);
  }
}

// Gives every possible source of a prefix value a different number and then checks which one each
// kind picks. The start uses start figures and no duration, the end uses end figures, and the
// summary uses the start time with the CPU and memory spent in between.
TEST_F(MessageTest, PrefixSourcesPerKind) {
  RequestRecord& r = *request_;
  r.txid = -5;
  r.pid = 0x1'0000'0007LL;  // the prefix carries the low 32 bits
  r.tid = 99;
  r.index = 20;
  r.parent = -1;
  r.start_tv = {100, 250000};
  r.end_tv = {103, 100000};               // 3000 - 250 + 100 = 2850 ms
  r.start_usage = {{1, 0}, {0, 500000}};  // 1500 ms
  r.end_usage = {{2, 0}, {1, 0}};         // 3000 ms
  r.start_mem = 1000;
  r.end_mem = 4000;
  // Offsets of 1 and 2 from the base keep start time, CPU and memory apart, so a timer field
  // written to the wrong place is seen. All bases are multiples of 1000, which makes every elapsed
  // value 1; for base 2000 the figures are 2000, 1, 2001 and 2002.
  auto timer = [](int64_t base) {
    StepTimer t{};
    t.start_ms = base;
    t.elapsed_ms = static_cast<uint32_t>(base % 1000 + 1);
    t.start_cpu_ms = base + 1;
    t.start_memory = base + 2;
    return t;
  };
  StepRecords& s = *steps_;
  s.db_connect.timer = timer(2000);
  s.sql.timer = timer(4000);
  s.httpc.timer = timer(7000);
  s.curl_multi.timer = timer(203000);
  s.error.timer = timer(10000);
  s.msg.timer = timer(11000);
  s.user_method.timer = timer(12000);
  s.user_method.step_index = 15;
  s.user_method.step_parent = 14;
  s.internal_method.timer = timer(201000);
  s.session.timer = timer(204000);
  s.session.step_index = 17;
  s.session.step_parent = 16;
  struct Case {
    int32_t kind;
    bool summary;
    int64_t time;
    int32_t elapsed;
    int64_t cpu;
    int64_t mem;
    int32_t index;
    int32_t parent;
  };
  // In the summary row the differences are 3000 - 1500 = 1500 ms of CPU and 4000 - 1000 = 3000
  // bytes of memory. The error row expects elapsed 0 although its timer holds 1.
  const Case cases[] = {
      {PACKET_REQUEST, false, 100250, 0, 1500, 1000, 20, -1},
      {PACKET_REQUEST_END, false, 103100, 2850, 3000, 4000, 20, -1},
      {PACKET_REQUEST_END, true, 100250, 2850, 1500, 3000, 20, -1},
      {PACKET_DB_CONN, false, 2000, 1, 2001, 2002, 20, -1},
      {PACKET_DB_SQL, false, 4000, 1, 4001, 4002, 20, -1},
      {PACKET_HTTPC, false, 7000, 1, 7001, 7002, 20, -1},
      {PACKET_HTTPC_MULTI, false, 203000, 1, 203001, 203002, 20, -1},
      {PACKET_ERROR, false, 10000, 0, 10001, 10002, 20, -1},
      {PACKET_MESSAGE, false, 11000, 1, 11001, 11002, 20, -1},
      {PACKET_SECURE_MESSAGE, false, 11000, 1, 11001, 11002, 20, -1},
      {PACKET_METHOD, false, 12000, 1, 12001, 12002, 15, 14},
      {PACKET_INTERNAL_METHOD, false, 201000, 1, 201001, 201002, 20, -1},
      {PACKET_SESSION_METHOD, false, 204000, 1, 204001, 204002, 17, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Decoded d = build(c.kind, c.summary);
    EXPECT_EQ(d.txid, -5);
    EXPECT_EQ(d.pid, 7);
    EXPECT_EQ(d.tid, 99);
    EXPECT_EQ(d.time, c.time);
    EXPECT_EQ(d.elapsed, c.elapsed);
    EXPECT_EQ(d.cpu, c.cpu);
    EXPECT_EQ(d.mem, c.mem);
    EXPECT_EQ(d.index, c.index);
    EXPECT_EQ(d.parent, c.parent);
  }
}

// The end time may lie before the start time because it comes from a clock that can be set. The
// result is then 0, not a negative number, and the last row, 3,000,000 seconds, is too large for
// the 32-bit field while request_elapsed_ms still returns it in full.
TEST_F(MessageTest, RequestElapsedIsNeverNegative) {
  struct Case {
    TimeOfDay start, end;
    int64_t elapsed;
  };
  const Case cases[] = {
      {{100, 999999}, {101, 0}, 1},  // 1000 - 999 + 0: each division truncates on its own
      {{100, 0}, {100, 12345}, 12},
      {{100, 500000}, {99, 0}, 0},  // the wall clock stepped back
      {{0, 0}, {3'000'000, 0}, 3'000'000'000},
  };
  for (const Case& c : cases) {
    request_->start_tv = c.start;
    request_->end_tv = c.end;
    EXPECT_EQ(request_elapsed_ms(*request_), c.elapsed);
    // The 32-bit Elapsed field saturates instead of wrapping to a negative duration.
    const int64_t expected32 = c.elapsed > INT32_MAX ? INT32_MAX : c.elapsed;
    EXPECT_EQ(build(PACKET_REQUEST_END).elapsed, expected32);
  }
}

// The bound belongs to the field and not to the text: the same connection text of 5000 characters
// is cut to 4096 in a SQL message but kept in a connect message. whole must stay true, so the
// length word has to state the cut length.
TEST_F(MessageTest, TextsAreCutAtTheirBounds) {
  const std::string long_text(40000, 'q');
  // A writable, NUL-terminated copy is needed because the records take plain char pointers without
  // a length. The vectors must outlive the builds below.
  std::vector<char> storage(long_text.begin(), long_text.end());
  storage.push_back('\0');
  std::string dbc_text(5000, 'd');
  std::vector<char> dbc(dbc_text.begin(), dbc_text.end());
  dbc.push_back('\0');
  char* t = storage.data();
  struct Case {
    int32_t kind;
    size_t field;
    size_t length;
  };
  StepRecords& s = *steps_;
  s.sql.connection = dbc.data();
  s.sql.sql = t;
  s.httpc.url = t;
  s.error.error_message = t;
  s.msg.desc = t;
  s.user_method.stack = t;
  s.db_connect.connection = dbc.data();
  const Case cases[] = {
      {PACKET_DB_SQL, 0, 4096},  {PACKET_DB_SQL, 1, 32768},  {PACKET_HTTPC, 0, 32768},
      {PACKET_ERROR, 1, 32768},  {PACKET_MESSAGE, 2, 32768}, {PACKET_METHOD, 1, 32768},
      {PACKET_DB_CONN, 0, 5000},  // kept whole: only the message size limits it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Decoded d = build(c.kind);
    ASSERT_TRUE(d.whole);
    EXPECT_EQ(d.fields[c.field].size(), c.length);
  }
}

// When texts don't fit, room is first kept for the fields that follow, at least their length
// words. Cutting the message off at its end instead would lose later fields and leave the reader
// with a wrong field count.
TEST_F(MessageTest, HugeTextsAreCutSoEveryLaterFieldSurvives) {
  const std::string huge(100000, 'x');
  std::vector<char> a(huge.begin(), huge.end());
  a.push_back('\0');
  std::vector<char> b = a;
  static char etype[] = "SQLSTATE", dbc[] = "db";
  StepRecords& s = *steps_;
  s.sql.connection = dbc;
  s.sql.error_type = etype;
  s.sql.error_message = a.data();
  s.sql.stack = b.data();
  // The message is filled to the last byte. Apart from the error message's own characters it needs
  // 65 + 4 + 2 + 10 + 2 + 2 = 85 bytes, the last 2 being the length word of the stack text, which
  // ends up empty.
  uint32_t length = build_message(PACKET_DB_SQL, false, *request_, s, *out_);
  EXPECT_EQ(length, kMaxMessageSize);
  Decoded d = decode(out_->bytes, length);
  ASSERT_TRUE(d.whole);
  ASSERT_EQ(d.fields.size(), 5u);
  EXPECT_EQ(d.fields[0], "db");
  EXPECT_EQ(d.fields[2], "SQLSTATE");
  // Dbc "db", Sql empty, ErrorType, then the error message takes all that is left.
  EXPECT_EQ(d.fields[3].size(), kMaxMessageSize - 65 - (2 + 2) - 2 - (2 + 8) - 2 - 2);
  EXPECT_EQ(d.fields[4], "");

  // A summary whose first text is huge still carries every end number after it.
  request_->host = a.data();
  // PeakMem is field 12 of the end message but 17 of the summary: the summary opens with the seven
  // start texts, which already hold host and URI, so the end's other texts move up by five.
  request_->end_peak_mem = 5LL << 30;
  request_->prof_ifunc_count = 3;
  length = build_message(PACKET_REQUEST_END, true, *request_, s, *out_);
  EXPECT_LE(length, kMaxMessageSize);
  d = decode(out_->bytes, length);
  ASSERT_TRUE(d.whole);
  ASSERT_EQ(d.fields.size(), 24u);
  EXPECT_EQ(d.fields[17], "5368709120");  // PeakMem
  EXPECT_EQ(d.fields[23], "3");

  // No single text ever exceeds its 16-bit length word.
  s.db_connect.connection = a.data();
  d = build(PACKET_DB_CONN);
  ASSERT_TRUE(d.whole);
  EXPECT_LE(d.fields[0].size(), kMaxTextSize);
}

// send_packet end to end, with a real socket.
class SendPacketTest : public MessageTest {
 protected:
  // Adds an open socket, an empty send buffer and default settings to the records. Start and end
  // time are equal, so a request lasts 0 ms until a test calls end_after_ms or sets the times
  // itself.
  void SetUp() override {
    MessageTest::SetUp();
    udp_ = receiver_.settings();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test sends without a
    // socket by accident.
    ASSERT_EQ(udp_open(udp_), 0);
    send_ = std::make_unique<SendBuffer>();
    udp_reset_buffer(*send_);
    settings_ = default_message_settings();
    request_->txid = 1234;
    request_->start_tv = {1000, 0};
    request_->end_tv = {1000, 0};
    // The list is static and outlives each fixture, so entries from an earlier test must be
    // removed.
    released_.clear();
  }
  // Some tests close the socket themselves, so udp_close can run a second time here and must
  // accept that.
  void TearDown() override { udp_close(); }

  // The context is put together anew for each call, so changes a test makes to udp_ or settings_
  // between two sends take effect on the next one.
  int32_t send(int32_t kind) {
    WireContext context{*request_, *steps_, *send_, *out_, udp_, settings_, allocator_};
    return send_packet(kind, context);
  }

  // Splits the duration into seconds and microseconds relative to the start at 1000 s: 1250 ms
  // gives {1001, 250000}.
  void end_after_ms(int64_t ms) { request_->end_tv = {1000 + ms / 1000, (ms % 1000) * 1000}; }

  // For texts that send_packet may release: release() ends in std::free, so the block has to come
  // from malloc.
  static char* owned(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
  }
  static void release(void* block) {
    released_.push_back(block);
    std::free(block);
  }
  static void* alloc(size_t size) { return std::malloc(size); }

  // release() is a static function with no fixture to refer to, so the record of what it freed
  // must be static too. The stored addresses are only compared, not read, as the blocks are gone.
  static inline std::vector<void*> released_;
  RequestAllocator allocator_{alloc, release};
  UdpTestReceiver receiver_;
  UdpSettings udp_{};
  MessageSettings settings_{};
  std::unique_ptr<SendBuffer> send_;
};

// With the default settings the start leaves at once in its own datagram, and the later messages
// wait in the buffer until the end sends them together. The index goes 10 for the start and the
// SQL step, 11 after it, stays there for the method, becomes 12 after the session step, is used by
// the end and finishes at 13.
TEST_F(SendPacketTest, DefaultRequestIsTwoDatagramsAndNumbersSteps) {
  EXPECT_EQ(send(PACKET_REQUEST), 0);
  EXPECT_EQ(send(PACKET_DB_SQL), 0);
  steps_->user_method.step_index = 42;
  steps_->user_method.step_parent = 11;
  EXPECT_EQ(send(PACKET_METHOD), 0);
  steps_->session.step_index = 43;
  steps_->session.step_parent = 11;
  EXPECT_EQ(send(PACKET_SESSION_METHOD), 0);
  EXPECT_EQ(send(PACKET_REQUEST_END), 0);
  const std::vector<std::string> got = receiver_.drain();
  ASSERT_EQ(got.size(), 2u);
  std::vector<Decoded> first = split(got[0]);
  std::vector<Decoded> second = split(got[1]);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(first[0].type, 1);
  EXPECT_EQ(first[0].index, 10);  // the start does not advance the counter
  EXPECT_EQ(second[0].type, 4);
  EXPECT_EQ(second[0].index, 10);
  EXPECT_EQ(second[1].type, 12);
  EXPECT_EQ(second[1].index, 42);  // a method keeps the number it took when it began
  EXPECT_EQ(second[2].index, 43);  // a session step too, but it advances the request's counter
  EXPECT_EQ(second[3].type, 255);
  EXPECT_EQ(second[3].index, 12);
  for (const Decoded& d : second) {
    EXPECT_TRUE(d.whole);
    EXPECT_EQ(d.txid, 1234);
  }
  EXPECT_EQ(request_->index, 13);
}

// A kind without a message is not an error: the result is 0, and buffer, flush count and index all
// stay as they were.
TEST_F(SendPacketTest, KindWithoutMessageSendsNothing) {
  for (int32_t kind : {202, 0, 254, 999}) {
    EXPECT_EQ(send(kind), 0);
    EXPECT_EQ(send_->send_offset, 0u);
    EXPECT_EQ(send_->flush_count, 0u);
    EXPECT_EQ(request_->index, 10);
  }
  EXPECT_TRUE(receiver_.drain(50).empty());
}

// error_seen is set by an error message itself and by database or HTTP steps that carry an error
// type. It feeds the decision at the end of the request, where an error rules out dropping it or
// reducing it to a summary.
TEST_F(SendPacketTest, ErrorSeenByErrorsAndStepErrorTypes) {
  static char etype[] = "E";
  struct Case {
    int32_t kind;
    bool with_error_type;
    bool error_seen;
  };
  const Case cases[] = {
      {PACKET_ERROR, false, true},    {PACKET_DB_SQL, false, false},
      {PACKET_DB_SQL, true, true},    {PACKET_DB_CONN, true, true},
      {PACKET_HTTPC, true, true},     {PACKET_HTTPC_MULTI, true, true},
      {PACKET_MESSAGE, false, false}, {PACKET_METHOD, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The flag is sticky across sends, so it is cleared before each case; otherwise the first row
    // would make all later ones true.
    request_->error_seen = false;
    char* type = c.with_error_type ? etype : nullptr;
    steps_->sql.error_type = type;
    steps_->db_connect.error_type = type;
    steps_->httpc.error_type = type;
    // Sending the multi kind releases this text through the allocator, so it must be null or come
    // from owned().
    steps_->httpc.url = nullptr;
    send(c.kind);
    EXPECT_EQ(request_->error_seen, c.error_seen);
  }
}

// At the end a request is quiet if flush_start is off, nothing has left the buffer and no error
// was seen. Only a quiet request can be dropped for being under the ignore time, or else be
// reduced to a single 254 for being under the base time. All others end with 255, after whatever
// was buffered.
TEST_F(SendPacketTest, RequestEndDecision) {
  struct Case {
    const char* name;
    bool flush_start;
    bool ignore_on;
    bool basetime_on;
    int64_t elapsed_ms;
    bool error_step;
    int64_t count_limit;         // 1 sends the start at once, so something has left
    std::vector<uint8_t> types;  // every message received, in order
    bool ignored;
    bool below_basetime;
  };
  const std::vector<Case> cases = {
      {"defaults end with 255", true, false, false, 12, false, 0, {1, 255}, false, false},
      {"quiet 12 ms request under the ignore time sends nothing",
       false,
       true,
       false,
       12,
       false,
       0,
       {},
       true,
       false},
      {"ignore time is strict: 30 ms is traced",
       false,
       true,
       false,
       30,
       false,
       0,
       {1, 255},
       false,
       false},
      {"an error makes the request not quiet",
       false,
       true,
       false,
       12,
       true,
       0,
       {1, 10, 255},
       false,
       false},
      {"an earlier datagram makes the request not quiet",
       false,
       true,
       false,
       12,
       false,
       1,
       {1, 255},
       false,
       false},
      {"flush_start on makes the request not quiet",
       true,
       true,
       true,
       12,
       false,
       0,
       {1, 255},
       false,
       false},
      {"quiet 150 ms request under the base time: one 254",
       false,
       false,
       true,
       150,
       false,
       0,
       {254},
       false,
       true},
      {"250 ms is over the base time: 255",
       false,
       false,
       true,
       250,
       false,
       0,
       {1, 255},
       false,
       false},
      {"ignore is decided before the base time", false, true, true, 12, false, 0, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run by hand so that each case starts with new records, an empty buffer and default settings;
    // the matching TearDown closes the loop. Without this the flags and the flush count of one
    // case would decide the next.
    SetUp();
    settings_.net_udp_flush_start = c.flush_start;
    settings_.net_udp_trace_ignoretime_enabled = c.ignore_on;
    settings_.net_udp_profile_basetime_enabled = c.basetime_on;
    udp_.net_udp_send_count_limit = c.count_limit;
    // Usage rises from 1000 ms to 1040 + 2 = 1042 ms and memory from 100 to 350, so a summary must
    // report 42 and 250. Absolute figures would show as 1042 and 350.
    request_->start_usage = {{1, 0}, {0, 0}};
    request_->end_usage = {{1, 40000}, {0, 2000}};
    request_->start_mem = 100;
    request_->end_mem = 350;
    end_after_ms(c.elapsed_ms);
    send(PACKET_REQUEST);
    if (c.error_step) send(PACKET_ERROR);
    // The limit was meant for the start alone; the end sends what is buffered without its help.
    udp_.net_udp_send_count_limit = 0;
    EXPECT_EQ(send(PACKET_REQUEST_END), 0);
    std::vector<uint8_t> types;
    std::vector<std::string> got = receiver_.drain(50);
    for (const std::string& d : got) {
      for (const Decoded& m : split(d)) {
        types.push_back(m.type);
        if (m.type == 254) {
          // One datagram with one message: the start that was waiting in the buffer is replaced by
          // the summary and must not be sent as well.
          EXPECT_EQ(got.size(), 1u);
          EXPECT_EQ(m.time, 1'000'000);  // request start
          EXPECT_EQ(m.elapsed, c.elapsed_ms);
          EXPECT_EQ(m.cpu, 42);  // usage, not absolute figures
          EXPECT_EQ(m.mem, 250);
        }
      }
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(request_->ignored, c.ignored);
    if (c.ignored) {
      // The duration is kept in the record because no message tells of a dropped request.
      EXPECT_EQ(request_->ignored_elapsed_ms, c.elapsed_ms);
    }
    EXPECT_EQ(request_->below_basetime, c.below_basetime);
    // The buffer must be empty after an end in every case, whether its content was sent or thrown
    // away; leftovers would go out with the next request.
    EXPECT_EQ(send_->send_offset, 0u);
    TearDown();
  }
}

// The negative difference of one second becomes 0, which is under the ignore time, so the request
// is dropped like any other short one.
TEST_F(SendPacketTest, ClockSteppedBackCountsAsZeroElapsed) {
  settings_.net_udp_flush_start = false;
  settings_.net_udp_trace_ignoretime_enabled = true;
  request_->end_tv = {999, 0};
  send(PACKET_REQUEST);
  EXPECT_EQ(send(PACKET_REQUEST_END), 0);
  EXPECT_TRUE(request_->ignored);
  EXPECT_EQ(request_->ignored_elapsed_ms, 0);
}

// On success the message texts pass to send_packet, which releases title before desc, nulls both
// pointers and clears the timer. On failure the record stays untouched and the texts remain the
// caller's.
TEST_F(SendPacketTest, MessageTextsAreReleasedOnlyAfterSuccessfulSend) {
  steps_->msg.title = owned("Compile file");
  steps_->msg.desc = owned("a.php");
  steps_->msg.timer.start_ms = 5;
  char* title = steps_->msg.title;
  char* desc = steps_->msg.desc;
  EXPECT_EQ(send(PACKET_MESSAGE), 0);
  EXPECT_EQ(steps_->msg.title, nullptr);
  EXPECT_EQ(steps_->msg.desc, nullptr);
  EXPECT_EQ(steps_->msg.timer.start_ms, 0);
  EXPECT_EQ(released_, (std::vector<void*>{title, desc}));

  LogCapture log;
  udp_close();
  released_.clear();
  steps_->msg.title = owned("t");
  steps_->msg.desc = owned("d");
  steps_->msg.timer.start_ms = 5;
  // A limit of 1 forces the write during this call. Otherwise the message could just wait in the
  // buffer and the closed socket would go unnoticed.
  udp_.net_udp_send_count_limit = 1;
  EXPECT_EQ(send(PACKET_SECURE_MESSAGE), -1);
  EXPECT_NE(steps_->msg.title, nullptr);
  EXPECT_EQ(steps_->msg.timer.start_ms, 5);
  EXPECT_TRUE(released_.empty());
  // The failed send left these blocks with the test, so it has to free them.
  std::free(steps_->msg.title);
  std::free(steps_->msg.desc);
}

// Differs from the message texts above: the URL of a multi call is released and nulled even when
// the send fails, so a caller must not use or free it after the call.
TEST_F(SendPacketTest, MultiCallUrlIsReleasedWhateverTheSend) {
  for (bool socket_open : {true, false}) {
    LogCapture log;
    if (!socket_open) udp_close();
    released_.clear();
    steps_->httpc.url = owned("CURL_MULTI");
    char* url = steps_->httpc.url;
    udp_.net_udp_send_count_limit = 1;
    EXPECT_EQ(send(PACKET_HTTPC_MULTI), socket_open ? 0 : -1);
    EXPECT_EQ(steps_->httpc.url, nullptr);
    EXPECT_EQ(released_, std::vector<void*>{url});
  }
}

// Each failed send logs two lines, first the writer's and then one for the kind. The second is
// compared in full, so its irregularities are fixed too: NC213 has no iid, and NC214 for
// PACKET_MESSAGE has two spaces. The lengths are those of messages with empty texts, such as 65 +
// 5 * 2 = 75 for SQL.
TEST_F(SendPacketTest, FailureLinesPerKind) {
  struct Case {
    int32_t kind;
    const char* line;  // after the writer's own NC208 line; fd -1, message length
  };
  const Case cases[] = {
      {PACKET_REQUEST, "NC209 iid=1234, PACKET_REQUEST Error send fd=-1, length=79"},
      {PACKET_REQUEST_END, "NC210 iid=1234, PACKET_REQUEST END Error send fd=-1, length=103"},
      {PACKET_DB_SQL, "NC211 iid=1234, PACKET_DB_SQL END Error send fd=-1, length=75"},
      {PACKET_HTTPC, "NC212 iid=1234, PACKET_HTTPC END Error send fd=-1, length=75"},
      {PACKET_HTTPC_MULTI, "NC212 iid=1234, PACKET_HTTPC END Error send fd=-1, length=75"},
      {PACKET_ERROR, "NC213 PACKET_ERROR END Error send fd=-1, length=69"},
      {PACKET_MESSAGE, "NC214  iid=1234, PACKET_MESSAGE END Error send fd=-1, length=71"},
      {PACKET_SECURE_MESSAGE,
       "NC214 iid=1234, PACKET_SECURE_MESSAGE END Error send fd=-1, length=71"},
      {PACKET_METHOD, "NC21401 iid=1234, PACKET_METHOD END Error send fd=-1, length=69"},
      {PACKET_INTERNAL_METHOD,
       "NC21401_01 iid=1234, PACKET_INTERNAL_METHOD END Error send fd=-1, length=69"},
      {PACKET_SESSION_METHOD,
       "NC21401_01 iid=1234, PACKET_SESSION_METHOD END Error send fd=-1, length=69"},
      {PACKET_DB_CONN, "NC21402 iid=1234, PACKET_DB_CONN END Error send fd=-1, length=73"},
  };
  udp_close();
  // Makes every send try the closed socket at once, so each kind fails in its own call.
  udp_.net_udp_send_count_limit = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    LogCapture log;
    EXPECT_EQ(send(c.kind), -1);
    ASSERT_EQ(log.lines().size(), 2u);
    // rfind with position 0 can match only at the start, so this tests a prefix; the rest of the
    // writer's line is left open.
    EXPECT_EQ(log.lines()[0].rfind("NC208 iid=1234, Error Force send fd=-1", 0), 0u);
    EXPECT_EQ(log.lines()[1], c.line);
  }
  // The summary reports as a start message.
  LogCapture log;
  settings_.net_udp_flush_start = false;
  settings_.net_udp_profile_basetime_enabled = true;
  // The loop above sent an error and tried to write, and either could keep the request from being
  // quiet. Both marks are cleared so that the end, at 0 ms and with the base time enabled, becomes
  // a summary of 65 + 24 * 2 = 113 bytes.
  send_->flush_count = 0;
  request_->error_seen = false;
  EXPECT_EQ(send(PACKET_REQUEST_END), -1);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "NC209 iid=1234, PACKET_REQUEST Error send fd=-1, length=113");
}

}  // namespace
}  // namespace php_noctil::core
