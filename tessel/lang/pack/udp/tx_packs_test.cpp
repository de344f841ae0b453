/*
 * Checks what the transaction packs derive and how their layouts carry it. Some tests feed a body
 * through ToPack, which reads the fields and runs Process; others create a pack, set its members
 * and call Process themselves, so that a state no message would give can be tried. The writer
 * tests send a filled pack through a message and read it back. Versions are picked to fall on
 * either side of the points where a layout or a rule changes.
 */
#include "tessel/lang/pack/udp/tx_packs.h"

#include <gtest/gtest.h>

#include <string>

#include "tessel/lang/pack/udp/udp_pack_table.h"
#include "tessel/testutil/udp_message.h"

namespace tessel::udp {
namespace {

using testutil::UdpBody;

// Host and Uri become one service URL; a "/" is put between them when Uri lacks one.
TEST(TxPacksTest, ServiceUrlOfAStart) {
  struct Row {
    std::string host, uri;
    std::string url_host, path;
    int64_t port;
  };
  // With no scheme and no port in the host the port is 80. In "shop:8080" with "/a%20b?x=1" the
  // port comes from the host, the path is decoded to "/a b", and the query is not part of it.
  const Row rows[] = {
      {"shop", "/cart", "shop", "/cart", 80}, {"shop", "cart", "shop", "/cart", 80},
      {"shop", "", "shop", "/", 80},          {"shop:8080", "/a%20b?x=1", "shop", "/a b", 8080},
      {"", "/cart", "", "/cart", 80},         {"", "", "", "/", 80},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host + " " + r.uri);
    // At 10110 a start body has the six request texts and then HttpMethod, hence seven values.
    UdpPackPtr pack =
        ToPack(TX_START, 10110, UdpBody(10110, {r.host, r.uri, "", "", "", "", "GET"}));
    const auto& start = static_cast<const UdpTxStartPack&>(*pack);
    ASSERT_TRUE(start.ServiceURL.has_value());
    EXPECT_EQ(start.ServiceURL->Host(), r.url_host);
    EXPECT_EQ(start.ServiceURL->Path(), r.path);
    EXPECT_EQ(start.ServiceURL->Port(), r.port);
    ASSERT_TRUE(start.RefererURL.has_value()) << "split also when Ref is empty";
    EXPECT_EQ(start.RefererURL->Url(), "");
  }

