/*
 * The normaliser is tested by its results, by the sizes of its two caches and by the records its
 * sink receives. A new record shows that a text was scanned, and an empty sink that the answer
 * came from a cache; hits, evictions and resets are told apart this way. The tests build a
 * normaliser of their own, except the last, which goes through the process-wide one, the
 * configuration and the text dictionary.
 */
#include "noctild/agent/trace/escape_literal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/data/text_dictionary.h"
#include "noctild/agent/trace/testdata/page_statements.h"
#include "tessel/lang/constants.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {
namespace {

// Two types with different quote rules: a double-quoted text is a literal under the first and
// stays in the statement under the second.
constexpr int32_t kPhp = tessel::lang::APP_TYPE_PHP;
constexpr int32_t kPython = tessel::lang::APP_TYPE_PYTHON;

TEST(EscapeLiteralTest, Results) {
  RecordingHashTextSink sink;
  SqlNormalizer n(sink);
  const ParsedSql p =
      n.EscapeLiteral("select * from t where id = 10 and name = 'a''b'", kPhp, false);
  EXPECT_EQ(p.Type, 'S');
  EXPECT_EQ(p.Sql, tessel::hash::HashStr("select * from t where id = # and name = '#'"));
  // The parameter keeps the string as it was written, with its quotes and the doubled quote
  // inside, while the normalised text has its own quotes around the #.
  EXPECT_EQ(p.Param(), "10,'a''b'");

  // A statement that normalises to itself has no parameter text and sits in the first cache.
  const ParsedSql d = n.EscapeLiteral("delete from t where x = :x", kPhp, false);
  EXPECT_EQ(d.Type, 'D');
  EXPECT_EQ(d.Sql, tessel::hash::HashStr("delete from t where x = :x"));
  EXPECT_EQ(d.param, nullptr);
  // Even an empty text is scanned, announced and cached, with type 0 and hash 0.
  const ParsedSql e = n.EscapeLiteral("", kPhp, false);
  EXPECT_EQ(e.Type, 0);
  EXPECT_EQ(e.Sql, 0);
  // The delete and the empty text came out of the scan unchanged; only the select had literals
  // taken out.
  EXPECT_EQ(n.NonLiteSqlSize(), 2);
  EXPECT_EQ(n.CheckedSqlSize(), 1);

  // The application type decides the double quote.
  EXPECT_EQ(n.EscapeLiteral("UPDATE t SET a = \"x\" WHERE b = 2", kPython, false).Param(), "2");
  // The assigned column differs from the statement before, which makes this a new text that is
  // scanned and not answered from a cache.
  EXPECT_EQ(n.EscapeLiteral("UPDATE t SET b = \"x\" WHERE b = 2", kPhp, false).Param(), "\"x\",2");

  // Records come in call order, one for each text scanned.
  const std::vector<HashText> want = {
      {tessel::pack::TEXT_SQL, p.Sql, "select * from t where id = # and name = '#'"},
      {tessel::pack::TEXT_SQL, d.Sql, "delete from t where x = :x"},
      {tessel::pack::TEXT_SQL, 0, ""},
      {tessel::pack::TEXT_SQL, tessel::hash::HashStr("UPDATE t SET a = \"x\" WHERE b = #"),
       "UPDATE t SET a = \"x\" WHERE b = #"},
      {tessel::pack::TEXT_SQL, tessel::hash::HashStr("UPDATE t SET b = # WHERE b = #"),
       "UPDATE t SET b = # WHERE b = #"},
  };
  EXPECT_EQ(sink.Records(), want);
}

// The statements of one WordPress front page: the first pass scans and announces each, the
// second is answered from the caches with the same results and announces nothing.
TEST(EscapeLiteralTest, PageSecondPassHitsTheCaches) {
  const std::vector<std::string> page = testdata::WordPressFrontPage();
  ASSERT_GT(page.size(), 30u);
  RecordingHashTextSink sink;
  SqlNormalizer n(sink);
  std::vector<ParsedSql> first;
  for (const auto& sql : page) first.push_back(n.EscapeLiteral(sql, kPhp, false));
  // The page may repeat a statement, and the repeat is a hit already in the first pass, so records
  // are counted against the distinct texts. Each of these sits in just one of the caches, hence
  // the sum of both sizes.
  const std::set<std::string> distinct(page.begin(), page.end());
  EXPECT_EQ(sink.Records().size(), distinct.size());
  EXPECT_EQ(n.NonLiteSqlSize() + n.CheckedSqlSize(), static_cast<int64_t>(distinct.size()));

  sink.Clear();
  for (size_t i = 0; i < page.size(); ++i) {
    const ParsedSql again = n.EscapeLiteral(page[i], kPhp, false);
    EXPECT_EQ(again.Sql, first[i].Sql) << page[i];
    EXPECT_EQ(again.Type, first[i].Type) << page[i];
    EXPECT_EQ(again.Param(), first[i].Param()) << page[i];
  }
  EXPECT_TRUE(sink.Records().empty());
}

TEST(EscapeLiteralTest, TheOldestStatementWithLiteralsIsEvictedAndScansAgain) {
  RecordingHashTextSink sink;
  SqlNormalizer n(sink);
  auto sql = [](int i) { return "select * from t where id = " + std::to_string(i); };
  // One text more than the 1001 entries that kCheckedSqlLimits allows, so storing id = 1002 pushes
  // out id = 1.
  for (int i = 1; i <= 1002; ++i) n.EscapeLiteral(sql(i), kPhp, false);
  EXPECT_EQ(n.CheckedSqlSize(), 1001);
  // Every one of them normalises to the same text.
  EXPECT_EQ(sink.Records().size(), 1002u);

  sink.Clear();
  n.EscapeLiteral(sql(2), kPhp, false);  // still cached
  EXPECT_TRUE(sink.Records().empty());
  const ParsedSql p = n.EscapeLiteral(sql(1), kPhp, false);  // evicted: scanned again
  EXPECT_EQ(p.Param(), "1");
  EXPECT_EQ(sink.Records().size(), 1u);
}

TEST(EscapeLiteralTest, TextsSharingAHashCodeGetTheirOwnResults) {
  // Asserted first, because without a real collision the test would say nothing about the
  // comparison of texts behind the hash code.
  ASSERT_EQ(HashCode32("select 'Aa'"), HashCode32("select 'BB'"));
  RecordingHashTextSink sink;
  SqlNormalizer n(sink);
  // The second round asks again after both texts have been stored, when an entry found by hash
  // code alone could give one text the other's parameter.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(n.EscapeLiteral("select 'Aa'", kPhp, false).Param(), "'Aa'");
    EXPECT_EQ(n.EscapeLiteral("select 'BB'", kPhp, false).Param(), "'BB'");
  }
}

