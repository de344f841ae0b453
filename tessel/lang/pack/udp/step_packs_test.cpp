#include "tessel/lang/pack/udp/step_packs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tessel/io/io_error.h"
#include "tessel/lang/pack/udp/connection_mask.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/allocation_watch.h"
#include "tessel/testutil/udp_message.h"
#include "tessel/util/paramtext/paramtext.h"

namespace tessel::udp {
namespace {

using testutil::UdpBody;

TEST(StepPacksTest, ConnectionTextMasking) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"host=db1 user=app password=s3cret", "host=db1 user=app password=#"},
      {"host=db1 Password=s3cret", "host=db1 Password=#"},
      {"host=db1 PWD=s3cret", "host=db1 PWD=#"},
      {"host=db1 pWd=s3cret", "host=db1 pWd=#"},
      {"host=db1 passwd=s3cret", "host=db1 passwd=s3cret"},
      {"mysql:host=a;dbname=b;password=p", "mysql:host=a;dbname=b;password=#"},
      {"Server=x;Uid=u;PWD=secret", "Server=x;Uid=u;PWD=#"},
      // A value ends at the first blank or ";": what follows is kept.
      {"Server=x; PWD=secret; Uid=u", "Server=x;PWD=#;Uid=u"},
      {"password=x host=db1", "password=# host=db1"},
      {"Password=p; Data Source=srv", "Password=#;Data Source=srv"},
      {"password=my secret host=a", "password=# secret host=a"},
      {"pwd=", "pwd=#"},
      {"pwd=;x", "pwd=#;x"},
      // Rebuilding trims around keys and values.
      {" host = a ", "host=a"},
      {"host = a ;port= 5", "host=a;port=5"},
      // Nothing to mask or rebuild without "=".
      {"", ""},
      {"dsn-name", "dsn-name"},
      {"a  b;;c", "a  b;;c"},
  };
  for (const Row& r : rows) {
    std::string dbc = r.in;
    MaskConnectionText(dbc);
    EXPECT_EQ(dbc, r.out) << "'" << r.in << "'";
  }
}

// The masking stated as two rebuilds of the key-value text (within the same bounds: the writer's
// cut, 4,096 tokens a pass, 65,535 bytes a rebuild), which the masker must agree with.
std::string MaskedByKeyValueText(std::string text) {
  if (text.find('=') == std::string::npos) return text;
  if (text.size() > PACKET_DB_MAX_SIZE) text.resize(PACKET_DB_MAX_SIZE);
  for (const char sep : {' ', ';'}) {
    size_t seen = 0;
    for (size_t at = 0; (at = text.find(sep, at)) != std::string::npos; ++at) {
      if (++seen == 4096) {
        text.resize(at);
        break;
      }
    }
    std::optional<paramtext::ParamKV> kv = paramtext::NewParamKVSeperate(text, {&sep, 1}, "=");
    paramtext::TextMap masked;
    for (const std::string& key : kv->GetKeys()) {
      std::string lower = key;
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != "password" && lower != "pwd") continue;
      const std::string value = kv->GetValue(key);
      const size_t end = value.find_first_of(" ;");
      masked[key] = "#" + (end == std::string::npos ? std::string() : value.substr(end));
    }
    text = kv->ToStringMap(masked, UDP_TEXT_MAX_SIZE);
  }
  return text;
}

// Texts made of the pieces that matter to masking (separators, marks, password keys in several
// cases, repeated keys, white space the trim removes, the mask sign) and the hostile shapes.
TEST(StepPacksTest, MaskingAgreesWithTheKeyValueRebuild) {
  const std::string pieces[] = {" ",        ";",        "=",    "pwd", "PWD",         "password",
                                "Password", "pwD ",     "a",    "b ",  " a=",         "#",
                                "\t",       "\xC2\xA0", "x;y",  "= ",  "host=db1",    "  ",
                                ";;",       "k=v",      "k=w;", "Uid", "\xE3\x80\x80"};
  std::mt19937 rng(20240611);
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n)
      text += pieces[rng() % std::size(pieces)];
    texts.push_back(text);
  }
  std::string repeated, separators, many;
  while (repeated.size() < 2090) repeated += "a= ";
  repeated += "a=" + std::string(2000, 'v');
  while (separators.size() < 2090) separators += "pwd= ";
  separators += "pwd=x" + std::string(2000, ';');
  for (int i = 0; many.size() < 5000; ++i) many += "k" + std::to_string(i % 700) + "=v" + "; ";
  texts.insert(texts.end(), {repeated, separators, many, std::string(4095, ';') + "=a"});
  for (const std::string& text : texts) {
    std::string dbc = text;
    MaskConnectionText(dbc);
    ASSERT_EQ(dbc, MaskedByKeyValueText(text)) << "'" << text << "'";
  }
}