  UdpPackPtr pack =
      ToPack(TX_START, 10110,
             UdpBody(10110, {"h", "/", "", "", "https://ref.example/p/q.php?x=1", "", "GET"}));
  const auto& start = static_cast<const UdpTxStartPack&>(*pack);
  EXPECT_EQ(start.RefererURL->Host(), "ref.example");
  // The text names no port, so 443 follows from https.
  EXPECT_EQ(start.RefererURL->Port(), 443);
  // File is the last segment of the path with its slash, without the query.
  EXPECT_EQ(start.RefererURL->File(), "/q.php");
  EXPECT_EQ(start.RefererURL->Query(), "x=1");
}

// The end has a service URL only with Host and Uri both set; the start-and-end always.
TEST(TxPacksTest, ServiceUrlOfEnds) {
  struct Row {
    std::string host, uri;
    bool end_has_url;
  };
  // The four rows are every combination of set and empty, so a check of only one of the two
  // members would fail a row.
  for (const Row& r :
       {Row{"h", "/u", true}, Row{"", "/u", false}, Row{"h", "", false}, Row{"", "", false}}) {
    SCOPED_TRACE(r.host + " " + r.uri);
    UdpPackPtr end = CreatePack(TX_END, 10110);
    auto& e = static_cast<UdpTxEndPack&>(*end);
    e.Host = r.host;
    e.Uri = r.uri;
    // Called on a fresh pack, so a missing URL means that Process made none.
    e.Process();
    EXPECT_EQ(e.ServiceURL.has_value(), r.end_has_url);
    if (r.end_has_url) {
      EXPECT_EQ(e.ServiceURL->Path(), "/u");
    }

    UdpPackPtr both = CreatePack(TX_START_END, 10110);
    auto& b = static_cast<UdpTxStartEndPack&>(*both);
    b.Host = r.host;
    b.Uri = r.uri;
    b.Process();
    // Holds for all four rows: the joined text has at least its "/", even when Host and Uri are
    // both empty.
    ASSERT_TRUE(b.ServiceURL.has_value());
    EXPECT_EQ(b.ServiceURL->Host(), r.host);
    EXPECT_TRUE(b.RefererURL.has_value());
  }
}

// The flag starts at the opposite of the expected value wherever a text must decide it, so a row
// cannot pass by doing nothing.
TEST(TxPacksTest, StaticFlag) {
  struct Row {
    std::string text;
    bool was, is;
  };
  // "yes" appears with both earlier values to show that an unknown text changes nothing, while the
  // empty text turns true into false. Case and blanks count: "TrUe" and " 1" are not recognised.
  const Row rows[] = {
      {"1", false, true},    {"t", false, true},     {"T", false, true},     {"TRUE", false, true},
      {"true", false, true}, {"True", false, true},  {"0", true, false},     {"f", true, false},
      {"F", true, false},    {"FALSE", true, false}, {"false", true, false}, {"False", true, false},
      {"", true, false},     {"yes", false, false},  {"yes", true, true},    {"TrUe", false, false},
      {" 1", false, false},  {"1 ", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("'" + r.text + "' after " + (r.was ? "true" : "false"));
    for (const uint8_t type : {TX_START, TX_START_END}) {
      UdpPackPtr pack = CreatePack(type, 20104);
      // RequestStart is a second base beside UdpPack, so a static_cast from the pack would not
      // compile; the dynamic_cast also serves both pack types in the loop.
      auto& start = dynamic_cast<RequestStart&>(*pack);
      start.IsStatic = r.was;
      start.IsStaticContents = r.text;
      pack->Process();
      EXPECT_EQ(start.IsStatic, r.is) << static_cast<int>(type);
    }
  }
  // From the wire: family 2 carries the flag, a fresh pack starts false.
  UdpPackPtr read =
      ToPack(TX_START, 20104, UdpBody(20104, {"h", "/", "", "", "", "", "True", "GET"}));
  EXPECT_TRUE(static_cast<const UdpTxStartPack&>(*read).IsStatic);
  read = ToPack(TX_START, 20104, UdpBody(20104, {"h", "/", "", "", "", "", "yes", "GET"}));
  // An unknown text leaves the false a new pack starts with.
  EXPECT_FALSE(static_cast<const UdpTxStartPack&>(*read).IsStatic);
}

// The caller URL hash is read where the version's layout has McallerUrl.
TEST(TxPacksTest, CallerUrlHash) {
  struct Row {
    uint8_t type;
    int32_t ver;
    std::string url;
    int32_t hash;
  };
  // 2147483647 is the largest number that fits and 4294967295 does not, so it gives 0 just as
  // "abc" does. The pairs 10101 and 10102, 30101 and 30102 sit on either side of a version check.
  // Family 3 gives a hash for the end but none for the start-and-end.
  const Row rows[] = {
      {TX_END, 10110, "-12345", -12345},
      {TX_END, 10110, "abc", 0},
      {TX_END, 10110, "4294967295", 0},
      {TX_END, 10110, "2147483647", INT32_MAX},
      {TX_END, 10102, "5", 5},
      {TX_END, 10101, "5", 0},
      {TX_END, 25000, "5", 5},
      {TX_END, 30101, "5", 0},
      {TX_END, 30102, "5", 5},
      {TX_END, 45000, "5", 0},
      {TX_END, 55000, "5", 5},
      {TX_END, 65000, "5", 5},
      {TX_START_END, 10110, "-12345", -12345},
      {TX_START_END, 10101, "5", 0},
      {TX_START_END, 10102, "5", 5},
      {TX_START_END, 25000, "5", 5},
      {TX_START_END, 30500, "5", 0},
      {TX_START_END, 45000, "5", 0},
      {TX_START_END, 55000, "5", 5},
      {TX_START_END, 60100, "5", 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + " at " + std::to_string(r.ver) + ": " + r.url);
    UdpPackPtr pack = CreatePack(r.type, r.ver);
    auto& end = dynamic_cast<RequestEnd&>(*pack);
    // Set by hand even for versions whose body lacks it, so the version check in Process alone
    // decides the result.
    end.McallerUrl = r.url;
    pack->Process();
    EXPECT_EQ(end.McallerUrlHash, r.hash);
  }
}

TEST(TxPacksTest, SettersForWriters) {
  // Family 2 carries IsStaticContents, which the round trip below depends on; a start at 10110
  // would lose the flag.
  UdpPackPtr pack = CreatePack(TX_START, 20104);
  auto& start = static_cast<UdpTxStartPack&>(*pack);
  start.SetStaticContents(true);
  EXPECT_TRUE(start.IsStatic);
  EXPECT_EQ(start.IsStaticContents, "1");
  start.SetStaticContents(false);
  EXPECT_FALSE(start.IsStatic);
  EXPECT_EQ(start.IsStaticContents, "0");
  // Back to true before writing: a new pack reads as false anyway, so only true shows that the
  // flag travelled.
  start.SetStaticContents(true);
  const io::Bytes message = testutil::UdpMessage(start);
  // ToPack takes the type and version as arguments and the body alone, so the 9 bytes ahead of the
  // body are skipped.
  UdpPackPtr read = ToPack(TX_START, 20104, std::span(message).subspan(9));
  EXPECT_TRUE(static_cast<const UdpTxStartPack&>(*read).IsStatic);

  // A negative number shows that the sign is kept in the text.
  UdpPackPtr end_pack = CreatePack(TX_END, 10110);
  auto& end = static_cast<UdpTxEndPack&>(*end_pack);
  end.SetMcallerUrlHash(-7);
  EXPECT_EQ(end.McallerUrl, "-7");
  EXPECT_EQ(end.McallerUrlHash, -7);
}

// The start pack's writer cuts its texts; the start-and-end pack writes them whole.
TEST(TxPacksTest, StartWriterCuts) {
  // Longer than both cuts expected below, 2048 and 256 bytes, so each of the texts has something
  // to lose.
  const std::string long_text(3000, 'x');
  UdpPackPtr start = CreatePack(TX_START, 10110);
  UdpPackPtr both = CreatePack(TX_START_END, 10110);
  for (UdpPack* p : {start.get(), both.get()}) {
    auto& s = dynamic_cast<RequestStart&>(*p);
    // Both packs get the same texts, so a difference after reading comes from their writers.
    // Version 10110 has HttpMethod in both layouts.
    s.Host = s.Uri = s.UAgent = s.Ref = s.WClientId = s.Ipaddr = s.HttpMethod = long_text;
  }
  const io::Bytes cut = testutil::UdpMessage(*start);
  UdpPackPtr read = ToPack(TX_START, 10110, std::span(cut).subspan(9));
  const auto& r = static_cast<const UdpTxStartPack&>(*read);
  for (const std::string* text : {&r.Host, &r.Uri, &r.UAgent, &r.Ref, &r.WClientId}) {
    EXPECT_EQ(*text, std::string(2048, 'x'));
  }
  EXPECT_EQ(r.Ipaddr, std::string(256, 'x'));
  EXPECT_EQ(r.HttpMethod, std::string(256, 'x'));

  const io::Bytes whole = testutil::UdpMessage(*both);
  read = ToPack(TX_START_END, 10110, std::span(whole).subspan(9));
  const auto& w = static_cast<const UdpTxStartEndPack&>(*read);
  EXPECT_EQ(w.Host, long_text);
  // The method is checked besides Host because Fields visits it outside StartTexts, with a limit
  // of its own in the start pack.
  EXPECT_EQ(w.HttpMethod, long_text);
}

}  // namespace
}  // namespace tessel::udp