TEST(EscapeLiteralTest, ResetAndCommentRuleMakeTextsScanAndAnnounceAgain) {
  RecordingHashTextSink sink;
  SqlNormalizer n(sink);
  const std::string sql = "/* hint */ select 1";
  // The comment goes but the space after it stays, hence the leading blank in the expected text.
  EXPECT_EQ(n.EscapeLiteral(sql, kPhp, false).Sql, tessel::hash::HashStr(" select #"));
  n.EscapeLiteral(sql, kPhp, false);
  // The repeated call was answered from the cache, so there is still one record.
  EXPECT_EQ(sink.Records().size(), 1u);

  n.ResetSqlText();
  EXPECT_EQ(n.CheckedSqlSize(), 0);
  n.EscapeLiteral(sql, kPhp, false);
  EXPECT_EQ(sink.Records().size(), 2u);

  // Keeping comments gives another statement; the caches start over under the new rule.
  n.EscapeLiteral("select 2", kPhp, false);
  // Two entries are in place before the rule changes, so that the drop to one below shows that the
  // cache was emptied.
  EXPECT_EQ(n.CheckedSqlSize(), 2);
  EXPECT_EQ(n.EscapeLiteral(sql, kPhp, true).Sql, tessel::hash::HashStr("/* hint */ select #"));
  // What is left is the statement just scanned under the new rule.
  EXPECT_EQ(n.CheckedSqlSize(), 1);
  EXPECT_EQ(n.EscapeLiteral(sql, kPhp, false).Sql, tessel::hash::HashStr(" select #"));
  // Five scans in all: the first call, the one after the reset, "select 2", and one after each of
  // the two rule switches.
  EXPECT_EQ(sink.Records().size(), 5u);
}

