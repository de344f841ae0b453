/*
 * Drives GeneralStatsFeed with hand-made contexts and records and checks what reaches the tables,
 * the record and the text sink. FeedFixture wires real tables to a recording pack sink and a
 * recording text sink under a scoped configuration. Tests read results by sending a table and
 * decoding the captured pack, or by the table's size where only presence matters. A fresh fixture
 * per case keeps counts and announcements from leaking into the next one.
 */
#include "noctild/agent/trace/general_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "noctild/util/logutil/log_testing.h"
#include "tessel/lang/pack/stat_general_pack.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {
namespace {

namespace pk = tessel::pack;
using tessel::hash::HashStr;

constexpr int32_t kService = 1234;

// Members are initialised in declaration order: the configuration is in force before the sender
// and tables are built, and the sinks and clock exist before the objects that are given them. The
// feed comes last because it needs both the tables and the text sink. Keep this order when adding
// members.
struct FeedFixture {
  explicit FeedFixture(std::string_view conf)
      : cfg(std::string("noctil.stat_zip_enabled=false\n") + std::string(conf)),
        sender(sink, data::testing::FixedIdentity(5, 6, "o"), clock),
        tables(stat::StatEnv{&sender, &texts, &clock, {}}),
        feed(tables.View(), texts) {
    // The fixed elapsed time of 40 is why expected rows end in 40 after a single transaction.
    record.Service = kService;
    record.Elapsed = 40;
  }

  // The rows of the table's pack once sent: V1 column (or the named one) and count/error/time.
  struct Row {
    int64_t key, count, error, time;
    bool operator==(const Row&) const = default;
  };
  // Sends the table, then reads back the captured packs, skipping those that are not a
  // StatGeneralPack. The pack is column-wise, so index i across the four columns makes one row.
  template <class Table>
  std::vector<Row> Rows(Table& table, const std::string& key_column) {
    table.Send(60000);
    std::vector<Row> rows;
    for (const data::testing::QueuedPack& q : sink.Take()) {
      auto p = std::dynamic_pointer_cast<pk::StatGeneralPack>(q.pack);
      if (!p) continue;
      for (int64_t i = 0; i < p->Get("count")->Size(); ++i) {
        rows.push_back({p->Get(key_column)->GetLong(i), p->Get("count")->GetLong(i),
                        p->Get("error")->GetLong(i), p->Get("time")->GetLong(i)});
      }
    }
    return rows;
  }
  // Kind, hash and text must all match in one record; a right hash under another kind does not
  // count.
  bool Announced(uint8_t kind, int32_t hash, const std::string& text) const {
    for (const HashText& t : texts.Records()) {
      if (t.kind == kind && t.hash == hash && t.text == text) return true;
    }
    return false;
  }

