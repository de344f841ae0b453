// SQL normalisation against real servers: every statement below is first accepted by MariaDB or
// PostgreSQL (so the cases are SQL that applications really send), then scanned as the PHP agent
// scans it. Two statements that differ only in their literal values must give one normalised
// text, their parameter texts must hold their literals in order, and no literal value may show in
// the normalised text. Where the scan is known to fall short of that, the result is pinned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noctild/util/sqlutil/escape_literal_sql.h"
#include "tessel/lang/constants.h"
#include "tests/real_sql/sql_servers.h"

namespace noctil::realsql {
namespace {

struct Scan {
  std::string parsed, param;
};

Scan Normalise(const std::string& sql) {
  auto s = noctild::sqlutil::NewEscapeLiteralSQL(sql, tessel::lang::APP_TYPE_PHP);
  s.SetIncludeComment(false).Process();
  return {std::string(s.GetParsedSql()), std::string(s.GetParameter())};
}

// Two statements that differ only in literal values, the normalised text they share and the
// parameter text of each.
struct Pair {
  std::string a, b;
  std::string parsed;
  std::string param_a, param_b;
};

// One statement whose result is what the scan gives, not what a reader would wish.
struct Pinned {
  std::string sql, parsed, param;
};

void Check(const std::vector<Pair>& pairs, const std::vector<Pinned>& pinned,
           const std::vector<std::string>& results, const std::vector<std::string>& statements) {
  ASSERT_EQ(results.size(), statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    EXPECT_EQ(results[i], "ok") << "the server refused: " << statements[i];
  }
  for (const auto& p : pairs) {
    const Scan a = Normalise(p.a), b = Normalise(p.b);
    EXPECT_EQ(a.parsed, p.parsed) << p.a;
    EXPECT_EQ(b.parsed, p.parsed) << p.b;
    EXPECT_EQ(a.param, p.param_a) << p.a;
    EXPECT_EQ(b.param, p.param_b) << p.b;
    // Every case marks one of its literals with "mk".
    EXPECT_EQ(a.parsed.find("mk"), std::string::npos) << p.a;
  }
  for (const auto& p : pinned) {
    const Scan s = Normalise(p.sql);
    EXPECT_EQ(s.parsed, p.parsed) << p.sql;
    EXPECT_EQ(s.param, p.param) << p.sql;
  }
}

// Starts the server, runs every statement there after the setup, then checks the scans.
template <class Server>
void RunAndCheck(const std::string& setup, const std::vector<Pair>& pairs,
                 const std::vector<Pinned>& pinned) {
  std::vector<std::string> statements;
  for (const auto& p : pairs) {
    statements.push_back(p.a);
    statements.push_back(p.b);
  }
  for (const auto& p : pinned) statements.push_back(p.sql);
  Server db;
  Check(pairs, pinned, db.Run(setup, statements), statements);
}

TEST(RealSqlTest, MariaDb) {
  const std::vector<Pair> pairs = {
      // Backslash escapes keep the literal open.
      {R"(SELECT id FROM t WHERE name = 'it\'s a \\ mk')",
       R"(SELECT id FROM t WHERE name = 'x\'y\\z')", "SELECT id FROM t WHERE name = '#'",
       R"('it\'s a \\ mk')", R"('x\'y\\z')"},
      // Doubled quotes.
      {"UPDATE t SET note = 'o''mk' WHERE id = 7", "UPDATE t SET note = 'it''s' WHERE id = 12",
       "UPDATE t SET note = '#' WHERE id = #", "'o''mk',7", "'it''s',12"},
      // Double-quoted strings (the default SQL mode).
      {R"(SELECT id FROM t WHERE name = "mk" OR note = "a'b")",
       R"(SELECT id FROM t WHERE name = "q" OR note = "c\"d")",
       "SELECT id FROM t WHERE name = # OR note = #", R"("mk","a'b")", R"("q","c\"d")"},
      // Block comments vanish, whatever they hold.
      {"SELECT /* mk 'x' 99 */ name FROM t WHERE id = 41",
       "SELECT /* other */ name FROM t WHERE id = 5", "SELECT  name FROM t WHERE id = #", "41",
       "5"},
      // A line comment vanishes with its line feed.
      {"SELECT name FROM t WHERE id = 42 -- mk 'q'\nAND price > 1.5",
       "SELECT name FROM t WHERE id = 7 -- other\nAND price > 20.25",
       "SELECT name FROM t WHERE id = # AND price > #", "42,1.5", "7,20.25"},
      // Hexadecimal strings: the quote after X opens the literal without a comma.
      {"INSERT INTO t (id, data) VALUES (43, X'6D6B')",
       "INSERT INTO t (id, data) VALUES (8, X'00FF')", "INSERT INTO t (id, data) VALUES (#, X''#')",
       "436D6B'", "800FF'"},
      // Negative and decimal numbers.
      {"UPDATE t SET price = -12.50 WHERE id = 44", "UPDATE t SET price = -0.75 WHERE id = 9",
       "UPDATE t SET price = -# WHERE id = #", "12.50,44", "0.75,9"},
      {"SELECT name FROM t WHERE id IN (45, 46) AND name <> 'mk' LIMIT 0, 10",
       "SELECT name FROM t WHERE id IN (1, 2) AND name <> '' LIMIT 5, 20",
       "SELECT name FROM t WHERE id IN (#, #) AND name <> '#' LIMIT #, #", "45,46,'mk',0,10",
       "1,2,'',5,20"},
  };
  const std::vector<Pinned> pinned = {
      // "#" starts a comment for the server, not for the scan.
      {"SELECT name FROM t WHERE id = 48 # note 9", "SELECT name FROM t WHERE id = # # note #",
       "48,9"},
      // An executable comment is dropped with the hint it carries.
      {"SELECT /*!40001 SQL_NO_CACHE */ name FROM t WHERE id = 49",
       "SELECT  name FROM t WHERE id = #", "49"},
      // A hexadecimal number splits at the x.
      {"SELECT name FROM t WHERE id = 0x1F", "SELECT name FROM t WHERE id = #x#F", "0,1"},
  };
  RunAndCheck<MariaDb>(
      "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(200), price DECIMAL(10,2), "
      "data VARBINARY(64), note TEXT)",
      pairs, pinned);
}

TEST(RealSqlTest, PostgreSql) {
  const std::vector<Pair> pairs = {
      // Escape strings: the quote after E opens the literal without a comma, and an escaped
      // quote keeps it open.
      {R"(SELECT id FROM t WHERE name = E'mk\'1\n' AND id = 3)",
       R"(SELECT id FROM t WHERE name = E'x\\y' AND id = 4)",
       "SELECT id FROM t WHERE name = E''#' AND id = #", R"(mk\'1\n',3)", R"(x\\y',4)"},
      // Casts stay.
      {"SELECT id FROM t WHERE id = '52'::int AND price > 3.5::numeric",
       "SELECT id FROM t WHERE id = '6'::int AND price > 0.25::numeric",
       "SELECT id FROM t WHERE id = '#'::int AND price > #::numeric", "'52',3.5", "'6',0.25"},
      {"SELECT name FROM t WHERE id IN (53, 54) AND name IN ('a', 'mk')",
       "SELECT name FROM t WHERE id IN (1, 2) AND name IN ('b''c', '')",
       "SELECT name FROM t WHERE id IN (#, #) AND name IN ('#', '#')", "53,54,'a','mk'",
       "1,2,'b''c',''"},
      {"UPDATE t SET price = -5.5 WHERE name = 'mk' -- note\n",
       "UPDATE t SET price = -17 WHERE name = 'q' -- other\n",
       "UPDATE t SET price = -# WHERE name = '#' ", "5.5,'mk'", "17,'q'"},
  };
  const std::vector<Pinned> pinned = {
      // A numbered parameter keeps its dollar sign; its digits count as a number.
      {"PREPARE p(int) AS SELECT name FROM t WHERE id = $1",
       "PREPARE p(int) AS SELECT name FROM t WHERE id = $#", "1"},
      // A dollar-quoted body is scanned as ordinary text: its quote opens a literal that never
      // ends.
      {"SELECT $$it's here$$ FROM t", "SELECT $$it'", "s here$$ FROM t"},
      // A double-quoted identifier is taken for a literal.
      {R"(SELECT "Name" FROM t WHERE id = 55)", "SELECT # FROM t WHERE id = #", R"("Name",55)"},
  };
  RunAndCheck<PostgreSql>(
      "CREATE TABLE t (id int PRIMARY KEY, name text, price numeric(10,2), data bytea, "
      "\"Name\" text, note text)",
      pairs, pinned);
}

}  // namespace
}  // namespace noctil::realsql