// Hostile connection texts cost memory in proportion to the writer's cut, not to the square of
// their length: a key repeated with a long value, and a text of one-byte tokens.
TEST(StepPacksTest, MaskingOfHostileTextsIsBounded) {
  std::string repeated;
  while (repeated.size() < 2090) repeated += "a= ";
  repeated += "a=" + std::string(2000, 'v');  // the last value, written into all 697 tokens
  std::string tiny;
  while (tiny.size() < 65000) tiny += "a ";
  tiny += "pwd=x";
  // The first pass writes a last value of 2,000 ";" into every token; the second pass then cuts
  // the 64 KiB rebuild into tens of thousands of one-byte tokens.
  std::string separators;
  while (separators.size() < 2090) separators += "a= ";
  separators += "a=" + std::string(2000, ';');
  for (const std::string& text : {repeated, tiny, separators}) {
    SCOPED_TRACE(text.substr(0, 12));
    std::string dbc = text;
    const size_t largest = testutil::LargestAllocation([&] { MaskConnectionText(dbc); });
    EXPECT_LE(dbc.size(), UDP_TEXT_MAX_SIZE);
    EXPECT_LE(largest, size_t{256} << 10);
  }
  std::string long_password = "host=a password=" + std::string(5000, 's');
  MaskConnectionText(long_password);
  EXPECT_EQ(long_password, "host=a password=#") << "a value cut with the text is masked whole";
}

// Masking and the SQL mark run in families 1 and 5 only.
TEST(StepPacksTest, ProcessOfDatabaseStepsByFamily) {
  const std::string dbc = "host=a password=p";
  const std::string masked = "host=a password=#";
  const std::string sql(32768, 'q');
  const std::string marked = "[QUERY TOO LONG]\r\n" + sql;
  struct Row {
    int32_t ver;
    bool processed;
  };
  for (const Row& r : {Row{10110, true}, Row{25000, false}, Row{30001, false}, Row{45000, false},
                       Row{50001, true}, Row{60000, true}, Row{60001, false}}) {
    SCOPED_TRACE(r.ver);
    UdpPackPtr conn = CreatePack(TX_DB_CONN, r.ver);
    static_cast<UdpTxDbcPack&>(*conn).Dbc = dbc;
    conn->Process();
    EXPECT_EQ(static_cast<UdpTxDbcPack&>(*conn).Dbc, r.processed ? masked : dbc);

    UdpPackPtr stmt = CreatePack(TX_SQL, r.ver);
    auto& s = static_cast<UdpTxSqlPack&>(*stmt);
    s.Dbc = dbc;
    s.Sql = sql;
    stmt->Process();
    EXPECT_EQ(s.Dbc, r.processed ? masked : dbc);
    EXPECT_EQ(s.Sql, r.processed ? marked : sql);

    UdpPackPtr param = CreatePack(TX_SQL_PARAM, r.ver);
    auto& p = static_cast<UdpTxSqlParamPack&>(*param);
    p.Dbc = dbc;
    p.Sql = sql;
    p.Param = "password=p";
    param->Process();
    EXPECT_EQ(p.Dbc, r.processed ? masked : dbc);
    EXPECT_EQ(p.Sql, r.processed ? marked : sql);
    EXPECT_EQ(p.Param, "password=p");
  }
}

