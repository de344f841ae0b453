// Writes the seed corpus of intake_fuzz into the directory given as its argument, one datagram
// per file: the format's byte vectors and edge cases, what the extension's writer (noctil_wire)
// builds for every kind and whole request datagrams of it, and every intake pack written at the
// versions where its layout changes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "php_noctil/core/message.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/hex.h"
#include "tessel/testutil/udp_message.h"

namespace {

namespace core = php_noctil::core;
namespace udp = tessel::udp;
using tessel::io::Bytes;
using tessel::testutil::Concat;
using tessel::testutil::Hex;
using tessel::testutil::UdpBody;
using tessel::testutil::UdpMessage;

// Generates numbered seed files, each holding one raw datagram. Every generator hands its bytes to
// the one Corpus, which creates the directory, drops oversized datagrams and numbers the rest.
// Some seeds are assembled by hand to reach malformed input, while others come from the writer's
// and the packs' own encoders. The main function runs the generators in a fixed order, so a seed's
// number depends on all those added before it. Files already in the directory are not removed,
// only overwritten when a name recurs.
class Corpus {
 public:
  explicit Corpus(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  void Add(const Bytes& datagram) {
    // A datagram over the limit is skipped silently and before the counter moves, so the numbering
    // has no gaps and the final count covers only seeds passed on for writing.
    if (datagram.size() > udp::UDP_DATAGRAM_MAX_SIZE) return;
    char name[32];
    std::snprintf(name, sizeof(name), "seed-%04d", count_++);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(datagram.data()),
               static_cast<std::streamsize>(datagram.size()));
  }
  int count() const { return count_; }

