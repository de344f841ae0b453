/*
 * Checks the collector from the inside out: first the key text, cipher, frame and key exchange
 * codecs against fixed bytes, then a live server with agents on real sockets, and at the end the
 * built program through a shell. The server tests share one pattern: start a server, let a
 * TestAgent finish its key exchange, send frames or flip a switch, then wait for the event the
 * server records and check its fields. The event record is the shared state, so a test that looks
 * for a new event notes the event count before it acts, and one that counts events first waits for
 * the last one it expects. Expected values often rest on earlier steps of the same test, so the
 * order of sends matters.
 */
#include "tests/collector/collector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tessel/lang/pack/counter_pack.h"
#include "tessel/lang/pack/hit_map_pack1.h"
#include "tessel/lang/pack/log_sink_pack.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/testutil/hex.h"
#include "tessel/util/compressutil/compressutil.h"
#include "tests/collector/access_key.h"
#include "tests/collector/handshake.h"
#include "tests/collector/line_commands.h"
#include "tests/collector/test_agent.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using tessel::testutil::Hex;
using testing::TestAgent;

namespace pk = tessel::pack;

// The 16-byte project key on the agents' side. The minted key text and the handshake bytes
// expected below are computed from it, so changing one byte breaks those vectors.
const Bytes kKey = Hex("000102030405060708090a0b0c0d0e0f");

// ---- fixed points of the codecs ----

TEST(AccessKeyTest, NumberTextAndMintedKey) {
  // Values 0 to 9 are bare digits; from 10 up an x precedes the base-32 digits, and a negative
  // number is z plus its magnitude. So 32 is x10 and -10 is za. INT64_MIN has no positive
  // counterpart in 64 bits, yet its magnitude 2^63 must come out as 8 followed by twelve zeros.
  const std::vector<std::pair<int64_t, std::string>> numbers = {
      {0, "0"},
      {9, "9"},
      {10, "xa"},
      {31, "xv"},
      {32, "x10"},
      {-1, "z1"},
      {-10, "za"},
      {INT64_MAX, "x7vvvvvvvvvvvv"},
      {INT64_MIN, "z8000000000000"},
  };
  for (const auto& [v, text] : numbers) EXPECT_EQ(ToString32(v), text) << v;
  // Project code 5 with key bytes 00..0f: Decimal 01 05, Blob 10 00..0f, five bytes of padding.
  EXPECT_EQ(MintAccessKey(5, kKey), "x218g000g40o4-xa1g7104gk2oc-xq3gf00000000");
  // A piece whose top bit is set is a negative number.
  EXPECT_EQ(MintAccessKey(5, Hex("0001020304ff")), "x2186000g40o4-z200000000000");
}