TEST(StepPacksTest, LongSqlMark) {
  for (const size_t size : {size_t{0}, size_t{32767}, size_t{32768}, size_t{40000}}) {
    std::string sql(size, 's');
    MarkLongSql(sql);
    if (size < 32768) {
      EXPECT_EQ(sql.size(), size);
    } else {
      EXPECT_EQ(sql.size(), size + 18);
      EXPECT_EQ(sql.substr(0, 18), "[QUERY TOO LONG]\r\n");
      EXPECT_EQ(sql.substr(18), std::string(size, 's'));
    }
  }
  // From the wire: the writer's cut makes a 32,768-byte statement, which arrives marked.
  UdpPackPtr pack =
      ToPack(TX_SQL, 10110, UdpBody(10110, {"h=a", std::string(32768, 's'), "", "", ""}));
  EXPECT_EQ(static_cast<const UdpTxSqlPack&>(*pack).Sql.size(), 32786u);
}

TEST(StepPacksTest, HttpCallUrl) {
  UdpPackPtr pack =
      ToPack(TX_HTTPC, 10110, UdpBody(10110, {"http://a:8080/x?y=1", "-12", "", "", ""}));
  const auto& call = static_cast<const UdpTxHttpcPack&>(*pack);
  EXPECT_EQ(call.StepId, -12);
  ASSERT_TRUE(call.HttpcURL.has_value());
  EXPECT_EQ(call.HttpcURL->Protocol(), "http");
  EXPECT_EQ(call.HttpcURL->Host(), "a");
  EXPECT_EQ(call.HttpcURL->Port(), 8080);
  EXPECT_EQ(call.HttpcURL->Path(), "/x");
  EXPECT_EQ(call.HttpcURL->Query(), "y=1");

  pack = ToPack(TX_HTTPC, 10110, UdpBody(10110, {"", "", "", "", ""}));
  const auto& empty = static_cast<const UdpTxHttpcPack&>(*pack);
  ASSERT_TRUE(empty.HttpcURL.has_value()) << "split also when empty";
  EXPECT_EQ(empty.HttpcURL->Port(), 80);
}

TEST(StepPacksTest, HeaderAndParameterTexts) {
  EXPECT_EQ(ParseHeader({}, 255, 256), "");
  EXPECT_EQ(ParseHeader({{"Accept", {"a", "b"}}, {"Host", {"h"}}}, 255, 256), "Accept=a\nHost=h\n");
  // A key without values still ends its line, so the next key starts a line of its own.
  EXPECT_EQ(ParseParameter({{"a", {}}, {"b", {"2"}}}, 255, 256), "a=\nb=2\n");
  EXPECT_EQ(ParseHeader({{"abcdef", {"123456"}}}, 3, 2), "abc=12\n");

  UdpTxMessagePack message;
  message.SetHeader({{std::string(300, 'k'), {std::string(300, 'v')}}});
  EXPECT_EQ(message.Desc, std::string(255, 'k') + "=" + std::string(256, 'v') + "\n");
  UdpTxSecureMessagePack secure;
  secure.SetParameter({{std::string(300, 'k'), {std::string(300, 'v')}}});
  EXPECT_EQ(secure.Desc, message.Desc);
}

// The message pack's writer cuts Hash and Desc; the secure message's writes them whole.
TEST(StepPacksTest, MessageWriterCuts) {
  UdpTxMessagePack message;
  message.Ver = 10110;
  message.Hash = std::string(3000, 'h');
  message.Value = std::string(40000, 'v');
  message.Desc = std::string(40000, 'd');
  const io::Bytes bytes = testutil::UdpMessage(message);
  UdpPackPtr read = ToPack(TX_MSG, 10110, std::span(bytes).subspan(9));
  const auto& m = static_cast<const UdpTxMessagePack&>(*read);
  EXPECT_EQ(m.Hash, std::string(2048, 'h'));
  EXPECT_EQ(m.Value, message.Value);
  EXPECT_EQ(m.Desc, std::string(32768, 'd'));

  UdpTxSecureMessagePack secure;
  secure.Ver = 10110;
  secure.Hash = message.Hash;
  const io::Bytes whole = testutil::UdpMessage(secure);
  read = ToPack(TX_SECURE_MSG, 10110, std::span(whole).subspan(9));
  EXPECT_EQ(static_cast<const UdpTxSecureMessagePack&>(*read).Hash, message.Hash);

  UdpTxMethodPack method;
  method.Stack = std::string(70000, 's');
  io::DataOutputX out;
  EXPECT_THROW(method.Write(out), io::WriteError) << "a text its 16-bit length cannot carry";
}

}  // namespace
}  // namespace tessel::udp
