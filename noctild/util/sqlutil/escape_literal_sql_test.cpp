/*
 * Checks the SQL literal scanner against a table of worked texts, against a plain byte-by-byte
 * state machine on random texts, and for substitutes, buffer reuse and truncated input. A scan
 * runs one way: build the scanner on a text, set its options, call Process, then read the results.
 * The scanner views the text and the getters view the scanner, so the text must outlive the
 * scanner, and results are read before the next Reset.
 */
#include "noctild/util/sqlutil/escape_literal_sql.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tessel/testutil/allocation_watch.h"

namespace noctild::sqlutil {
namespace {

constexpr int32_t kPython = 3;
constexpr int32_t kPhp = 4;
constexpr int32_t kPartnerPhp = 21;

// One row of the table. The texts are std::string because one row holds a NUL byte, which a const
// char* would cut short.
struct Case {
  int32_t app_type;
  bool comments;
  std::string sql;
  std::string parsed;
  std::string param;
  uint8_t type;
};

TEST(EscapeLiteralSqlTest, Table) {
  // In 1e5 the digit 1 opens a number and writes #, the e ends that number without setting a type,
  // and the 5 opens a second one: #e# with parameters 1,5. In N'abc' the quote follows a word, so
  // it is copied to the normalised text and the parameters start at abc.
  const std::vector<Case> cases = {
      // Quoted literals and numbers.
      {kPhp, false, "select * from t where id = 10 and name = 'a''b'",
       "select * from t where id = # and name = '#'", "10,'a''b'", 'S'},
      {kPhp, false, "name = 'abc'", "name = '#'", "'abc'", '*'},
      {kPython, false, "price > 10.5", "price > #", "10.5", '*'},
      {kPython, false, "x = -5", "x = -#", "5", '*'},
      {kPython, false, "1e5", "#e#", "1,5", 0},
      {kPython, false, "x=1.2.3", "x=#", "1.2.3", '*'},
      {kPython, false, "5-3", "#-#", "5,3", 0},
      {kPython, false, "123", "#", "123", 0},
      {kPython, false, "", "", "", 0},
      // A quote right after a word or number opens a literal without a comma.
      {kPython, false, "N'abc'", "N''#'", "abc'", '*'},
      {kPython, false, "select 1'a'", "select #''#'", "1a'", 'S'},
      // Unterminated literals give their bytes to the parameter text only.
      {kPython, false, "'abc", "", "'abc", 0},
      {kPython, false, "'a''", "", "'a''", 0},
      {kPhp, false, "select 'a\\", "select ", "'a", 'S'},
      // Words, binds and other bytes stay.
      {kPython, false, "delete from t where x = :x", "delete from t where x = :x", "", 'D'},
      {kPython, false, "select t1, col_2 from t where a = :1",
       "select t1, col_2 from t where a = :1", "", 'S'},
      {kPython, false, "select a/b from t", "select a/b from t", "", 'S'},
      {kPython, false, "select * from t where a = ? and b = $1",
       "select * from t where a = ? and b = $#", "1", 'S'},
      // Double quotes and backslashes: literals and escapes for the PHP types only.
      {kPhp, false, "UPDATE t SET a = \"x\" WHERE b = 2", "UPDATE t SET a = # WHERE b = #",
       "\"x\",2", 'U'},
      {kPartnerPhp, false, "UPDATE t SET a = \"x\" WHERE b = 2", "UPDATE t SET a = # WHERE b = #",
       "\"x\",2", 'U'},
      {kPython, false, "UPDATE t SET a = \"x\" WHERE b = 2", "UPDATE t SET a = \"x\" WHERE b = #",
       "2", 'U'},
      {kPhp, false, "'it\\'s'", "'#'", "'it\\'s'", 0},
      {kPython, false, "'it\\'s'", "'#'s'", "'it\\'", 'S'},
      {kPhp, false, "\"a\"\"b\"", "##", "\"a\",\"b\"", 0},
      {kPhp, false, "a\"x\"", "a\"#", "x\"", '*'},
      {kPhp, false, "x = \\'y'", "x = '#'", "'y'", '*'},
      {kPhp, false, "x = \\\"y\"", "x = #", "\"y\"", '*'},
      {kPhp, false, "\\nabc", "nabc", "", '*'},
      {kPhp, false, "abc\\", "abc", "", '*'},
      {kPhp, false, "'a\\\"b'", "'#'", "'a\\\"b'", 0},
      // A NUL byte counts as no next byte: the backslash before it is dropped, the NUL stays.
      {kPhp, false, std::string("a\\\0b", 4), std::string("a\0b", 3), "", '*'},
      // Block comments, dropped or kept.
      {kPython, false, "/* hint */ select 1", " select #", "1", 'S'},
      {kPython, true, "/* hint */ select 1", "/* hint */ select #", "1", 'S'},
      {kPython, false, "select/* x */1", "select#", "1", 'S'},
      {kPython, false, "select /* 'q' 7 */ 2", "select  #", "2", 'S'},
      {kPython, false, "select /* open", "select ", "", 'S'},
      {kPython, true, "select /* open", "select /* open", "", 'S'},
      {kPython, true, "a /** b **/ c", "a /** b **/ c", "", '*'},
      // Line comments, dropped with their line feed or kept with it.
      {kPython, false, "select 1 -- note\nfrom t", "select # from t", "1", 'S'},
      {kPython, true, "select 1 -- note\nfrom t", "select # -- note\nfrom t", "1", 'S'},
      {kPython, false, "select 1 -- to the end", "select # ", "1", 'S'},
      {kPython, false, "select 1--x\n2", "select ##", "1,2", 'S'},
      {kPython, false, "-- c\nupdate t", "update t", "", 'U'},
      {kPython, false, "/* c */ insert into t", " insert into t", "", 'I'},
      // The type comes from the first word outside comments and literals.
      {kPython, false, "show tables", "show tables", "", 'S'},
      {kPython, false, "SET x = 1", "SET x = #", "1", 'S'},
      {kPython, false, "use db", "use db", "", 'U'},
      {kPython, false, "drop table t", "drop table t", "", 'D'},
      {kPython, false, "describe t", "describe t", "", 'D'},
      {kPython, false, "with a as (select 1) select * from a",
       "with a as (select #) select * from a", "1", '*'},
      {kPython, false, "call p(1)", "call p(#)", "1", '*'},
      {kPython, false, "_x", "_x", "", '*'},
      {kPython, false, "(select 1)", "(select #)", "1", 'S'},
      {kPython, false, "'x' update", "'#' update", "'x'", 'U'},
      // After a colon: quotes and dots are dropped, digits and letters stay.
      {kPython, false, "a = :'x'", "a = :x'", "", '*'},
      {kPython, false, "a = :1.5", "a = :15", "", '*'},
  };
  for (const auto& c : cases) {
    auto s = NewEscapeLiteralSQL(c.sql, c.app_type);
    s.SetIncludeComment(c.comments).Process();
    EXPECT_EQ(s.GetParsedSql(), c.parsed)
        << c.app_type << " " << c.comments << " [" << c.sql << "]";
    EXPECT_EQ(s.GetParameter(), c.param) << c.app_type << " " << c.comments << " [" << c.sql << "]";
    EXPECT_EQ(s.SqlType(), c.type) << c.app_type << " " << c.comments << " [" << c.sql << "]";
  }
}

// The state table byte by byte, with none of the scanner's shortcuts for runs of plain bytes:
// the oracle for the randomised comparison below.
struct Reference {
  std::string parsed, param;
  uint8_t type = 0;