TEST(EscapeLiteralTest, CachedBytesStayBounded) {
  RecordingHashTextSink sink;
  // 64 KiB for each cache.
  SqlNormalizer n(sink, {101, 1.0f, 10000, 64 << 10}, {101, 1.0f, 1001, 64 << 10});
  // At this length a few texts reach the byte bound of 65536 long before the entry bounds matter.
  const std::string filler(30000, 'x');
  for (int i = 0; i < 20; ++i) {
    // The digits run on from the filler and form one word with it, so this text has no literal and
    // normalises to itself.
    n.EscapeLiteral("select " + filler + std::to_string(i), kPhp, false);
    n.EscapeLiteral("select '" + filler + "' + " + std::to_string(i), kPhp, false);
  }
  EXPECT_LE(n.CachedBytesTotal(), 2u * (64 << 10));
  // An entry here is about 30000 bytes of text, so two fit under 65536 and a third does not.
  EXPECT_EQ(n.NonLiteSqlSize(), 2);
  // Text and parameter text both count here, about 60000 bytes together, which leaves room for one
  // entry.
  EXPECT_EQ(n.CheckedSqlSize(), 1);
  // A text the caches cannot hold is still normalised, each time anew.
  const std::string huge = "select '" + std::string(70000, 'y') + "'";
  EXPECT_EQ(n.EscapeLiteral(huge, kPhp, false).Sql, tessel::hash::HashStr("select '#'"));
  // The 70000 characters and the two quotes that the parameter keeps.
  EXPECT_EQ(n.EscapeLiteral(huge, kPhp, false).Param().size(), 70002u);
}

// The process-wide normaliser reads the comment rule and the application type at each call, and
// announces its new texts to the process's text dictionary.
TEST(EscapeLiteralTest, ProcessNormalizerFollowsTheConfiguration) {
  config::testing::ScopedConfig cfg("noctil.profile_sql_comment_enabled=true\n");
  logutil::testing::FakeClock clock;
  data::testing::RecordingPackSink packs;
  data::Sender sender(packs, data::testing::FixedIdentity(5, 7, "php"), clock);
  data::TextDictionary dict(
      data::TextDictionaryEnv{&sender, &clock, [] { return int64_t{0}; }, false});
  data::testing::ScopedProcessTextDictionary scope(dict);
  // Moves the queued records into a TextPack and sends it by a text_reset change.
  auto sent_by_reset = [&](const char* reset) {
    while (dict.Queued() > 0) dict.RunIteration(0);
    // The value has to differ from the one set before, or there is no change to trigger the
    // sending; hence "1" and then "2".
    cfg.Set("noctil.text_reset", reset);
    dict.RunIteration(0);
    std::vector<HashText> out;
    for (const auto& q : packs.Take()) {
      for (const auto& r : *dynamic_cast<tessel::pack::TextPack&>(*q.pack).records) {
        out.push_back(HashText{r.Div, r.Hash, r.Text});
      }
    }
    return out;
  };

  const std::string sql = "/* hint */ select \"a\"";
  EXPECT_EQ(EscapeLiteral(sql).Sql, tessel::hash::HashStr("/* hint */ select #"));
  cfg.Set("noctil.profile_sql_comment_enabled", "false");
  EXPECT_EQ(EscapeLiteral(sql).Sql, tessel::hash::HashStr(" select #"));
  const std::vector<HashText> first = sent_by_reset("1");
  ASSERT_FALSE(first.empty());
  // The last record belongs to the later of the two scans, the one made with comments switched
  // off.
  EXPECT_EQ(first.back(),
            (HashText{tessel::pack::TEXT_SQL, tessel::hash::HashStr(" select #"), " select #"}));
  // Without this the next call would be a cache hit and would queue nothing for the dictionary.
  ResetSqlText();
  EscapeLiteral(sql);
  EXPECT_EQ(sent_by_reset("2").size(), 1u);
}

}  // namespace
}  // namespace noctild::trace