  config::testing::ScopedConfig cfg;
  logutil::testing::FakeClock clock;
  data::testing::RecordingPackSink sink;
  data::Sender sender;
  RecordingHashTextSink texts;
  stat::OwnedGeneralTables tables;
  GeneralStatsFeed feed;
  TraceContext context;
  tessel::service::TxRecord record;
};

// "ip-url" counts an error by the error level (20 or more), the other tables by a non-zero
// error value.
TEST(GeneralStatsFeedTest, ErrorsByLevelForIpUrlAndByValueElsewhere) {
  // `error` goes into the context and `level` into the record, so the two error rules can be set
  // against each other. The business exception has a non-zero value but level 10: ip-url counts 0
  // errors and the domain table 1. The negative value has its low 32 bits all zero, so it would
  // count as no error if it were narrowed to 32 bits.
  struct Case {
    const char* name;
    int64_t error;
    uint8_t level;
    int64_t ip_url_error, dom_error;
  };
  const Case cases[] = {
      {"business exception", int64_t{7} << 32 | 9, 10, 0, 1},
      {"error", int64_t{7} << 32 | 9, 20, 1, 1},
      {"negative error value", int64_t{-7} << 32, 20, 1, 1},
      {"none", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedFixture f("noctil.stat_ipurl_enabled=true\n");
    f.context.RemoteIp = 0x0A000001;
    f.context.HttpHostHash = 77;
    f.context.Error = c.error;
    f.record.ErrorLevel = c.level;
    f.feed.AddTransaction(f.context, f.record);
    EXPECT_EQ(f.Rows(f.tables.ip_url, "ip"),
              (std::vector<FeedFixture::Row>{{0x0A000001, 1, c.ip_url_error, 40}}));
    EXPECT_EQ(f.Rows(*f.tables.domain, "domain"),
              (std::vector<FeedFixture::Row>{{77, 1, c.dom_error, 40}}));
  }
}

TEST(GeneralStatsFeedTest, SwitchesAndWhatTheyDependOn) {
  // The numbers are the table sizes expected after one transaction that has an address, a host
  // hash, a referer hash and a caller code. With an empty configuration only the domain table gets
  // a row, so that switch is on by default and the other three are off.
  struct Case {
    const char* conf;
    size_t ip_url, dom, referer, mt;
  };
  const Case cases[] = {
      {"", 0, 1, 0, 0},
      {"noctil.stat_ipurl_enabled=true\nnoctil.stat_referer_enabled=true\n"
       "noctil.stat_mtrace_enabled=true\n",
       1, 1, 1, 1},
      // Without statistics the domain, referer and caller tables are off; ip-url is not.
      {"noctil.stat_enabled=false\nnoctil.stat_ipurl_enabled=true\n"
       "noctil.stat_referer_enabled=true\nnoctil.stat_mtrace_enabled=true\n",
       1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    FeedFixture f(c.conf);
    f.context.RemoteIp = 1;
    f.context.HttpHostHash = 2;
    // No RefererURL is set, so the referer table is keyed by this hash directly, whatever the
    // format.
    f.context.Referer = 3;
    f.context.McallerPcode = 4;
    f.feed.AddTransaction(f.context, f.record);
    EXPECT_EQ(f.tables.ip_url.Size(), static_cast<int64_t>(c.ip_url));
    EXPECT_EQ(f.tables.domain->Size(), static_cast<int64_t>(c.dom));
    EXPECT_EQ(f.tables.referer->Size(), static_cast<int64_t>(c.referer));
    EXPECT_EQ(f.tables.mt.Size(), static_cast<int64_t>(c.mt));
    EXPECT_EQ(f.tables.gateway.Size(), 0) << "nothing feeds the gateway table";
  }
}

TEST(GeneralStatsFeedTest, RefererKeyByFormat) {
  struct Case {
    int format;
    const char* referer;
    std::string text;  // empty: the start's referer hash, nothing announced
  };
  // Formats 0 and 9 lie outside 1 to 3 and fall back to the start's hash. Format 1 drops port 8080
  // while format 2 keeps it, and the query is gone from the texts of formats 1, 2 and 3.
  const Case cases[] = {
      {0, "http://shop.example:8080/a/b?x=1", ""},
      {1, "http://shop.example:8080/a/b?x=1", "http://shop.example"},
      {2, "http://shop.example:8080/a/b?x=1", "http://shop.example:8080/a/b"},
      {2, "https://shop.example/a/b", "https://shop.example/a/b"},
      {3, "http://shop.example:8080/a/b?x=1", "/a/b"},
      {9, "http://shop.example/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + c.referer);
    FeedFixture f("noctil.stat_referer_enabled=true\nnoctil.stat_referer_format=" +
                  std::to_string(c.format) + "\n");
    // A row keyed 555 shows that the start's hash was used; a text-based format must give the hash
    // of the expected text instead.
    f.context.Referer = 555;
    f.context.RefererURL.emplace(c.referer);
    f.feed.AddTransaction(f.context, f.record);
    const int32_t key = c.text.empty() ? 555 : HashStr(c.text);
    EXPECT_EQ(f.Rows(*f.tables.referer, "referer"),
              (std::vector<FeedFixture::Row>{{key, 1, 0, 40}}));
    if (!c.text.empty()) {
      EXPECT_TRUE(f.Announced(kTextReferer, key, c.text));
    } else {
      // The context has no login and no caller, so no other branch of the feed announces a text
      // and the whole sink must be empty.
      EXPECT_TRUE(f.texts.Records().empty());
    }
  }
}

TEST(GeneralStatsFeedTest, LoginIsAnnouncedAndRecordedWhateverTheSwitch) {
  // Both passes expect the same record field and announcement; only the size of the login table
  // follows the switch.
  for (bool counted : {false, true}) {
    SCOPED_TRACE(counted);
    FeedFixture f(counted ? "noctil.stat_login_enabled=true\n" : "");
    f.context.Login = "alice";
    f.feed.AddTransaction(f.context, f.record);
    EXPECT_EQ(f.record.Login, HashStr("alice"));
    EXPECT_TRUE(f.Announced(kTextLogin, HashStr("alice"), "alice"));
    EXPECT_EQ(f.tables.login->Size(), counted ? 1 : 0);
  }
}

TEST(GeneralStatsFeedTest, CallerKeyAndRecordFields) {
  struct Case {
    const char* name;
    std::string spec, url;
    int32_t spec_hash, url_hash;
  };
  // The context's URL hash is 4242 in both cases. The second expects 0, which shows that the hash
  // is ignored when the URL text is empty.
  const Case cases[] = {
      {"spec and URL", "shop-v1", "/api/pay", HashStr("shop-v1"), 4242},
      {"neither", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedFixture f("noctil.stat_mtrace_enabled=true\n");
    f.context.McallerPcode = -12345;  // a negative project code is still a caller
    f.context.McallerOkind = 3;
    f.context.McallerSpec = c.spec;
    f.context.McallerUrl = c.url;
    f.context.McallerUrlHash = 4242;
    f.feed.AddTransaction(f.context, f.record);
    EXPECT_EQ(f.record.McallerPcode, -12345);
    EXPECT_EQ(f.record.McallerSpec, c.spec_hash);
    EXPECT_EQ(f.record.McallerUrl, c.url_hash);
    // Checks both directions: a given spec must be announced, and an empty one must not be, not
    // even as hash 0 with an empty text.
    EXPECT_EQ(f.Announced(stat::kTextMtraceSpec, c.spec_hash, c.spec), !c.spec.empty());
    f.tables.mt.Send(60000);
    auto sent = f.sink.Take();
    // One table was sent with one row, so exactly one pack is expected; the checks below read its
    // row 0.
    ASSERT_EQ(sent.size(), 1u);
    auto p = std::dynamic_pointer_cast<pk::StatGeneralPack>(sent[0].pack);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Get("caller_pcode")->GetLong(0), -12345);
    EXPECT_EQ(p->Get("caller_okind")->GetLong(0), 3);
    EXPECT_EQ(p->Get("caller_spec")->GetLong(0), c.spec_hash);
    EXPECT_EQ(p->Get("caller_url")->GetLong(0), c.url_hash);
    // The "url" column carries the transaction's own service, while "caller_url" carries the
    // caller's URL hash.
    EXPECT_EQ(p->Get("url")->GetLong(0), kService);
  }
}

}  // namespace
}  // namespace noctild::trace