TEST(CipherTest, AesVectorsPaddingAndHide) {
  // FIPS-197 C.1-C.3: one block under AES-128, -192 and -256.
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  // One 32-byte key serves the three rows, since the standard's shorter keys are prefixes of the
  // longest one: block 16 uses the first 16 bytes, block 24 the first 24.
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::vector<std::pair<int, std::string>> fips = {
      {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {32, "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& [block, ct] : fips) {
    const Cipher c(key, block, 0);  // the key is cut to the block
    // The 16 plain bytes may grow by padding, to 48 at block 24 for instance, so only the first 16
    // cipher bytes are compared with the published vector.
    const Bytes out = c.Encrypt(plain);
    EXPECT_EQ(ToHex(std::span(out).first(16)), ct) << block;
    std::string err;
    // Decrypt does not strip the zero padding, so the result equals the padded input and not the
    // original. Readers of a deciphered payload must expect zeros after the data.
    EXPECT_EQ(PadTo(plain, c.PadUnit()), *c.Decrypt(out, &err)) << block;
  }

  struct Size {
    int block;
    size_t in, out;
  };
  // Each row gives the block, the input size and the output size. At block 24 the output must be a
  // multiple of both 24 and the 16-byte AES block, so 16 and 17 bytes both become 48. Input
  // already on the boundary gets no extra block, and empty input stays empty.
  for (const Size& s : std::vector<Size>{{16, 17, 32},
                                         {16, 16, 16},
                                         {16, 0, 0},
                                         {24, 17, 48},
                                         {24, 16, 48},
                                         {32, 17, 32},
                                         {8, 17, 17},  // no AES: passed through
                                         {0, 17, 17}}) {
    EXPECT_EQ(Cipher(kKey, s.block, 0).Encrypt(Bytes(s.in, 7)).size(), s.out)
        << s.block << "/" << s.in;
  }
  std::string err;
  // 32 bytes are two whole AES blocks but not a multiple of 48, so Decrypt must refuse them at
  // block 24 and name the unit in the error.
  EXPECT_FALSE(Cipher(kKey, 24, 0).Decrypt(Bytes(32), &err));
  EXPECT_NE(err.find("multiple of 48"), std::string::npos) << err;
  // A short key is padded with zeros: the same cipher as the padded key.
  EXPECT_EQ(Cipher(Hex("0001020304"), 16, 0).Encrypt(plain),
            Cipher(Hex("00010203040000000000000000000000"), 16, 0).Encrypt(plain));

  // Five bytes are one more than the 4-byte hide key, so the last byte shows the key starting
  // over: 12 34 56 78 and then 12 again. Zeros make the key itself visible, because x XOR 0 is x.
  Bytes zeros(5);
  const Cipher hide(kKey, 16, 0x12345678);
  hide.Hide(zeros);
  EXPECT_EQ(ToHex(zeros), "1234567812");
  // Hiding is an XOR in place, so the same call undoes itself.
  hide.Hide(zeros);
  EXPECT_EQ(ToHex(zeros), "0000000000");
  Cipher(kKey, 0, 0x12345678).Hide(zeros);  // block 0 hides nothing
  EXPECT_EQ(ToHex(zeros), "0000000000");
}

// A pair of connected sockets: the test writes raw bytes on one end and reads frames on the other.
struct SocketPair {
  // Both ends are closed by the destructor, so a FrameReader on fd[1] must not be used after the
  // pair goes out of scope.
  int fd[2] = {-1, -1};
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TEST(FrameTest, BytesAndReaderLimits) {
  // The 25 bytes are 01 00, the project code in 8 bytes, the object id in 4, the transfer key in
  // 4, the length in 4 and 3 bytes of payload. That makes a 22-byte header with the high byte
  // first in each number.
  const Bytes v10 = EncodeFrame(CODE_PLAIN, 5, 7, 0x11223344, Hex("616263"));
  EXPECT_EQ(ToHex(v10),
            "010000000000000000050000000711223344"
            "00000003616263");
  const FrameHeader h = DecodeFrameHeader(v10);
  EXPECT_EQ(h.pcode, 5);
  EXPECT_EQ(h.oid, 7);
  EXPECT_EQ(h.transfer, 0x11223344);
  EXPECT_EQ(h.length, 3);

  struct Case {
    const char* name;
    Bytes bytes;
    FrameReader::Status status;
    std::string detail;  // payload in hex, or a piece of the error
  };
  // The rows around the length limit are a pair: 8,388,608 passes the range check and fails only
  // because the stream ends, while one more is refused from the header alone. A stream that ends
  // before its first byte is a normal end, but one that ends after 10 header bytes is an error.
  const std::vector<Case> cases = {
      {"the 25-byte frame", v10, FrameReader::Status::kFrame, "616263"},
      {"empty payload", EncodeFrame(254, 5, 7, 0, {}), FrameReader::Status::kFrame, ""},
      {"nothing at all", {}, FrameReader::Status::kEnd, ""},
      {"largest length, cut short", EncodeFrameHeader(0, 5, 7, 0, kMaxFramePayload),
       FrameReader::Status::kError, "closed inside a frame"},
      {"length 8,388,609", EncodeFrameHeader(0, 5, 7, 0, kMaxFramePayload + 1),
       FrameReader::Status::kError, "frame length 8388609 outside"},
      {"negative length", EncodeFrameHeader(0, 5, 7, 0, -1), FrameReader::Status::kError,
       "frame length -1 outside"},
      {"half a header", Bytes(v10.begin(), v10.begin() + 10), FrameReader::Status::kError,
       "inside a frame header"},
  };
  for (const auto& c : cases) {
    SocketPair sp;
    // The whole input is written before anything reads it, which works on one thread because the
    // cases are small enough for the socket buffer. The writing side is then shut down, so the
    // reader meets the end of the stream instead of blocking for more.
    ASSERT_EQ(::write(sp.fd[0], c.bytes.data(), c.bytes.size()),
              static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(sp.fd[0], SHUT_WR);
    FrameReader r(sp.fd[1]);
    Frame f;
    std::string err;
    // A wrong status leaves the test at once, since the payload or error check below is meaningful
    // only for the expected status.
    ASSERT_EQ(r.Next(&f, &err), c.status) << c.name << ": " << err;
    if (c.status == FrameReader::Status::kFrame) {
      EXPECT_EQ(ToHex(f.payload), c.detail) << c.name;
    } else {
      EXPECT_NE(err.find(c.detail), std::string::npos) << c.name << ": " << err;
    }
  }
}

TEST(HandshakeTest, PayloadVectorsAndLevels) {
  const Cipher access = AccessCipher(kKey, LinkLevel{128, true});
  // The fixed name and address make the enciphered request reproducible byte for byte, and the
  // decoder below is fed the same bytes, so both directions are tied to one vector.
  const Bytes request = EncodeKeyResetRequest({"ABCDE", "php-0-1", 0x0A000001}, access);
  EXPECT_EQ(ToHex(request), "027ccbafb2998ca4254c93ca9b60b4e99eb1b63c7efe31c9a46bb987baaf3908");
  std::string err;
  const auto req = DecodeKeyResetRequest(request, access, &err);
  ASSERT_TRUE(req) << err;
  EXPECT_EQ(req->greeting, "ABCDE");
  EXPECT_EQ(req->oname, "php-0-1");
  // The address is a 32-bit number with the first part in the high byte: 0A 00 00 01 reads
  // 10.0.0.1.
  EXPECT_EQ(IpText(req->ip), "10.0.0.1");

  const SessionKeys keys{0x11223344, Hex("202122232425262728292a2b2c2d2e2f"), 0x0BADF00D,
                         static_cast<int32_t>(0xC0A80107)};
  const Bytes reply = EncodeKeyResetReply(keys, access);
  EXPECT_EQ(ToHex(reply), "b6280b4f02b85ec66a928497a2d5a58b410ebab72340107e85f657083b3cd1f0");
  const auto back = DecodeKeyResetReply(reply, access, &err);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(back->secure_key, keys.secure_key);
  EXPECT_EQ(IpText(back->public_ip), "192.168.1.7");

  // Deciphered under another key the fields are garbage, never a silent success.
  EXPECT_FALSE(DecodeKeyResetRequest(request, AccessCipher(Hex("ff"), LinkLevel{128, true}), &err));

  struct Level {
    uint8_t code;
    int32_t field;
    std::optional<int> bits;  // nullopt: refused
    bool enciphered;
  };
  // The second byte of the field counts key bytes: 0x18 is 24, so 192 bits, and 0x20 is 32, so 256
  // bits. 0x10 would be 128 bits, but that level belongs to code 255 with a zero field, so both
  // codes refuse it. A field of 0 means no cipher, while 0x01000000 also has 0 bits but counts as
  // enciphered.
  for (const Level& l : std::vector<Level>{{255, 0, 128, true},
                                           {253, 0, 0, false},
                                           {253, 0x01180000, 192, true},
                                           {253, 0x01200000, 256, true},
                                           {253, 0x01080000, 64, true},
                                           {253, 0x01000000, 0, true},  // levels 1 to 7
                                           {253, 0x01100000, std::nullopt, false},
                                           {255, 0x01100000, std::nullopt, false},
                                           {253, 0x02180000, std::nullopt, false},
                                           {254, 0, std::nullopt, false}}) {
    const auto got = KeyResetLevel(l.code, l.field, &err);
    // The two optionals must agree before either is dereferenced; a refused row then has nothing
    // more to compare.
    ASSERT_EQ(got.has_value(), l.bits.has_value()) << int(l.code) << "/" << l.field;
    if (!got) continue;
    EXPECT_EQ(got->bits, *l.bits);
    EXPECT_EQ(got->enciphered, l.enciphered);
    // The way back from bits to code and field is checked only above 0, because 0 bits stands for
    // two different fields, 0 and 0x01000000, and cannot be mapped back to both.
    if (got->bits > 0) {
      EXPECT_EQ(KeyResetCode(got->bits), l.code);
      EXPECT_EQ(KeyResetField(got->bits), l.field);
    }
  }
}

// ---- the server ----

class CollectorTest : public ::testing::Test {
 protected:
  // Each test begins with a running server on default options. A test that needs other options, or
  // an empty event record for each case, calls StartServer again.
  void SetUp() override { StartServer({}); }

  void StartServer(Options o) {
    // The old server is destroyed before the new one is built. Without the reset, make_unique
    // would construct the new one while the old was still alive.
    server_.reset();
    server_ = std::make_unique<Collector>(std::move(o));
    std::string err;
    ASSERT_TRUE(server_->Start(&err)) << err;
  }

  // A connected agent that finished its key exchange at the level.
  std::unique_ptr<TestAgent> Agent(int bits = 128, const std::string& oname = "php-0-1") {
    // Failures here use EXPECT, since an ASSERT cannot return from a function with a result. The
    // caller therefore gets an agent even when the exchange failed, with the failure already
    // recorded.
    auto a = std::make_unique<TestAgent>(server_->Port());
    EXPECT_TRUE(a->Connected());
    std::string why;
    EXPECT_TRUE(a->KeyReset(bits, oname, std::string(tessel::lang::LINK_GREETING), 5, kKey,
                            0x0A000001, std::nullopt, &why))
        << why;
    return a;
  }

  // Returns the first event of the kind at or after index from, waiting up to 5 seconds. With the
  // default of 0 an old event satisfies it at once, so to see a new one pass the event count taken
  // before the action. On a timeout the test is marked failed and an empty object comes back.
  Json Wait(std::string_view kind, size_t from = 0) {
    auto e = server_->WaitForEvent(kind, 5s, from);
    EXPECT_TRUE(e) << "no " << kind << " event";
    return e.value_or(Json::object());
  }

  // Takes a copy of what is recorded now and does not wait. Call it after waiting for the last
  // event expected, or the count depends on timing.
  std::vector<Json> Of(std::string_view kind) {
    std::vector<Json> out;
    for (auto& e : server_->Events()) {
      if (e["event"] == kind) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<Collector> server_;
};

// The quote in the text must survive JSON escaping in the event, and the negative number must keep
// its sign. A nonzero response marks the pack as an answer to the request with that number.
std::unique_ptr<pk::ParamPack> Param(int32_t id, int64_t request = 0, int64_t response = 0) {
  auto p = std::make_unique<pk::ParamPack>();
  p->header.Pcode = 5;
  p->Id = id;
  p->Request = request;
  p->Response = response;
  p->PutString("text", "a\"b");
  p->PutLong("number", -7);
  return p;
}

// Each cipher level end to end: key exchange, packs in every code, a command and its reply.
TEST_F(CollectorTest, SessionAtEachLevel) {
  // Besides the three AES levels the list has 0, with no cipher, and 64, whose 8-byte block is not
  // an AES size and passes bytes through unchanged.
  for (int bits : {0, 128, 192, 256, 64}) {
    SCOPED_TRACE(bits);
    // A fresh server per level gives an empty record, so the waits below cannot find the events of
    // the level before.
    StartServer({});
    auto agent = Agent(bits);
    const Json kr = Wait("key_reset");
    EXPECT_EQ(kr["ok"], true);
    EXPECT_EQ(kr["level"], bits);
    EXPECT_EQ(kr["oname"], "php-0-1");
    EXPECT_EQ(kr["oid"], tessel::hash::HashStr("php-0-1"));
    EXPECT_EQ(kr["ip"], "10.0.0.1");
    EXPECT_EQ(kr["public_ip"], "127.0.0.1");
    EXPECT_EQ(agent->ReplyHeader().pcode, 5);
    EXPECT_EQ(agent->ReplyHeader().oid, agent->oid());
    EXPECT_EQ(agent->keys().transfer_key, kr["transfer_key"]);
    // The secure key has the level's length, for example 192 / 8 = 24 bytes, except at level 0,
    // where there is no length to derive and it is still 16 bytes.
    EXPECT_EQ(agent->keys().secure_key.size(), bits > 0 ? static_cast<size_t>(bits / 8) : 16u);

    for (uint8_t code : {CODE_PLAIN, CODE_HIDE, CODE_CYPHER}) {
      auto p = Param(9);
      ASSERT_TRUE(agent->SendPack(code, *p));
    }
    // The three packs differ only in their code, so each is looked up by it. The event kind is
    // tested first in the predicate, because other kinds of event need not have a code field.
    for (uint8_t code : {CODE_PLAIN, CODE_HIDE, CODE_CYPHER}) {
      const Json e =
          server_
              ->WaitFor([code](const Json& j) { return j["event"] == "pack" && j["code"] == code; },
                        5s)
              .value_or(Json::object());
      EXPECT_EQ(e["name"], "ParamPack") << int(code);
      EXPECT_EQ(e["params"]["text"], "a\"b") << int(code);
      EXPECT_EQ(e["params"]["number"], -7) << int(code);
    }

    std::string err;
    // The result is the request number that ties the later reply to this command, and 0 means it
    // was not sent. The nested object covers parameters that become maps inside maps, read back
    // below as {deep={n=1}}.
    const int64_t request = server_->SendCommand(
        23, Json{{"file", "noctil.log"}, {"pos", 10}, {"opts", {{"deep", {{"n", 1}}}}}}, {}, &err);
    ASSERT_NE(request, 0) << err;
    auto frame = agent->Read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.code, CODE_CYPHER);
    EXPECT_EQ(frame->header.transfer, agent->keys().transfer_key);
    EXPECT_EQ(frame->header.oid, agent->oid());
    auto plain = agent->Unprotect(*frame);
    ASSERT_TRUE(plain);
    auto cmd = pk::ToPack(*plain);
    ASSERT_TRUE(cmd);
    // The reference cast throws if the command arrives as another pack type, so the fields below
    // are not read from the wrong object.
    auto& param = dynamic_cast<pk::ParamPack&>(*cmd);
    EXPECT_EQ(param.Id, 23);
    EXPECT_EQ(param.Request, request);
    EXPECT_EQ(param.GetString("file"), "noctil.log");
    EXPECT_EQ(param.GetLong("pos"), 10);
    ASSERT_TRUE(param.GetMap("opts"));
    EXPECT_EQ(param.GetMap("opts")->ToString(), "{deep={n=1}}");

    // The received command is turned into its own answer: the server can match it to the request,
    // and the parameters it came with stay, which is why file is still in the reply next to the
    // new text.
    param.ToResponse();
    param.PutString("text", "done");
    ASSERT_TRUE(agent->SendPack(CODE_CYPHER, param));
    const auto reply = server_->WaitReply(request, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], 23);
    EXPECT_EQ((*reply)["params"]["text"], "done");
    EXPECT_EQ((*reply)["params"]["file"], "noctil.log");
    // The message is built only when the check fails, and then the list has a first element to
    // print.
    EXPECT_TRUE(Of("error").empty()) << Of("error").front().dump();
  }
}

TEST_F(CollectorTest, KeyResetRefusals) {
  const std::string greeting(tessel::lang::LINK_GREETING);
  struct Case {
    const char* name;
    std::string greeting;
    int64_t pcode;
    std::optional<int32_t> oid;
    Bytes raw;  // sent instead of a well-formed request when not empty
    std::string error;
  };
  // Rows without raw bytes run the agent's normal exchange with one value wrong; a missing object
  // id lets the agent use the right one. The last row has the correct size, 10 bytes padded to 16,
  // so it gets past the block check and fails only when the deciphered bytes are parsed.
  const std::vector<Case> cases = {
      {"greeting", "ABCDE", 5, std::nullopt, {}, "greeting \"ABCDE\""},
      {"project code", greeting, 6, std::nullopt, {}, "project code 6 is not 5"},
      {"object id", greeting, 5, 1234, {}, "object id 1234 is not CRC-32"},
      {"code 253 announcing 128", greeting, 5, std::nullopt,
       EncodeFrame(253, 5, 0, 0x01100000, Bytes(32)), "uses code 255"},
      {"partial cipher block", greeting, 5, std::nullopt, EncodeFrame(255, 5, 0, 0, Bytes(17)),
       "not a multiple of 16"},
      {"plain request at level 128", greeting, 5, std::nullopt,
       EncodeFrame(255, 5, 0, 0, PadTo(Hex("05414243444507706870"), 16)), "blob length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own record, because the waits below take the first key_reset and the
    // first disconnect.
    StartServer({});
    TestAgent agent(server_->Port());
    if (c.raw.empty()) {
      EXPECT_FALSE(agent.KeyReset(128, "php-0-1", c.greeting, c.pcode, kKey, 1, c.oid));
    } else {
      agent.SendRaw(c.raw);
      // A refusal sends no error frame; the agent only sees the connection end.
      EXPECT_TRUE(agent.ReadsEnd());
    }
    const Json kr = Wait("key_reset");
    EXPECT_EQ(kr["ok"], false);
    EXPECT_NE(kr["error"].get<std::string>().find(c.error), std::string::npos) << kr.dump();
    EXPECT_NE(Wait("disconnect")["reason"].get<std::string>().find("key reset refused"),
              std::string::npos);
  }
}

TEST_F(CollectorTest, WrongPcodeInTheKeyReply) {
  server_->Set("wrong_pcode", 1);
  // Agent() expects the exchange to succeed, so a reply with project code 6 in place of 5 must
  // still decipher and complete; only the header and the event show the switch.
  auto agent = Agent();
  EXPECT_EQ(agent->ReplyHeader().pcode, 6);
  EXPECT_EQ(Wait("key_reset")["wrong_pcode"], true);
}

TEST_F(CollectorTest, AutomaticName) {
  struct Case {
    int32_t field;
    int assumed;  // the server's level for a field of 0
    int bits;     // what the request is enciphered with
    std::string fixed_name;
    std::string name;
  };
  // The first row announces 128 bits in the field itself. The other two send 0, so the server must
  // fall back on its configured level, 0 or 256, to decipher the request. Without a fixed name the
  // answer is the prefix plus a number, agent-1; with one, the prefix is ignored.
  for (const Case& c : std::vector<Case>{{0x01100000, 0, 128, "", "agent-1"},
                                         {0, 0, 0, "", "agent-1"},
                                         {0, 256, 256, "web-7", "web-7"}}) {
    SCOPED_TRACE(c.field);
    Options o;
    o.auto_name_level = c.assumed;
    o.auto_name = c.fixed_name;
    StartServer(o);
    TestAgent agent(server_->Port());
    const Cipher access = AccessCipher(kKey, LinkLevel{c.bits, c.bits > 0});
    agent.SendRaw(EncodeFrame(CODE_AUTO_NAME, 5, 0, c.field,
                              EncodeAutoNameRequest({"agent", 0x7F000001}, access)));
    auto reply = agent.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.code, CODE_AUTO_NAME);
    std::string err;
    // If decoding fails, the error text takes the place of the name, so the failed comparison
    // prints the cause.
    EXPECT_EQ(DecodeAutoNameReply(reply->payload, access, &err).value_or(err), c.name);
    const Json e = Wait("auto_name");
    EXPECT_EQ(e["prefix"], "agent");
    EXPECT_EQ(e["ip"], "127.0.0.1");
    EXPECT_EQ(e["level"], c.bits);
    // The key exchange follows on the same connection.
    EXPECT_TRUE(agent.KeyReset(128, c.name, std::string(tessel::lang::LINK_GREETING), 5, kKey));
  }
}

TEST_F(CollectorTest, TimeReplies) {
  auto agent = Agent();
  // A time reply holds two 8-byte numbers: the agent's own time echoed at offset 0 and the
  // server's time at offset 8. The result -1 stands for a missing or different frame, and it
  // cannot be mistaken for an echo because the requests below use positive numbers.
  const auto read_echo = [&](int64_t* server_time) -> int64_t {
    auto f = agent->Read();
    if (!f || f->header.code != CODE_TIME_SYNC || f->payload.size() != 16) return -1;
    EXPECT_EQ(f->header.oid, agent->oid());
    *server_time = testing::ReadLong(f->payload, 8);
    return testing::ReadLong(f->payload, 0);
  };
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  server_->Set("skew_ms", 3600000);
  // Taken before the request leaves, so the server's clock reading must lie between this value and
  // the one taken after the reply, both shifted by the hour of skew.
  const int64_t before = now();
  agent->SendRaw(agent->TimeRequest(111));
  int64_t server_time = 0;
  EXPECT_EQ(read_echo(&server_time), 111);
  EXPECT_GE(server_time, before + 3600000);
  EXPECT_LE(server_time, now() + 3600000);

  // No reply to the first request: the next reply read echoes the second.
  server_->Set("no_time_reply", 1);
  agent->SendRaw(agent->TimeRequest(222));
  // Request 222 must be handled before replies are switched on again, or it could be answered
  // after all. Starting one event before the end finds its time event whether it was recorded just
  // before the count was read or comes later.
  Wait("time", server_->EventCount() - 1);
  server_->Set("no_time_reply", 0);
  agent->SendRaw(agent->TimeRequest(333));
  EXPECT_EQ(read_echo(&server_time), 333);

  // A delayed reply leaves no earlier than the delay, and holds nothing else back.
  server_->Set("time_reply_delay_ms", 150);
  // The clock starts before the send, so the measured span includes the whole delay and can only
  // be longer than it.
  const auto sent = std::chrono::steady_clock::now();
  agent->SendRaw(agent->TimeRequest(444));
  const int64_t request = server_->SendCommand(4, {});
  auto first = agent->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.code, CODE_CYPHER) << "the command overtakes the delayed reply";
  EXPECT_EQ(read_echo(&server_time), 444);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
  EXPECT_NE(request, 0);

  const auto times = Of("time");
  // The four events are requests 111, 222, 333 and 444, so index 1 is the unanswered one and index
  // 3 the delayed one.
  ASSERT_EQ(times.size(), 4u);
  EXPECT_EQ(times[1]["replied"], false);
  EXPECT_EQ(times[3]["delay_ms"], 150);
}

TEST_F(CollectorTest, FramesThatAreDropped) {
  auto agent = Agent();
  auto p = Param(1);
  const Bytes whole = tessel::pack::ToBytesPack(*p);
  const Bytes cut(whole.begin(), whole.end() - 1);
  // A pack whose last field, an 8-byte Decimal, is cut: the reader zero-fills it.
  pk::ParamPack last;
  // 2^40 does not fit in 4 bytes, which forces the 8-byte form. Removing 3 bytes leaves 5 of the
  // 8, so the cut falls inside the number and not between fields.
  last.PutLong("big", int64_t{1} << 40);
  const Bytes whole_last = tessel::pack::ToBytesPack(last);
  const Bytes cut_last(whole_last.begin(), whole_last.end() - 3);
  struct Case {
    const char* name;
    Bytes frame;
    std::string error;
  };
  // The frames pass through the checks in turn: the transfer key in the header, the cipher block
  // size, the pack's fields, its exact end, and its type. The type takes two bytes, so a payload
  // of one byte cannot hold it.
  const std::vector<Case> cases = {
      {"wrong transfer key", agent->PackFrame(CODE_HIDE, *p, agent->keys().transfer_key + 1),
       "is not the session's"},
      {"partial cipher block",
       EncodeFrame(CODE_CYPHER, 5, agent->oid(), agent->keys().transfer_key, Bytes(20)),
       "not a multiple of 16"},
      {"pack cut short", EncodeFrame(CODE_PLAIN, 5, agent->oid(), agent->keys().transfer_key, cut),
       "Read Error"},
      {"last field cut short",
       EncodeFrame(CODE_PLAIN, 5, agent->oid(), agent->keys().transfer_key, cut_last),
       "runs past the end"},
      {"no pack type",
       EncodeFrame(CODE_PLAIN, 5, agent->oid(), agent->keys().transfer_key, Bytes(1)),
       "holds no pack"},
  };
  for (const auto& c : cases) {
    // Noted before the send so that the wait cannot return the error of the case before. The cases
    // share one session, which shows that a dropped frame leaves the connection open.
    const size_t from = server_->EventCount();
    agent->SendRaw(c.frame);
    const Json e = Wait("error", from);
    EXPECT_NE(e.value("message", "").find(c.error), std::string::npos) << c.name << e.dump();
  }
  // A frame before any key exchange.
  TestAgent fresh(server_->Port());
  const size_t from = server_->EventCount();
  fresh.SendRaw(EncodeFrame(CODE_PLAIN, 5, 1, 0, tessel::pack::ToBytesPack(*p)));
  EXPECT_NE(Wait("error", from)["message"].get<std::string>().find("before the key exchange"),
            std::string::npos);
  // A damaged frame must leave an error and no pack event, even where the reader could have filled
  // the gap with zeros.
  EXPECT_TRUE(Of("pack").empty());
}

TEST_F(CollectorTest, PacksByType) {
  auto agent = Agent();

  pk::TextPack text;
  text.AddText({pk::TEXT_SERVICE, tessel::hash::HashStr("/index.php"), "/index.php"});
  text.AddText({pk::TEXT_ONAME, 1234, "php-0-1"});  // hashed by object id, not CRC-32
  ASSERT_TRUE(agent->SendPack(CODE_CYPHER, text));

  // The batch holds three kinds of pack in a fixed order, and the member events are checked below
  // by that order: transaction, counter, text.
  auto profile = std::make_unique<pk::ProfilePack>();
  profile->Transaction = tessel::service::NewTxRecord();
  profile->Transaction->Txid = 77;
  profile->Transaction->Elapsed = 120;
  std::vector<std::unique_ptr<tessel::step::Step>> steps;
  steps.push_back(tessel::step::NewDBCStep());
  steps.push_back(tessel::step::NewMessageStep());
  profile->SetProfile(steps);
  auto counter = pk::NewCounterPack1();
  counter->ServiceCount = 3;
  auto member_text = std::make_unique<pk::TextPack>();
  member_text->AddText({pk::TEXT_SQL, tessel::hash::HashStr("select 1"), "select 1"});
  std::vector<pk::PackPtr> members;
  members.push_back(std::move(profile));
  members.push_back(std::move(counter));
  members.push_back(std::move(member_text));
  pk::ZipPack zip;
  zip.SetRecords(members);
  // A copy is taken because the next call replaces the pack's own records with the bytes it is
  // given. The assertion after it makes sure the batch really went out compressed, so the server's
  // unzip path is exercised.
  tessel::io::Bytes records = *zip.Records;
  zip.SetRecords(std::move(records), 100);
  ASSERT_EQ(zip.Status, pk::ZIPPED);
  ASSERT_TRUE(agent->SendPack(CODE_PLAIN, zip));

  auto log = pk::NewLogSinkPack();
  log->Category = "#NoctilSys";
  log->Content = "Too big data: 6000000";
  log->Tags->PutString("title", "NEW_OVERFLOW");
  ASSERT_TRUE(agent->SendPack(CODE_CYPHER, *log));

  tessel::io::Bytes unknown = {0x03, 0x02, 1, 2, 3};  // type 770 has no reader
  agent->SendRaw(EncodeFrame(CODE_PLAIN, 5, agent->oid(), agent->keys().transfer_key, unknown));

  // The unknown pack is the last one sent on the only connection, so once it is recorded the
  // earlier packs are too. A timeout is not checked here, but the count below would fail.
  server_->WaitFor([](const Json& e) { return e["event"] == "pack" && e["type"] == 770; }, 5s);
  const auto packs = Of("pack");
  ASSERT_EQ(packs.size(), 4u);
  EXPECT_EQ(packs[0]["name"], "TextPack");
  EXPECT_EQ(packs[0]["records"], 2);
  EXPECT_GT(packs[0]["pad"], 0) << "enciphered packs carry their zero padding";
  EXPECT_EQ(packs[1]["name"], "ZipPack");
  EXPECT_EQ(packs[1]["status"], 1);
  EXPECT_EQ(packs[1]["count"], 3);
  EXPECT_EQ(packs[2]["category"], "#NoctilSys");
  EXPECT_EQ(packs[2]["tags"]["title"], "NEW_OVERFLOW");
  EXPECT_EQ(packs[3]["name"], "Unknown");
  // The size includes the two type bytes: 2 + 3 = 5. A type without a reader is recorded as a pack
  // and is not an error.
  EXPECT_EQ(packs[3]["size"], 5);

  const auto members_seen = Of("member");
  ASSERT_EQ(members_seen.size(), 3u);
  // A member points to its batch through the batch's sequence number, and its index counts from 0
  // within the batch.
  EXPECT_EQ(members_seen[0]["batch"], packs[1]["seq"]);
  EXPECT_EQ(members_seen[0]["txid"], 77);
  EXPECT_EQ(members_seen[0]["elapsed"], 120);
  EXPECT_EQ(members_seen[0]["steps"], 2);
  EXPECT_EQ(members_seen[1]["service_count"], 3);
  EXPECT_EQ(members_seen[2]["index"], 2);

  const auto texts = Of("text");
  // Two texts come from the pack sent alone and one from inside the batch; both routes feed the
  // same list. The text sent with hash 1234 is recorded with crc false and is not refused.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0]["text"], "/index.php");
  EXPECT_EQ(texts[0]["crc"], true);
  EXPECT_EQ(texts[1]["crc"], false);
  EXPECT_EQ(texts[2]["text"], "select 1");
  EXPECT_TRUE(Of("error").empty());

  const std::string summary = server_->Summary();
  // Batch members are counted apart from packs, so the TextPack in the batch does not raise the
  // first count: 4 packs and 3 members. Texts, counters and transactions do include what the batch
  // held.
  for (const char* line : {"connections: 1\n", "key exchanges: 1\n",
                           "packs: 4 (LogSinkPack 1, TextPack 1, Unknown 1, ZipPack 1)\n",
                           "batch members: 3 (CounterPack1 1, ProfilePack 1, TextPack 1)\n",
                           "transactions: 1 (2 steps)\n", "counters: 1\n", "texts: 3\n",
                           "time syncs: none yet\n", "errors: none yet\n"}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line << " in\n" << summary;
  }
}

TEST_F(CollectorTest, HitMapsAreSummedOverTheirSlots) {
  auto agent = Agent();
  pk::HitMapPack1 hitmap;
  // The first two hits fall in the same slot, one normal and one failed. Hits include the errors,
  // so the expected totals are 3 and 2 and not 1 and 2.
  hitmap.Add(100, false);
  hitmap.Add(100, true);
  hitmap.Add(90000, true);
  ASSERT_TRUE(agent->SendPack(CODE_CYPHER, hitmap));
  const auto e = server_->WaitFor([](const Json& j) { return j["event"] == "pack"; }, 5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)["name"], "HitMapPack1");
  EXPECT_EQ((*e)["hits"], 3);
  EXPECT_EQ((*e)["errors"], 2);
}

TEST_F(CollectorTest, BatchesThatDoNotDecode) {
  auto agent = Agent();
  auto p = Param(1);
  std::vector<pk::PackPtr> one;
  one.push_back(std::move(p));
  struct Case {
    const char* name;
    std::function<void(pk::ZipPack&)> spoil;
    std::string error;
  };
  // Each row spoils a valid batch of one pack after it was built: plain bytes marked as
  // compressed, a count of 2 for one pack, or a stray byte at the end. The last shows that
  // decoding must use up the records exactly.
  const std::vector<Case> cases = {
      {"records not gzip", [](pk::ZipPack& z) { z.Status = pk::ZIPPED; }, "gunzip"},
      {"fewer packs than counted", [](pk::ZipPack& z) { z.RecordCount = 2; }, "holds 1 of 2"},
      {"bytes after the last pack", [](pk::ZipPack& z) { z.Records->push_back(0); },
       "1 bytes after the last"},
  };
  for (const auto& c : cases) {
    pk::ZipPack zip;
    zip.SetRecords(one);
    c.spoil(zip);
    const size_t from = server_->EventCount();
    ASSERT_TRUE(agent->SendPack(CODE_PLAIN, zip));
    const Json e = Wait("error", from);
    EXPECT_NE(e.value("message", "").find(c.error), std::string::npos) << c.name << e.dump();
  }
}

TEST_F(CollectorTest, CommandsByCodeAndSwitch) {
  std::string err;
  // Without a session there is nobody to send to; the call returns 0 with the reason and does not
  // wait for an agent.
  EXPECT_EQ(server_->SendCommand(4, {}, {}, &err), 0);
  EXPECT_EQ(err, "no open connection with a session");
  auto agent = Agent();
  // Objects, strings and integers can be sent as parameters, but a boolean, a list or a value that
  // is not an object cannot. The refusal must happen before sending, or the agent's next read
  // would get an unexpected command.
  for (const Json& bad : {Json{{"flag", true}}, Json{{"list", {1, 2}}}, Json("text")}) {
    err.clear();
    EXPECT_EQ(server_->SendCommand(4, bad, {}, &err), 0) << bad.dump();
    EXPECT_FALSE(err.empty());
  }

  struct Case {
    uint8_t code;
    bool wrong_key;
  };
  for (const Case& c :
       std::vector<Case>{{CODE_HIDE, false}, {CODE_PLAIN, false}, {CODE_CYPHER, true}}) {
    server_->Set("wrong_transfer_key", c.wrong_key ? 1 : 0);
    CommandOptions o;
    o.code = c.code;
    const int64_t request = server_->SendCommand(12, Json::object(), o);
    auto f = agent->Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.code, c.code);
    // Both sides are truth values, so one check covers both cases: the header carries the
    // session's key unless the switch is on. The payload can still be opened, since the switch
    // spoils only the header value.
    EXPECT_EQ(f->header.transfer == agent->keys().transfer_key, !c.wrong_key);
    auto plain = agent->Unprotect(*f);
    ASSERT_TRUE(plain);
    auto pack = pk::ToPack(*plain);
    ASSERT_TRUE(pack) << int(c.code);
    EXPECT_EQ(dynamic_cast<pk::ParamPack&>(*pack).Request, request);
  }
  // A reply to no command of ours is a pack, not a reply.
  auto stray = Param(12, 0, 999999);
  // The response number 999999 belongs to no command sent here, so the pack must be recorded as an
  // ordinary one.
  ASSERT_TRUE(agent->SendPack(CODE_CYPHER, *stray));
  Wait("pack");
  EXPECT_TRUE(Of("reply").empty());
  // One event for each command that went out; the four refused calls above left none.
  EXPECT_EQ(Of("command").size(), 3u);
  EXPECT_EQ(Of("command")[2]["wrong_transfer_key"], true);
}

TEST_F(CollectorTest, FaultActions) {
  {
    auto agent = Agent();
    EXPECT_EQ(server_->SendOversizedFrame(), 1);
    Bytes header(kFrameHeaderSize);
    // The header is read straight from the socket because its length, 8,388,609, is one above the
    // limit and a normal frame read would refuse it.
    ASSERT_EQ(::recv(agent->fd(), header.data(), header.size(), MSG_WAITALL),
              static_cast<ssize_t>(header.size()));
    EXPECT_EQ(DecodeFrameHeader(header).length, 8388609);
  }
  // The first agent is gone, but the server learns of it a moment later. Without this wait the
  // next action could still count the old connection and return 2.
  Wait("disconnect");
  {
    auto agent = Agent();
    EXPECT_EQ(server_->CloseMidFrame(), 1);
    std::string why;
    EXPECT_FALSE(agent->Read(&why));
    // The frame is 22 bytes of header and 16 of payload, 38 in all, and the server stops after 30,
    // so the header is whole and 8 payload bytes are missing.
    EXPECT_NE(why.find("closed inside a frame: 30 of 38 bytes"), std::string::npos) << why;
  }
  {
    auto agent = Agent();
    EXPECT_EQ(server_->CloseConnections(), 1);
    EXPECT_TRUE(agent->ReadsEnd());
    // A second call finds nothing open and returns 0. It also leaves no fault event, which is why
    // three are counted at the end and not four.
    EXPECT_EQ(server_->CloseConnections(), 0);
  }
  // The default value lets the predicate run over events that have no reason field.
  server_->WaitFor([](const Json& e) { return e.value("reason", "") == "closed by the server"; },
                   5s);
  EXPECT_TRUE(server_->OpenConnections().empty());
  EXPECT_EQ(Of("fault").size(), 3u);
}

TEST_F(CollectorTest, StopReadingHoldsFramesBack) {
  auto agent = Agent();
  server_->Set("stop_reading", 1);
  pk::ParamPack big;
  big.PutString("blob", std::string(60000, 'x'));
  // One frame is built and sent many times. At about 60 KB each, the buffers fill after a modest
  // number of sends.
  const Bytes frame = agent->PackFrame(CODE_HIDE, big);
  // Frames pile up in the socket buffers until a send would block: the server is not reading.
  int sent = 0;
  size_t partial = 0;
  // The 64 MiB bound ends the loop if the server keeps reading despite the switch; the assertion
  // after it then reports that.
  for (size_t total = 0; total < (size_t{64} << 20); total += frame.size()) {
    const ssize_t r = ::send(agent->fd(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) break;
    ++sent;
    // A partial send already counts in sent, because the rest of that frame is delivered below.
    // Leaving it unfinished would make the server read the next bytes as its missing part.
    if (static_cast<size_t>(r) < frame.size()) {
      partial = static_cast<size_t>(r);
      break;
    }
  }
  ASSERT_LT(sent * frame.size(), size_t{64} << 20) << "the sends never blocked";
  if (partial > 0) {  // finish the frame that went out in part
    const Bytes rest(frame.begin() + static_cast<ptrdiff_t>(partial), frame.end());
    // Reading must resume before the rest is sent: the buffers are full, so a blocking send would
    // otherwise wait for a reader that is switched off.
    server_->Set("stop_reading", 0);
    ASSERT_TRUE(agent->SendRaw(rest));
  } else {
    server_->Set("stop_reading", 0);
  }
  // Every frame arrives once reading resumes (the predicate sees each event once).
  int packs = 0;
  // The predicate counts as it goes, and the order of the && matters: the counter moves only on
  // pack events. It relies on being called once per event.
  EXPECT_TRUE(server_->WaitFor(
      [&](const Json& e) { return e.value("event", "") == "pack" && ++packs == sent; }, 10s));
  EXPECT_EQ(static_cast<int>(Of("pack").size()), sent);
}

TEST_F(CollectorTest, DropAndRefuseConnections) {
  server_->Set("drop_connections", 1);
  {
    TestAgent agent(server_->Port());
    ASSERT_TRUE(agent.Connected());
    // A dropped connection is accepted first and closed afterwards, so the agent connects and then
    // reads the end. A refused one, further down, fails in connect itself.
    EXPECT_TRUE(agent.ReadsEnd());
    EXPECT_EQ(Wait("connect")["dropped"], true);
  }
  server_->Set("drop_connections", 0);
  server_->Set("refuse_connections", 1);
  {
    TestAgent agent(server_->Port());
    EXPECT_FALSE(agent.Connected());
    EXPECT_EQ(agent.ConnectErrno(), ECONNREFUSED);
  }
  server_->Set("refuse_connections", 0);
  auto agent = Agent();
  EXPECT_EQ(Wait("key_reset")["ok"], true);
  // The dropped connection and the last one are recorded; the refused attempt never reached the
  // server and has no event.
  EXPECT_EQ(Of("connect").size(), 2u);
}

TEST_F(CollectorTest, EventLinesAndSummaryForPeople) {
  std::vector<std::string> lines;
  std::mutex mu;
  Options o;
  // The server may call the sink from its own threads while the test reads the lines, so both
  // sides take the mutex.
  o.sink = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(l);
  };
  // A fixed clock gives each event the same time, so the start of the first line can be compared
  // as text.
  o.clock = [] { return int64_t{1700000000000}; };
  StartServer(o);
  EXPECT_EQ(server_->Summary(),
            "connections: none yet\nkey exchanges: none yet\ntime syncs: none yet\n"
            "boot information: none yet\npacks: none yet\nbatch members: none yet\ntransactions: "
            "none yet\n"
            "counters: none yet\ntexts: none yet\ncommands: none yet\nerrors: none yet\n");
  {
    auto agent = Agent();
    agent->SendRaw(agent->TimeRequest(1));
    ASSERT_TRUE(agent->Read());
    server_->SendCommand(4, {});
    // A boot information, and a reply with the same id that is not one.
    pk::ParamPack boot;
    boot.Id = 2;
    boot.PutString("noctil.version", "1.0.0");
    boot.PutString("os.productname", "Test OS 1");
    ASSERT_TRUE(agent->SendPack(CODE_CYPHER, boot));
    // The same pack goes out again with only the response number changed. The id alone must not
    // make it boot information, so the summary still counts 1.
    boot.Response = 7;
    ASSERT_TRUE(agent->SendPack(CODE_CYPHER, boot));
    // The second pack is awaited while the agent is still alive, so both packs are in the record
    // before the connection closes.
    ASSERT_TRUE(server_->WaitFor(
        [](const Json& j) { return j["event"] == "pack" && j["response"] == 7; }, 5s));
  }
  Wait("disconnect");
  std::lock_guard<std::mutex> g(mu);
  ASSERT_GE(lines.size(), 6u);
  // A search that may match only at position 0 tests the start of the line. The listen event
  // belongs to no connection and carries number 0; the first agent gets 1.
  EXPECT_EQ(lines[0].rfind("{\"t\":1700000000000,\"conn\":0,\"event\":\"listen\"", 0), 0u)
      << lines[0];
  for (const auto& l : lines) {
    const Json e = Json::parse(l);
    EXPECT_EQ(e["t"], 1700000000000) << l;
    EXPECT_TRUE(e.contains("conn")) << l;
  }
  EXPECT_EQ(Json::parse(lines[1])["event"], "connect");
  EXPECT_EQ(Json::parse(lines[1])["conn"], 1);
  const std::string summary = server_->Summary();
  EXPECT_NE(summary.find("time syncs: 1\n"), std::string::npos) << summary;
  // The agent never answered the command, so it is counted as sent but not as answered.
  EXPECT_NE(summary.find("commands: 1 (0 answered)\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("boot information: 1 (noctil.version 1.0.0, os.productname Test OS 1)\n"),
            std::string::npos)
      << summary;
}

TEST_F(CollectorTest, LineCommands) {
  auto agent = Agent();
  struct Case {
    std::string line;
    LineResult result;
    std::string text;  // a piece of the output or of the error
  };
  // The rows run in order on one server, and later rows rest on earlier ones: the summary reports
  // 2 commands because exactly two command rows before it succeeded. Connection 1 is the agent
  // above, and 9 does not exist.
  const std::vector<Case> cases = {
      {"", LineResult::kOk, ""},
      {"# a comment", LineResult::kOk, ""},
      {"set skew_ms -5", LineResult::kOk, ""},
      {"set no_time_reply on", LineResult::kOk, ""},
      {"set nothing 1", LineResult::kError, "unknown switch nothing"},
      {"set skew_ms five", LineResult::kError, "usage: set"},
      {"command 4", LineResult::kOk, ""},
      {"command 14 code=1 conn=1 {\"config\": {\"a\": \"b\"}, \"n\": 3}", LineResult::kOk, ""},
      {"command 14 conn=9", LineResult::kError, "connection 9 has no open session"},
      {"command x", LineResult::kError, "usage: command"},
      {"command 4 [1]", LineResult::kError, "not a JSON object"},
      {"command 4 code=300", LineResult::kError, "bad option code=300"},
      {"close-mid 1 2", LineResult::kError, "at most a connection number"},
      {"oversize 9", LineResult::kError, "no open connection"},
      {"summary", LineResult::kOk, "commands: 2"},
      {"help", LineResult::kOk, "refuse_connections"},
      {"bogus", LineResult::kError, "unknown command \"bogus\""},
      {"quit", LineResult::kQuit, ""},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(RunLine(*server_, c.line, &out, &err), c.result) << c.line << ": " << err;
    // An error row is checked against the error text, the others against the output.
    EXPECT_NE((c.result == LineResult::kError ? err : out).find(c.text), std::string::npos)
        << c.line << ": " << out << err;
  }
  // The refused line with the value five must leave the earlier -5 in place, and the word on is
  // stored as 1.
  EXPECT_EQ(server_->Get("skew_ms"), -5);
  EXPECT_EQ(server_->Get("no_time_reply"), 1);
  const auto commands = Of("command");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1]["code"], 1);
  EXPECT_EQ(commands[1]["params"]["config"]["a"], "b");
}