 private:
  std::filesystem::path dir_;
  int count_ = 0;
};

// The format's vectors and edge cases.
void FormatCases(Corpus& corpus) {
  // A start of version 10110 (Host "shop", Uri "/cart", Ipaddr "127.0.0.1", method "GET").
  corpus.Add(
      Hex("010000277e0000005b01020304050607080000018bcfe5680000000000000000000000000500000000000004"
          "000000002a00000000000000070000000affffffff000473686f7000052f6361727400093132372e302e302e"
          "310000000000000003474554"));
  // The header is one type byte, four version bytes (0x277E is 10110) and four length bytes. A
  // body length of 8 therefore gives 9 + 8 = 17 bytes; the next seed keeps that header but ends
  // one byte short.
  corpus.Add(Hex("07 00 00 27 7E 00 00 00 08 11 22 33 44 55 66 77 88"));  // 17 bytes
  corpus.Add(Hex("07 00 00 27 7E 00 00 00 08 11 22 33 44 55 66 77"));     // 16 bytes
  const Bytes step = UdpMessage(udp::TX_MSG, 10110, UdpBody(10110, {"t", "", "d"}));
  // The first three lengths are the largest signed 32-bit value, the smallest and -1; the fourth
  // header announces an empty body. A whole message follows each one, so the input also covers how
  // reading goes on after such a header.
  for (const char* header : {"01 00 00 27 7E 7F FF FF FF", "01 00 00 27 7E 80 00 00 00",
                             "01 00 00 27 7E FF FF FF FF", "1E 00 00 27 7E 00 00 00 00"}) {
    corpus.Add(Concat({Hex(header), step}));
  }
  // Texts whose length runs past the body; 0xFFFF near the end.
  corpus.Add(UdpMessage(udp::TX_ERROR, 10110, Concat({UdpBody(10110, {"E"}), Hex("00 10 61")})));
  // The seed above announces 0x0010, or 16 bytes, with one present; this one announces 65535 with
  // two present.
  corpus.Add(UdpMessage(udp::TX_ERROR, 10110, Concat({UdpBody(10110, {}), Hex("FF FF 61 62")})));
  // Connection texts, statements at the mark and URLs. A key repeated with a long last value
  // makes the masking's rebuild long; one of ";" makes its second pass's token table long.
  std::string repeated;
  while (repeated.size() < 2090) repeated += "a= ";
  // The repeated text grows by three bytes until it reaches 2091, so the last two entries are 2091
  // + 2 + 2000 = 4093 bytes long, close to the 4096 of the semicolon run.
  for (const std::string& dbc : std::vector<std::string>{
           "Server=x; PWD=secret; Uid=u", "password=x host=db1", "mysql:host=a;dbname=b;password=p",
           " host = a ;; = ;pwd=;PWD= ; x", std::string(4096, ';'), std::string(4000, '='),
           repeated + "a=" + std::string(2000, 'v'), repeated + "a=" + std::string(2000, ';')}) {
    corpus.Add(UdpMessage(udp::TX_DB_CONN, 10110, UdpBody(10110, {dbc, "", "", ""})));
  }
  // The two lengths sit on either side of the signed 16-bit limit: 0x7FFF and 0x8000.
  for (const size_t n : {size_t{32767}, size_t{32768}}) {
    corpus.Add(
        UdpMessage(udp::TX_SQL, 10110, UdpBody(10110, {"pwd=x", std::string(n, 's'), "", "", ""})));
  }
  // Among these are a port that is not a number, a bracketed IPv6 host, an escape with no hex
  // digits (%zz) and one cut off at the end of the text.
  for (const std::string& url :
       std::vector<std::string>{"http://a:8080/x?y=1", "a.b:xyz/p", "/a%2Fb+c?x=1+2&y=%41",
                                "[::1]:8080/p", "%zz://?#", "https://u:p@h/%", "a=1;b=2"}) {
    corpus.Add(UdpMessage(udp::TX_HTTPC, 10110, UdpBody(10110, {url, "-1", "", "", ""})));
    // The same text is placed second and fifth in a start, so each odd URL is tried in two message
    // kinds and three positions.
    corpus.Add(UdpMessage(udp::TX_START, 10110, UdpBody(10110, {"h", url, "", "", url, "", ""})));
  }
}

// What the extension's writer builds for every kind, alone and as one request's datagram.
void WriterMessages(Corpus& corpus) {
  auto request = std::make_unique<core::RequestRecord>();
  auto steps = std::make_unique<core::StepRecords>();
  auto out = std::make_unique<core::MessageBuffer>();
  // Static storage keeps any pointer the records hold into these arrays valid for every message
  // built below.
  static char host[] = "shop.example", uri[] = "/cart?id=1", ip[] = "10.0.0.1", ua[] = "UA/1",
              method[] = "GET", poid[] = "xc1p,0,0", caller_url[] = "-12345",
              trace[] = "4b97f4af98b269b0efa7c849e5dda0b4", dbc[] = "host=db password=p",
              sql[] = "select * from t where a = ?", param[] = "1", etype[] = "E", emsg[] = "M",
              stack[] = "a.php:1", url[] = "http://api:81/v1?x=1", title[] = "T", desc[] = "D",
              fn[] = "Repo->save";
  core::RequestRecord& r = *request;
  r.txid = 0x0102030405060708;
  r.pid = 42;
  r.tid = 43;
  r.index = 10;
  r.parent = -1;
  r.start_tv = {1700000000, 1000};
  r.end_tv = {1700000001, 2000};
  r.host = host;
  r.uri = uri;
  r.client_ip = ip;
  r.user_agent = ua;
  r.method = method;
  r.caller_poid = poid;
  r.caller_url = caller_url;
  r.trace_id_text = trace;
  r.mtid = -6643211197081565386LL;
  r.status = 200;
  r.end_peak_mem = 1 << 20;
  core::StepRecords& s = *steps;
  s.db_connect = {dbc, etype, emsg, stack, {}};
  s.sql = {dbc, sql, etype, emsg, stack, 0, param, {}};
  s.httpc = {url, etype, emsg, stack, {}};
  s.error = {etype, emsg, {}};
  s.msg = {title, desc, {}};
  s.user_method.method = fn;
  s.user_method.stack = stack;
  s.internal_method.method = fn;
  s.session.method = fn;

  Bytes request_datagram;
  auto add = [&](int32_t kind, bool summary) {
    const uint32_t n = core::build_message(kind, summary, r, s, *out);
    // Copied out at once, because the next build writes into the same buffer.
    const Bytes message(out->bytes, out->bytes + n);
    corpus.Add(message);
    // The summary form is written only as a seed of its own; the combined datagram already has the
    // plain end from the loop.
    if (!summary) request_datagram.insert(request_datagram.end(), message.begin(), message.end());
  };
  for (const int32_t kind :
       {core::PACKET_REQUEST, core::PACKET_DB_CONN, core::PACKET_DB_SQL, core::PACKET_HTTPC,
        core::PACKET_HTTPC_MULTI, core::PACKET_ERROR, core::PACKET_MESSAGE,
        core::PACKET_SECURE_MESSAGE, core::PACKET_METHOD, core::PACKET_INTERNAL_METHOD,
        core::PACKET_SESSION_METHOD, core::PACKET_REQUEST_END}) {
    add(kind, false);
  }
  // Changes the shared step record, so the statement built next differs from the one in the loop.
  // It is also appended to the combined datagram, which thus holds 13 messages with this statement
  // after the request's end.
  s.sql.param_flag = 1;
  add(core::PACKET_DB_SQL, false);
  add(core::PACKET_REQUEST_END, true);
  corpus.Add(request_datagram);
}

// Every pack, its fields filled from numbered texts, written at the versions where layouts
// change.
void PackRoundTrips(Corpus& corpus) {
  const uint8_t types[] = {
      udp::TX_START,     udp::TX_END,        udp::TX_START_END, udp::TX_DB_CONN, udp::TX_SQL,
      udp::TX_SQL_PARAM, udp::TX_RESULT_SET, udp::TX_HTTPC,     udp::TX_ERROR,   udp::TX_MSG,
      udp::TX_METHOD,    udp::TX_SECURE_MSG, udp::TX_WEB_SOCKET};
  // Each of the 13 types is combined with each of these 28 versions, which makes 364 packs. The
  // values -1, 0 and 2147483647 cover the extremes around the real layouts.
  const int32_t versions[] = {-1,    0,     10100, 10101, 10102, 10103, 10104,
                              10105, 10107, 10108, 10109, 10110, 20000, 20001,
                              20102, 20104, 30000, 30001, 30102, 30103, 40001,
                              50000, 50001, 50100, 50101, 60000, 60001, 2147483647};
  std::vector<std::string> texts;
  // Gives "100", "101", "102", "-7", "104" and so on up to "129": numeric texts suit both text and
  // number fields, and the fourth is negative.
  for (int i = 0; i < 30; ++i) texts.push_back(std::to_string(i == 3 ? -7 : 100 + i));
  for (const uint8_t type : types) {
    for (const int32_t ver : versions) {
      udp::UdpPackPtr pack = udp::CreatePack(type, ver);
      const Bytes body = UdpBody(ver, texts);
      tessel::io::DataInputX in(body);
      // Read takes as many texts as the layout of this version needs. The list must stay long
      // enough for the largest layout, since nothing here catches a read error.
      pack->Read(in);
      // Encoded again from the filled pack, so the seed has the layout its own writer produces and
      // not the surplus texts.
      corpus.Add(UdpMessage(*pack));
    }
  }
}

// The control and relay messages: their texts as the extensions write them, and collector packs
// to relay, whole and with a forged length.
void ControlMessages(Corpus& corpus) {
  // Joins the texts with nothing but a short length before each; unlike UdpBody, it takes no
  // version.
  auto texts = [](const std::vector<std::string>& t) {
    tessel::io::DataOutputX out;
    for (const std::string& s : t) out.WriteTextShortLength(s);
    return out.Release();
  };
  corpus.Add(UdpMessage(udp::TX_PARAM, 10110, texts({"101", "7", "a 1, b 2"})));
  corpus.Add(UdpMessage(udp::TX_PARAM, 10110, texts({"26", "9", "x, 77, a.php:1\nb.php:2"})));
  corpus.Add(UdpMessage(udp::ACTIVE_STACK_1, 10110, UdpBody(10110, {"a.php:10\nb.php:20"})));
  corpus.Add(UdpMessage(udp::ACTIVE_STACK, 10110, texts({"x, 77, a.php:10\nb.php:20"})));
  corpus.Add(UdpMessage(udp::ACTIVE_STATS, 10110, texts({"1,2,3,4,5"})));
  // One value above 16 bits, one that is not a number, an empty one, a negative one and one just
  // past the signed 32-bit maximum.
  corpus.Add(UdpMessage(udp::ACTIVE_STATS, 10110, texts({"70000,x,,-1,2147483648"})));
  // An entry without separators stands between two complete ones, so the input shows whether
  // reading carries on after it.
  corpus.Add(UdpMessage(udp::DBCONN_POOL, 10110, texts({"12|db-a|3|4,bad,13|db-b|5|6"})));
  // Mixes both line endings, a line with no equals sign and a value that contains one.
  corpus.Add(UdpMessage(udp::CONFIG_INFO, 10110, texts({"a=1\r\nb\nc=2=3"})));
  tessel::pack::TagCountPack tags;
  tags.Category = "MARK";
  tags.PutTag("pool", "db-a");
  tessel::pack::ParamPack param;
  param.Id = 101;
  param.PutString("module", "x");
  const Bytes tag_bytes = tessel::pack::ToBytesPack(tags);
  corpus.Add(UdpMessage(udp::RELAY_PACK, 10110, tag_bytes));
  corpus.Add(UdpMessage(udp::RELAY_PACK, 10110, tessel::pack::ToBytesPack(param)));
  Bytes forged = tag_bytes;
  // Keeps at most the first 20 bytes of the tag pack, then adds five bytes whose last four are
  // 0x7FFFFFFF. The message around it is built from the forged bytes, so the damage lies inside
  // the relayed body.
  forged.resize(forged.size() > 20 ? 20 : forged.size());
  for (const uint8_t b : {0xFE, 0x7F, 0xFF, 0xFF, 0xFF}) forged.push_back(b);
  corpus.Add(UdpMessage(udp::RELAY_PACK, 10110, forged));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  // Creates the directory before any generator runs. Inserting a seed early in the sequence
  // renumbers all later files.
  Corpus corpus(argv[1]);
  FormatCases(corpus);
  WriterMessages(corpus);
  PackRoundTrips(corpus);
  ControlMessages(corpus);
  std::printf("%d seeds in %s\n", corpus.count(), argv[1]);
  return 0;
}