  // Does the complete scan in the constructor; kept copies comments into parsed. The order of the
  // branches matters: a comment or literal must consume its byte before the rules for digits,
  // words and dashes can see it.
  Reference(std::string_view sql, bool php, bool kept) {
    uint8_t st = NORMAL;
    const size_t n = sql.size();
    auto out = [&](char c) { parsed += c; };
    auto keep = [&](char c) {
      if (kept) parsed += c;
    };
    // The comma is written before a literal, not after it, so the first one gets none and no
    // separator is left at the end.
    auto sep = [&] {
      if (!param.empty()) param += ',';
    };
    for (size_t pos = 0; pos < n; ++pos) {
      const char c = sql[pos];
      // The end of the text looks the same as a real NUL byte, so a backslash before either one is
      // dropped.
      const char next = pos + 1 < n ? sql[pos + 1] : '\0';
      const bool outside = st == NORMAL || st == ALPABET || st == NUMBER || st == COLON;
      const bool literal = st == QUTATION || st == DQUTATION;
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      if (st == COMMENT) {
        keep(c);
        if (c == '*' && next == '/') {
          // The state after a comment is between tokens, so the 1 in a text such as select,
          // comment, 1 is a literal even with no space around the comment.
          keep('/');
          ++pos;
          st = NORMAL;
        }
      } else if (c == '\'' && st == QUTATION) {
        // A doubled quote belongs to the literal: for 'a''b' both inner quotes go to param and one
        // substitute is written at the last quote. Nothing is written to parsed when a literal
        // opens between tokens, so one that never closes leaves no trace there.
        if (next == '\'') {
          param += "''";
          ++pos;
        } else {
          param += c;
          parsed += "'#'";
          st = NORMAL;
        }
      } else if (c == '"' && php && st == DQUTATION) {
        param += c;
        out('#');
        st = NORMAL;
      } else if (c == '\\' && php && literal) {
        if (next != '\0') {
          param += c;
          param += next;
          ++pos;
        }
      } else if (literal) {
        param += c;
      } else if ((c == '\'' || (c == '"' && php)) && outside) {
        // Between tokens, the separator and the quote go to param. After a word or number the
        // quote goes to parsed instead and the literal's bytes join param without a comma, so 1'a'
        // gives 1a'. After a colon the quote vanishes and the state stays.
        if (st == NORMAL) {
          sep();
          param += c;
        } else if (st != COLON) {
          out(c);
        }
        if (st != COLON) st = c == '"' ? DQUTATION : QUTATION;
      } else if (c == '\\' && php) {
        if (next != '\0') {
          // The escaped byte is consumed with its backslash. A quote opens a literal from whatever
          // state came before, with no comma in param. Another byte is copied with the state
          // unchanged, so at the start of a text \select copies the s and takes its type from the
          // e, giving '*'.
          ++pos;
          if (next == '"' || next == '\'') {
            param += next;
            st = next == '"' ? DQUTATION : QUTATION;
          } else {
            out(next);
          }
        }
      } else if (c == '-' && next == '-') {
        keep(c);
        while (pos + 1 < n) {
          keep(sql[++pos]);
          if (sql[pos] == '\n') break;
        }
        st = NORMAL;
      } else if (c == '/' && next == '*') {
        keep('/');
        keep('*');
        // Steps over the star, so that a slash directly after it does not end the comment at once.
        ++pos;
        st = COMMENT;
      } else if (c == '.' && (st == NUMBER || st == COLON)) {
        // The # for the number is already in parsed, so the dot goes to param only; after a colon
        // it goes to neither, which turns :1.5 into :15.
        if (st == NUMBER) param += c;
      } else if (c >= '0' && c <= '9') {
        // Only a digit between tokens starts a literal. Later digits extend it without a second #,
        // and digits in a word or after a colon are copied, which keeps t1 and :1 intact.
        if (st == NORMAL) {
          sep();
          param += c;
          out('#');
          st = NUMBER;
        } else if (st == NUMBER) {
          param += c;
        } else {
          out(c);
        }
      } else if (c == ':') {
        out(c);
        st = COLON;
      } else if (letter && (st == NORMAL || st == COLON)) {
        // The first word start fixes the type for the whole text. Clearing bit 0x20 turns s (0x73)
        // into S (0x53) and leaves the underscore at 0x5F, which falls to '*'.
        if (type == 0) {
          const char up = static_cast<char>(c & ~0x20);
          type = (up == 'D' || up == 'I' || up == 'S' || up == 'U') ? up : '*';
        }
        out(c);
        st = ALPABET;
      } else if (letter) {
        out(c);
        if (st == NUMBER) st = NORMAL;
      } else {
        out(c);
        if (!(c == '.' && st == NORMAL)) st = NORMAL;
      }
    }
  }
};

TEST(EscapeLiteralSqlTest, MatchesTheStateTableOnRandomTexts) {
  const std::string alphabet = "'\"\\*-./09:aZs_ \n\x00\xc3\x80x";
  std::mt19937 rng(20);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<size_t> length(0, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string sql(length(rng), ' ');
    for (char& c : sql) c = alphabet[pick(rng)];
    for (int32_t app_type : {kPython, kPhp}) {
      for (bool kept : {false, true}) {
        const Reference want(sql, app_type == kPhp, kept);
        auto s = NewEscapeLiteralSQL(sql, app_type);
        s.SetIncludeComment(kept).Process();
        ASSERT_EQ(s.GetParsedSql(), want.parsed) << app_type << kept << " [" << sql << "]";
        ASSERT_EQ(s.GetParameter(), want.param) << app_type << kept << " [" << sql << "]";
        ASSERT_EQ(s.SqlType(), want.type) << app_type << kept << " [" << sql << "]";
      }
    }
  }
}

TEST(EscapeLiteralSqlTest, Substitutes) {
  const std::string sql = "id = 10 and n = 'x' and m = \"y\"";
  auto s = NewEscapeLiteralSQL(sql, kPhp);
  s.Setsubstitute("?").Process();
  EXPECT_EQ(s.GetParsedSql(), "id = ? and n = '?' and m = ?");

  // String mode quotes the number substitute; set before or after the substitute alike.
  s.SetSubstituteStringMode(true).Reset(sql).Process();
  EXPECT_EQ(s.GetParsedSql(), "id = '?' and n = '?' and m = ?");
  auto t = NewEscapeLiteralSQL(sql, kPhp);
  t.SetSubstituteStringMode(true).Setsubstitute("<v>").Process();
  EXPECT_EQ(t.GetParsedSql(), "id = '<v>' and n = '<v>' and m = <v>");
  t.SetSubstituteStringMode(false).Reset(sql).Process();
  EXPECT_EQ(t.GetParsedSql(), "id = <v> and n = '<v>' and m = <v>");
  EXPECT_EQ(t.GetParameter(), "10,'x',\"y\"");

  // The worst cases: an empty literal, a one-digit number in string mode.
  auto w = NewEscapeLiteralSQL("'' 1", kPython);
  // The two-byte empty literal and the single digit each become six bytes, so 4 bytes of input
  // give 13 of output; a buffer sized by the input length alone would be too small.
  w.Setsubstitute("long").SetSubstituteStringMode(true).Process();
  EXPECT_EQ(w.GetParsedSql(), "'long' 'long'");
  EXPECT_EQ(w.GetParameter(), "'',1");
}

TEST(EscapeLiteralSqlTest, ResetStartsOverAndReusesBuffers) {
  const std::string first = "select * from t where a = 'long literal text' and b = 42";
  auto s = NewEscapeLiteralSQL(first, kPhp);
  s.SetIncludeComment(false).Process();
  EXPECT_EQ(s.GetParsedSql(), "select * from t where a = '#' and b = #");

  // 26 bytes against the 56 of the first text, so both output buffers should already be large
  // enough.
  const std::string second = "update u set /* c */ x = 1";
  const size_t largest = tessel::testutil::LargestAllocation([&] { s.Reset(second).Process(); });
  EXPECT_EQ(largest, 0u);
  // The two spaces stood on either side of the dropped comment: the comment rule chosen before
  // Reset still holds.
  EXPECT_EQ(s.GetParsedSql(), "update u set  x = #");
  EXPECT_EQ(s.GetParameter(), "1");
  EXPECT_EQ(s.SqlType(), 'U');
  EXPECT_EQ(s.Status(), NUMBER);
}

// Every prefix of texts that end inside each construct: the scan stops at the last byte (the
// sanitizers catch a read past it, since each prefix is a fresh allocation of its own size).
TEST(EscapeLiteralSqlTest, EveryPrefixStaysInBounds) {
  const std::string sql =
      "select /* c */ a, 'x''y\\'z', \"q\\\"\", 1.5e3, :b -- tail\n- / \\ \\' \\\" :'";
  for (int32_t app_type : {kPython, kPhp}) {
    for (bool comments : {false, true}) {
      for (size_t n = 0; n <= sql.size(); ++n) {
        // Exactly n bytes with no terminator; a std::string copy would have a readable NUL after
        // its last byte and hide an overrun by one.
        const std::unique_ptr<char[]> copy(new char[n]);
        std::copy(sql.begin(), sql.begin() + static_cast<ptrdiff_t>(n), copy.get());
        auto s = NewEscapeLiteralSQL(std::string_view(copy.get(), n), app_type);
        s.SetIncludeComment(comments).Process();
        // With the default substitute one byte adds at most three to the normalised text, at a
        // closing single quote, and at most two to the parameters, a comma and the first byte of a
        // literal.
        EXPECT_LE(s.GetParsedSql().size(), 3 * n);
        EXPECT_LE(s.GetParameter().size(), 2 * n);
      }
    }
  }
}

}  // namespace
}  // namespace noctild::sqlutil