// The program as drivers run it.
std::string RunProgram(const std::string& command, int* status) {
  // Runs a shell command and returns what it wrote to standard output. The exit status is set only
  // if the shell could be started, so callers begin with a value that cannot pass for success. The
  // output is read to its end before the close, which waits for the program.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(ProgramTest, MintListenSummaryAndUsage) {
  const std::string bin = NOCTIL_COLLECTOR_BIN;
  int status = -1;
  // The same key as in the codec test, here with capital hex digits, must give the same text, so
  // the letter case of the argument does not matter.
  EXPECT_EQ(RunProgram(bin + " --mint 5 000102030405060708090A0B0C0D0E0F", &status),
            "x218g000g40o4-xa1g7104gk2oc-xq3gf00000000\n");
  EXPECT_EQ(status, 0);

  // The doubled backslashes leave the line breaks for the shell's printf to produce. The program
  // reads its commands from the pipe and ends on quit; port 0 asks the system for a free port,
  // which the listen event then reports.
  const std::string out =
      RunProgram("printf 'set skew_ms 9\\nquit\\n' | " + bin + " --port 0 --summary", &status);
  EXPECT_EQ(status, 0);
  const Json listen = Json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(listen["event"], "listen");
  EXPECT_GT(listen["port"].get<int>(), 0);
  EXPECT_NE(out.find("\"event\":\"set\",\"name\":\"skew_ms\",\"value\":9"), std::string::npos)
      << out;
  EXPECT_NE(out.find("connections: none yet\n"), std::string::npos) << out;

  RunProgram(bin + " --port 0 --bogus 2>/dev/null", &status);
  // pclose returns a wait status, so the exit code 2 has to be extracted; a clean exit with code 0
  // can be compared directly, as above.
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace collector
