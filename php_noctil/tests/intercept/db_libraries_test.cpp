// Intercepted calls of the other database libraries in real interpreter runs: PDO on SQLite and on
// PostgreSQL, the pgsql functions against a PostgreSQL server and the Redis class against a Redis
// server that the tests start themselves, odbc through unixODBC's SQLite driver, and the oci8,
// mssql, sqlsrv and cubrid functions of the test-only stub extension. Messages are described as
// lines (step_lines.h).
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/tests/datagram/php_run.h"
#include "php_noctil/tests/intercept/step_lines.h"
#include "tests/real_sql/sql_servers.h"

namespace {

using php_noctil::testing::Case;
using php_noctil::testing::Describe;
using php_noctil::testing::ExitCode;
using php_noctil::testing::ExpectLines;
using php_noctil::testing::Message;
using php_noctil::testing::ParseAll;
using php_noctil::testing::Replaced;
using php_noctil::testing::RunPhp;
using php_noctil::testing::RunResult;
using php_noctil::testing::WriteScript;

// The names are in load order: pdo has to come before its drivers, and igbinary before a redis
// extension built to use it. RunPhp takes such a list as its last argument, so a test's list
// decides which functions and classes its script has.
const std::vector<std::string> kPdoSqlite = {"pdo", "pdo_sqlite"};
const std::vector<std::string> kPgsql = {"pgsql", "pdo", "pdo_pgsql"};
const std::vector<std::string> kRedis = {"igbinary", "redis"};
const std::vector<std::string> kOdbc = {"odbc"};
// One extension supplies the oci8, mssql, sqlsrv and cubrid functions together, so a single entry
// serves those four groups of tests. NOCTIL_STUB_EXTENSION comes from the build, as do NOCTIL_PHP
// and NOCTIL_EXTENSION.
const std::vector<std::string> kStub = {NOCTIL_STUB_EXTENSION};

// A full path works as the Driver value of a unixODBC connection string, so the tests need no
// driver entry in the system's odbcinst.ini. The directory is that of 64-bit x86 Debian-style
// systems; elsewhere the ODBC tests need another path.
const char* const kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// Runs each case with the extension and `libraries` loaded first, every "@NAME@" of the script,
// the settings and the expected messages replaced by its value in `names`.
// The one known difference of the engine-hook route in these scripts: Redis::auth has a row in the
// hook table but none in the dispatch table, so that route records no step for it.
bool OnlyOnTheHandlerRoute(const std::string& line) {
  // The leading bar and the empty parentheses belong to the match. It finds the step whatever
  // server address precedes it and whatever error text follows it, but not a line of another Redis
  // method.
  return line.find("| Redis::auth()") != std::string::npos;
}

// Each case runs on both routes to the recorders: the handler wrappers (the default) and the
// engine hooks. On the latter the known difference is left out of the expected lines, and a check
// of the messages runs only where none was left out.
void RunCases(const std::vector<Case>& cases, const std::vector<std::string>& libraries,
              const std::map<std::string, std::string>& names = {}) {
  // A case runs twice, in two interpreters but against the same server or database file, so its
  // script must give the same steps on a second run. That is why the ODBC script creates its table
  // with IF NOT EXISTS, while the SQLite scripts in memory can use a plain CREATE TABLE.
  for (const Case& c : cases) {
    std::string script = c.script;
    std::vector<std::string> ini = c.ini;
    std::vector<std::string> messages = c.messages;
    for (const auto& [name, value] : names) {
      script = Replaced(script, "@" + name + "@", value);
      for (std::string& setting : ini) setting = Replaced(setting, "@" + name + "@", value);
      for (std::string& line : messages) line = Replaced(line, "@" + name + "@", value);
    }
    // Both routes to the recorders: the handler wrappers (the default) and the engine hooks.
    for (const bool engine : {false, true}) {
      std::vector<std::string> expected;
      // The filter starts from the full list on each pass. A case with three steps of which one is
      // Redis::auth is therefore compared with all three on the handler route and with two on the
      // engine-hook route.
      for (const std::string& line : messages) {
        if (!engine || !OnlyOnTheHandlerRoute(line)) expected.push_back(line);
      }
      std::vector<std::string> route = ini;
      if (engine) {
        // The two settings belong together: the first takes the handler wrappers out and the
        // second puts the engine hooks in. Changing just one would no longer test the engine hooks
        // by themselves.
        route.push_back("noctil.ext.hook_overwrite_internal_function_enabled=0");
        route.push_back("noctil.ext.hook_zend_execute_internal_enabled=1");
      }
      const std::string name = std::string(c.name) + (engine ? " (engine-hook route)" : "");
      const RunResult run =
          RunPhp(NOCTIL_PHP, route, {}, WriteScript("db", script), NOCTIL_EXTENSION, {}, libraries);
      // These are EXPECT checks, so a failing case does not stop the later ones or the second
      // route. The name with its route suffix tells in the report which of the runs went wrong.
      EXPECT_EQ(ExitCode(run), 0) << name << ": " << run.output;
      // A case that gives no output expects none, so a warning printed by the script fails it.
      // Calls that are meant to fail therefore carry PHP's @ or stand in a try block.
      EXPECT_EQ(run.output, c.output) << name;
      ExpectLines(Describe(run), expected, name);
      // Checks read messages by index, such as m[6], and a step left out would shift the later
      // ones. The sizes differ exactly when the filter dropped a line, so a check of a script that
      // calls Redis::auth runs on the handler route only.
      if (c.check && expected.size() == messages.size()) c.check(ParseAll(run.datagrams));
    }
  }
}

// Without this setting a prepared PDO or sqlsrv statement is expected as a "4" step with its SQL
// alone; with it, as a "14" step with the values added. The pg_* and odbc_execute cases show their
// parameters without it, so those tests leave it out.
const std::string kParamsOn = "noctil.profile_sql_param_enabled=1";

// --- PDO on SQLite ------------------------------------------------------------------------------

TEST(PdoTest, StatementsReportTheirOwnSqlAndParameters) {
  // Values are listed by position or name, not by order of binding: position 2 is bound first yet
  // "a","b" is expected, and :n comes before :name. An execute without arguments repeats the
  // values of the last one, hence 2,3 twice. In the loop the new statement is created before the
  // assignment frees the old one, so the third statement gets the first one's handle again.
  // Bindings left on that handle would add "extra" to its single value 2.
  RunCases(
      {
          {"bound values are sent in the order of their positions",
           {kParamsOn},
           R"(<?php
$db = new PDO('sqlite::memory:');
$st = $db->prepare('SELECT ? || ?');
$st->bindValue(2, 'b');
$st->bindValue(1, 'a');
$st->execute();
)",
           {"start", "2 sqlite::memory:", "14 sqlite::memory: | SELECT ? || ? | \"a\",\"b\"",
            "end"}},
          {"an execute's own parameters, switch off and on",
           {},
           R"(<?php
$db = new PDO('sqlite::memory:');
$db->prepare('SELECT ?')->execute([1]);
ini_set('noctil.profile_sql_param_enabled', 1);
$st = $db->prepare('SELECT ? + ?');
$st->execute([2, 3]);
$st->execute();
)",
           {"start", "2 sqlite::memory:", "4 sqlite::memory: | SELECT ?",
            "14 sqlite::memory: | SELECT ? + ? | 2,3", "14 sqlite::memory: | SELECT ? + ? | 2,3",
            "end"}},
          {"a variable bound by reference shows its value at the execute",
           {kParamsOn},
           R"(<?php
$db = new PDO('sqlite::memory:');
$st = $db->prepare('SELECT :name, :n');
$name = 'old';
$st->bindParam(':name', $name);
$st->bindValue(':n', 7, PDO::PARAM_INT);
$name = 'new';
$st->execute();
)",
           {"start", "2 sqlite::memory:",
            "14 sqlite::memory: | SELECT :name, :n | :n => 7,:name => \"new\"", "end"}},
          // Each statement reports its own text, whichever was prepared last.
          {"interleaved statements",
           {},
           R"(<?php
$db = new PDO('sqlite::memory:');
$a = $db->prepare('SELECT 1');
$b = $db->prepare('SELECT 2');
$a->execute();
$b->execute();
$db->query('SELECT 3')->execute();
$db->exec('CREATE TABLE t (a)');
)",
           {"start", "2 sqlite::memory:", "4 sqlite::memory: | SELECT 1",
            "4 sqlite::memory: | SELECT 2", "4 sqlite::memory: | SELECT 3",
            "4 sqlite::memory: | SELECT 3", "4 sqlite::memory: | CREATE TABLE t (a)", "end"}},
          // Freed statements hand their object handles on: a new statement starts unbound.
          {"a statement on a reused handle keeps nothing of the old one",
           {kParamsOn},
           R"(<?php
$db = new PDO('sqlite::memory:');
for ($i = 0; $i < 3; $i++) {
  $st = $db->prepare($i == 0 ? 'SELECT ?, ?' : 'SELECT ?');
  $st->bindValue(1, $i);
  if ($i == 0) $st->bindValue(2, 'extra');
  $st->execute();
}
)",
           {"start", "2 sqlite::memory:", "14 sqlite::memory: | SELECT ?, ? | 0,\"extra\"",
            "14 sqlite::memory: | SELECT ? | 1", "14 sqlite::memory: | SELECT ? | 2", "end"}},
          {"the connection of each PDO object",
           {},
           R"(<?php
$a = new PDO('sqlite::memory:');
$b = new PDO('sqlite:');
$a->query('SELECT 1');
$b->query('SELECT 2');
$a->exec('SELECT 3');
)",
           {"start", "2 sqlite::memory:", "2 sqlite:", "4 sqlite::memory: | SELECT 1",
            "4 sqlite: | SELECT 2", "4 sqlite::memory: | SELECT 3", "end"}},
      },
      kPdoSqlite);
}

// A prepare that succeeds sends nothing until the execute; one that fails is a step itself, as no
// execute will follow. Silent mode yields the SQLSTATE in parentheses and the three errorInfo
// values, while exception mode yields the exception's message and no code. The last query of the
// silent case expects no error, so the failed prepare before it must not carry over. With the
// return check switched off, the PDOException step still arrives and only the error on the SQL
// step is gone.
TEST(PdoTest, FailuresInBothReportingModes) {
  RunCases(
      {
          {"silent mode: the error information",
           {},
           R"(<?php
$db = new PDO('sqlite::memory:');
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_SILENT);
$db->query('SELECT * FROM nope');
$db->exec('CREATE TABLE t (a UNIQUE)');
$st = $db->prepare('INSERT INTO t VALUES (?)');
$st->execute([1]);
$st->execute([1]);
$db->prepare('SELEC 1');
$db->query('SELECT 1');
)",
           {"start", "2 sqlite::memory:",
            "4 sqlite::memory: | SELECT * FROM nope ! PDO_SqlReturnFalse(HY000) ! "
            "\"HY000\",1,\"no such table: nope\"",
            "4 sqlite::memory: | CREATE TABLE t (a UNIQUE)",
            "4 sqlite::memory: | INSERT INTO t VALUES (?)",
            "4 sqlite::memory: | INSERT INTO t VALUES (?) ! PDO_SqlReturnFalse(23000) ! "
            "\"23000\",19,\"UNIQUE constraint failed: t.a\"",
            "4 sqlite::memory: | SELEC 1 ! PDO_SqlReturnFalse(HY000) ! "
            "\"HY000\",1,\"near \"SELEC\": syntax error\"",
            "4 sqlite::memory: | SELECT 1", "end"},
           "",
           [](const std::vector<Message>& m) {
             // The nine messages are start, connect, six statement steps and end. The steps are
             // the failed query, CREATE, two INSERT executes, the failed prepare and the last
             // SELECT, which puts the failed prepare at index 6. ASSERT is needed here because a
             // shorter list would make the next access run past its end.
             ASSERT_EQ(m.size(), 9u);
             EXPECT_EQ(m[6].elapsed, 0) << "a failed prepare is a step of no length";
           }},
          {"exception mode (the default): the exception's message",
           {},
           R"(<?php
$db = new PDO('sqlite::memory:');
try { $db->query('SELECT * FROM nope'); } catch (PDOException $e) {}
try { $db->prepare('SELEC 1'); } catch (PDOException $e) {}
try { new PDO('nosuch:x'); } catch (PDOException $e) {}
try { new PDO('sqlite:/nonexistent/dir/x.db'); } catch (PDOException $e) {}
)",
           // Each throw is also an error step of its own, sent while the call runs.
           {"start", "2 sqlite::memory:", "10 PDOException",
            "4 sqlite::memory: | SELECT * FROM nope ! PDO_SqlReturnFalse ! SQLSTATE[HY000]: "
            "General error: 1 no such table: nope",
            "10 PDOException",
            "4 sqlite::memory: | SELEC 1 ! PDO_SqlReturnFalse ! SQLSTATE[HY000]: General error: 1 "
            "near \"SELEC\": syntax error",
            "10 PDOException", "2 nosuch:x ! PDO_DBConnectionReturnFalse ! could not find driver",
            "10 PDOException",
            "2 sqlite:/nonexistent/dir/x.db ! PDO_DBConnectionReturnFalse ! SQLSTATE[HY000] [14] "
            "unable to open database file",
            "end"}},
          {"failures not looked at",
           {"noctil.profile_pdo_return_enabled=0"},
           "<?php try { (new PDO('sqlite::memory:'))->query('SELECT * FROM nope'); } catch "
           "(PDOException $e) {}\n",
           {"start", "2 sqlite::memory:", "10 PDOException",
            "4 sqlite::memory: | SELECT * FROM nope", "end"}},
      },
      kPdoSqlite);
}

// --- PostgreSQL ---------------------------------------------------------------------------------

class PostgreSqlTest : public ::testing::Test {
 protected:
  // The server starts with the suite's first test, so that a failure to start fails that test.
  void SetUp() override {
    // SetUp runs before every test, so the null check is what makes the tests share one server.
    // They share its state too: an object that one test creates in the database would be there for
    // the next.
    if (server_ == nullptr) server_ = new noctil::realsql::PostgreSql();
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, which covers a suite whose server was never created.
    // Setting the pointer back to null lets SetUp start a new server when the suite is repeated in
    // the same process.
    delete server_;
    server_ = nullptr;
  }

  static void Run(const std::vector<Case>& cases) {
    // PORT serves the PDO data source name, whose parts are split by semicolons, and CONN is the
    // space-separated form that pg_connect takes. CONN already holds the port's digits, so neither
    // value depends on the other being replaced first. The expected lines use both, since a step
    // names its connection by this string.
    RunCases(cases, kPgsql,
             {{"PORT", std::to_string(server_->port())},
              {"CONN", "host=127.0.0.1 port=" + std::to_string(server_->port()) +
                           " dbname=postgres user=postgres"}});
  }

  // The suite owns the server through this pointer: SetUp creates it and TearDownTestSuite deletes
  // it. Run reads it without a check, so it may be called only from a test body.
  static noctil::realsql::PostgreSql* server_;
};

noctil::realsql::PostgreSql* PostgreSqlTest::server_ = nullptr;

// The differing application_name makes the second pg_connect open a link of its own, because PHP
// hands back the existing link for an identical string, and it shows in the steps which link was
// used. Calls without a link belong to the newest, $d. The pg_close without arguments drops that
// entry, so SELECT 4 on $d is reported under $c, the one left. An execute with an empty array is
// still a "14" step, with nothing after its last bar.
TEST_F(PostgreSqlTest, EachCallKindSendsItsStep) {
  const std::string conn = "@CONN@ password=********";
  // Successful pg_prepare and pg_send_prepare calls send no step; the execute looks up the SQL by
  // statement name and reports it. The asynchronous script fetches each result before sending
  // again, as the connection is busy until then. In the third case, profiling is off during the
  // second connect, so its query can be named only by the first connection.
  Run({
      {"connect, query, parameters, prepare and execute, close",
       {},
       R"(<?php
$c = pg_connect('@CONN@ password=secret');
$d = pg_connect('@CONN@ application_name=d');
pg_query($c, 'SELECT 1');
@pg_query('SELECT 2');
pg_query_params($c, 'SELECT $1::int', [5]);
@pg_query_params('SELECT $1::text', ['x']);
pg_prepare($c, 'st', 'SELECT $1::int + 1');
pg_execute($c, 'st', [6]);
@pg_prepare('st2', 'SELECT 3');
@pg_execute('st2', []);
@pg_close();
pg_query($d, 'SELECT 4');
pg_close($c);
)",
       {"start", "2 " + conn, "2 @CONN@ application_name=d", "4 " + conn + " | SELECT 1",
        "4 @CONN@ application_name=d | SELECT 2", "14 " + conn + " | SELECT $1::int | 5",
        "14 @CONN@ application_name=d | SELECT $1::text | \"x\"",
        "14 " + conn + " | SELECT $1::int + 1 | 6", "14 @CONN@ application_name=d | SELECT 3 | ",
        "4 " + conn + " | SELECT 4", "end"}},
      {"asynchronous calls",
       {},
       R"(<?php
$c = pg_connect('@CONN@');
pg_send_query($c, 'SELECT 1'); pg_get_result($c);
pg_send_query_params($c, 'SELECT $1::int', [2]); pg_get_result($c);
pg_send_prepare($c, 'st', 'SELECT $1::int'); pg_get_result($c);
pg_send_execute($c, 'st', [3]); pg_get_result($c);
)",
       {"start", "2 @CONN@", "4 @CONN@ | SELECT 1", "14 @CONN@ | SELECT $1::int | 2",
        "14 @CONN@ | SELECT $1::int | 3", "end"}},
      {"a connection that was never registered falls back to the newest",
       {},
       R"(<?php
$c = pg_connect('@CONN@');
ini_set('noctil.ext.profile_enabled', 0);
$quiet = pg_connect('@CONN@ application_name=quiet');
ini_set('noctil.ext.profile_enabled', 1);
pg_query($quiet, 'SELECT 1');
)",
       {"start", "2 @CONN@", "4 @CONN@ | SELECT 1", "end"}},
      {"PDO with a password in its data source name",
       {},
       R"(<?php
$db = new PDO('pgsql:host=127.0.0.1;port=@PORT@;dbname=postgres;user=postgres;password=secret');
$db->query('SELECT 1');
)",
       {"start",
        "2 pgsql:host=127.0.0.1;port=@PORT@;dbname=postgres;user=postgres;password=********",
        "4 pgsql:host=127.0.0.1;port=@PORT@;dbname=postgres;user=postgres;password=******** | "
        "SELECT 1",
        "end"}},
  });
}

TEST_F(PostgreSqlTest, FailuresCarryTheLibrarysError) {
  // Port 1 is expected to have no listener, so the connect is refused at once and needs no server.
  // Two cases share the script and differ only in the ignore-empty setting: by default the generic
  // name stands in for the missing detail, and with 0 the step has no error part. The password
  // must be masked in a failed connect too.
  const char* refused = "<?php @pg_connect('host=127.0.0.1 port=1 password=secret');\n";
  // A trailing * ends the comparison there, which keeps the rest of PostgreSQL's message, with its
  // position marker, out of the expectation. SELECT 1 after three failures must carry no error,
  // and a refused connect must not pick up the error of the earlier connection's query. With
  // detail switched off, the generic name appears twice: once as the error's name and once in
  // place of its text.
  Run({
      {"failed query and prepare",
       {},
       R"(<?php
$c = pg_connect('@CONN@');
@pg_query($c, 'SELECT * FROM nope');
@pg_prepare($c, 'st', 'SELEC 1');
@pg_query('SELECT * FROM nope2');
pg_query($c, 'SELECT 1');
)",
       {"start", "2 @CONN@",
        "4 @CONN@ | SELECT * FROM nope ! PostgreSQL_SqlReturnFalse ! ERROR:  relation \"nope\" "
        "does "
        "not exist\nLINE 1: SELECT * FROM nope*",
        "4 @CONN@ | SELEC 1 ! PostgreSQL_SqlReturnFalse ! ERROR:  syntax error at or near "
        "\"SELEC\"*",
        "4 @CONN@ | SELECT * FROM nope2 ! PostgreSQL_SqlReturnFalse ! ERROR:  relation \"nope2\"*",
        "4 @CONN@ | SELECT 1", "end"}},
      // No link to ask after a failed connect: the generic texts, or none.
      {"refused connect",
       {},
       refused,
       {"start",
        "2 host=127.0.0.1 port=1 password=******** ! PostgreSQL_DBConnectionReturnFalse ! "
        "PostgreSQL_DBConnectionReturnFalse",
        "end"}},
      {"refused connect, ignore-empty off",
       {"noctil.profile_pgsql_error_ignore_empty=0"},
       refused,
       {"start", "2 host=127.0.0.1 port=1 password=********", "end"}},
      {"refused connect after a connection, nothing asked of it",
       {"noctil.profile_pgsql_error_ignore_empty=0"},
       R"(<?php
$c = pg_connect('@CONN@');
@pg_query($c, 'SELECT * FROM nope');
@pg_connect('host=127.0.0.1 port=1');
)",
       {"start", "2 @CONN@", "4 @CONN@ | SELECT * FROM nope ! PostgreSQL_SqlReturnFalse ! ERROR:*",
        "2 host=127.0.0.1 port=1", "end"}},
      {"failed query, no detail asked",
       {"noctil.profile_pgsql_error_info_enabled=0"},
       "<?php @pg_query(pg_connect('@CONN@'), 'SELECT * FROM nope');\n",
       {"start", "2 @CONN@",
        "4 @CONN@ | SELECT * FROM nope ! PostgreSQL_SqlReturnFalse ! PostgreSQL_SqlReturnFalse",
        "end"}},
  });
}

// The script sees the same warnings, output and exit code as without the extension.
TEST_F(PostgreSqlTest, ScriptSeesNothingOfTheExtension) {
  // Both runs use this one file, so their output can be compared byte for byte. The handler prints
  // every error it receives, so one raised by the extension would add a line. As it returns true,
  // PHP's own error handling is skipped and error_get_last gives null. The exit code 3 shows that
  // the script's own status gets through, which 0 could not.
  const std::string script =
      WriteScript("pg_fixture", Replaced(R"(<?php
set_error_handler(function ($no, $text) { echo "handler: $no $text\n"; return true; });
var_dump(pg_connect('host=127.0.0.1 port=1'));
echo json_encode(error_get_last()), "\n";
$c = pg_connect('@CONN@');
var_dump(pg_query($c, 'SELECT * FROM nope'));
var_dump(pg_last_error($c) !== '');
var_dump(pg_fetch_row(pg_query_params($c, 'SELECT $1::int', [7])));
try { pg_query(); } catch (ArgumentCountError $e) { echo $e->getMessage(), "\n"; }
exit(3);
)",
                                         "@CONN@",
                                         "host=127.0.0.1 port=" + std::to_string(server_->port()) +
                                             " dbname=postgres "
                                             "user=postgres"));
  // With all levels reported and displayed, an error that does not pass through the script's
  // handler, such as a fatal one, lands in the compared output as well.
  const std::vector<std::string> ini = {"error_reporting=E_ALL", "display_errors=1"};
  // An empty extension path means a run without the extension. This run sets the standard, and the
  // one after it differs in nothing but the extension.
  const RunResult bare = RunPhp(NOCTIL_PHP, ini, {}, script, "", {}, kPgsql);
  const RunResult run = RunPhp(NOCTIL_PHP, ini, {}, script, NOCTIL_EXTENSION, {}, kPgsql);
  EXPECT_EQ(ExitCode(bare), 3) << bare.output;
  // The plain run is checked first because two runs that fail alike, for instance with pgsql not
  // loaded, would have equal output. Finding the connect warning proves that the script reached
  // the code under test. The 2 in the text is PHP's E_WARNING.
  EXPECT_NE(bare.output.find("handler: 2 pg_connect(): Unable to connect"), std::string::npos)
      << bare.output;
  EXPECT_EQ(ExitCode(run), 3);
  EXPECT_EQ(run.output, bare.output);
  // Start, five steps, the ArgumentCountError of the call without arguments, end.
  EXPECT_EQ(ParseAll(run.datagrams).size(), 8u) << run.output;
}

// --- Redis --------------------------------------------------------------------------------------

class RedisTest : public ::testing::Test {
 protected:
  // ExpectNoPassword looks for this value as a substring of raw datagrams, so it has to be unusual
  // enough not to turn up there by chance.
  static constexpr const char* kPassword = "pw-Noctil-7391";

  void SetUp() override {
    // The server is started with the password, so a script has to call auth before its commands
    // are accepted. The failure case makes use of this: a get before auth is answered with NOAUTH.
    if (server_ == nullptr) server_ = new noctil::realsql::Redis(kPassword);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static void Run(const std::vector<Case>& cases) {
    RunCases(cases, kRedis, {{"PORT", std::to_string(server_->port())}, {"PW", kPassword}});
  }

  static noctil::realsql::Redis* server_;
};

noctil::realsql::Redis* RedisTest::server_ = nullptr;

// No datagram holds the password anywhere.
void ExpectNoPassword(const RunResult& run, const std::string& password) {
  // The search goes over the raw bytes rather than the parsed messages, so the password is found
  // in whatever field it might end up, not only in those that a described line shows.
  for (const std::string& datagram : run.datagrams) {
    EXPECT_EQ(datagram.find(password), std::string::npos);
  }
}

TEST_F(RedisTest, CommandsAreWrittenOutWithoutTheirSecrets) {
  const std::string dbc = "127.0.0.1:@PORT@";
  Run({
      {"commands",
       {},
       R"(<?php
$r = new Redis();
$r->connect('127.0.0.1', @PORT@);
$r->auth('@PW@');
$r->set('k', 'v');
$r->get('k');
$r->get('missing');
$r->mset(['a' => '1', 'b' => 2]);
$r->mget(['a', 'b']);
$r->rawcommand('AUTH', '@PW@');
$r->rawCommand('config', 'set', 'requirepass', '@PW@');
$r->rawcommand('ECHO', 'hi');
$r->close();
)",
       {"start", "2 " + dbc, "4 " + dbc + " | Redis::auth()",
        "4 " + dbc + " | Redis::set(\"k\",\"v\")", "4 " + dbc + " | Redis::get(\"k\")",
        "4 " + dbc + " | Redis::get(\"missing\")",
        "4 " + dbc + " | Redis::mset([ a => \"1\",b => 2 ])",
        "4 " + dbc + " | Redis::mget([ \"a\",\"b\" ])",
        "4 " + dbc + " | Redis::rawcommand(\"AUTH\")",
        "4 " + dbc + " | Redis::rawcommand(\"config\")",
        "4 " + dbc + " | Redis::rawcommand(\"ECHO\",\"hi\")", "end"},
       "",
       nullptr},
      // A closed object's entry is gone: a new object on the same handle finds none and takes the
      // newest Redis connection.
      {"connections per object",
       {},
       R"(<?php
$a = new Redis();
$a->connect('127.0.0.1', @PORT@);
$b = new Redis();
$b->connect('localhost', @PORT@);
$a->auth('@PW@');
$a->close();
$a = null;
$c = new Redis();
try { $c->get('k'); } catch (RedisException $e) {}
$d = new Redis();
$d->connect('127.0.0.1', '@PORT@');
)",
       {"start", "2 " + dbc, "2 localhost:@PORT@", "4 " + dbc + " | Redis::auth()",
        "10 RedisException",
        "4 localhost:@PORT@ | Redis::get(\"k\") ! PhpRedis_SqlReturnFalse ! Redis server went away",
        "2 127.0.0.1:0", "end"}},
      {"failures",
       {},
       R"(<?php
$r = new Redis();
try { $r->connect('127.0.0.1', 1); } catch (RedisException $e) {}
$r = new Redis();
$r->connect('127.0.0.1', @PORT@);
try { $r->get('k'); } catch (RedisException $e) {}
$r->auth('@PW@');
$r->rawcommand('NOSUCH');
)",
       {"start", "10 RedisException",
        "2 127.0.0.1:1 ! PhpRedis_DBConnectionReturnFalse ! Connection refused", "2 " + dbc,
        "10 RedisException",
        "4 " + dbc +
            " | Redis::get(\"k\") ! PhpRedis_SqlReturnFalse ! NOAUTH Authentication "
            "required.",
        "4 " + dbc + " | Redis::auth()",
        "4 " + dbc +
            " | Redis::rawcommand(\"NOSUCH\") ! PhpRedis_SqlReturnFalse ! ERR unknown "
            "command 'NOSUCH'*",
        "end"}},
  });
  // This run bypasses RunCases because it needs the raw datagrams, which that function does not
  // hand out; it covers the default route only. The script puts the password where a simple rule
  // would miss it: after a lowercase auth, as the second of two arguments, in the middle of HELLO,
  // behind the > of an ACL rule and inside a rejected password.
  const RunResult run = RunPhp(
      NOCTIL_PHP, {}, {},
      WriteScript("redis_secret", Replaced(Replaced(R"(<?php
$r = new Redis();
$r->connect('127.0.0.1', @PORT@);
$r->auth('@PW@');
$r->rawcommand('AUTH', '@PW@');
$r->rawcommand('auth', 'default', '@PW@');
$r->rawcommand('HELLO', 2, 'AUTH', 'default', '@PW@');
$r->rawcommand('Acl', 'setuser', 'x', '>@PW@');
try { $r->auth('wrong-@PW@'); } catch (RedisException $e) {}
)",
                                                    "@PORT@", std::to_string(server_->port())),
                                           "@PW@", kPassword)),
      NOCTIL_EXTENSION, {}, kRedis);
  EXPECT_EQ(ExitCode(run), 0) << run.output;
  // Start, connect, six commands (the failed auth's exception an error step before its own), end.
  EXPECT_EQ(ParseAll(run.datagrams).size(), 10u);
  // The search alone would also pass on an empty list. The message count before it makes sure that
  // the commands carrying the password were in fact reported.
  ExpectNoPassword(run, kPassword);
}

// A long command is written up to the SQL text's bound, its closing parenthesis included.
TEST_F(RedisTest, TextIsBuiltWithinTheSqlBound) {
  // The 40000-byte value alone exceeds the bound of 32768, so the text has to be cut within the
  // value. The expected line checks just its beginning; the length and the last character are left
  // to the check.
  Run({{"long value",
        {},
        R"(<?php
$r = new Redis();
$r->connect('127.0.0.1', @PORT@);
$r->auth('@PW@');
$r->set('k', str_repeat('v', 40000));
)",
        {"start", "2 127.0.0.1:@PORT@", "4 127.0.0.1:@PORT@ | Redis::auth()",
         "4 127.0.0.1:@PORT@ | Redis::set(\"k\",\"vvvv*", "end"},
        "",
        [](const std::vector<Message>& m) {
          // The five messages are start, connect, auth, set and end, so the set command is at
          // index 3. This count holds on the handler route, the only one on which the check runs,
          // because the script calls Redis::auth.
          ASSERT_EQ(m.size(), 5u);
          const std::string& sql = m[3].texts.at(1);
          // The length must hit the bound exactly. The opening Redis::set("k"," takes 16 bytes and
          // the closing parenthesis one, which leaves 32751 between them. Uncut, the text would
          // have 40018 bytes.
          EXPECT_EQ(sql.size(), 32768u);
          EXPECT_EQ(sql.back(), ')');
        }}});
}

// --- ODBC through unixODBC's SQLite driver ------------------------------------------------------

TEST(OdbcTest, ConnectionsStatementsAndFailures) {
  // A database of the test process's own, removed at the end.
  const std::string database = ::testing::TempDir() + "odbc-" + std::to_string(getpid()) + ".db";
  // The string has no password of its own. The first case appends ;PWD=secret in its script and
  // expects ;PWD=******** after the same string, while the second uses it as it is. The process id
  // in the file name keeps test processes that run at the same time apart.
  const std::string dsn = std::string("Driver=") + kSqliteDriver + ";Database=" + database;
  // The password given as the third argument must not appear in a step at all. Executing without
  // the needed parameter fails in PHP itself, so there is no driver error and both the state and
  // the message are empty, leaving "()" and ":". The TypeError case has no usable link: its step
  // takes the open connection and the exception's message. A failed odbc_execute is tied to its
  // connection through the statement that odbc_prepare returned.
  RunCases(
      {
          {"connect, exec, prepare and execute",
           {},
           R"(<?php
$c = odbc_connect('@DSN@;PWD=secret', '', 'also-secret');
odbc_exec($c, 'CREATE TABLE IF NOT EXISTS t (a INTEGER)');
$s = odbc_prepare($c, 'INSERT INTO t VALUES (?)');
odbc_execute($s, [5]);
@odbc_execute($s);
odbc_do($c, 'SELECT a FROM t');
try { odbc_exec(null, 'SELECT 9'); } catch (TypeError $e) {}
odbc_close($c);
)",
           {"start", "2 @DSN@;PWD=********",
            "4 @DSN@;PWD=******** | CREATE TABLE IF NOT EXISTS t (a INTEGER)",
            "14 @DSN@;PWD=******** | INSERT INTO t VALUES (?) | 5",
            "4 @DSN@;PWD=******** | INSERT INTO t VALUES (?) ! ODBC_SqlReturnFalse() ! :",
            "4 @DSN@;PWD=******** | SELECT a FROM t", "10 TypeError",
            "4 @DSN@;PWD=******** | SELECT 9 ! ODBC_SqlReturnFalse ! odbc_exec(): Argument #1 "
            "($odbc) must be of type resource, null given",
            "end"}},
          {"failures",
           {},
           R"(<?php
@odbc_connect('nosuchdsn', '', '');
$c = odbc_connect('@DSN@', '', '');
@odbc_exec($c, 'SELECT * FROM nope');
@odbc_execute(odbc_prepare($c, 'INSERT INTO nope VALUES (?)'), [1]);
)",
           {"start",
            "2 nosuchdsn ! ODBC_DBConnectionReturnFalse(IM002) ! IM002:[unixODBC][Driver "
            "Manager]Data source name not found and no default driver specified",
            "2 @DSN@",
            "4 @DSN@ | SELECT * FROM nope ! ODBC_SqlReturnFalse(S1000) ! S1000:[SQLite]no such "
            "table: nope (1)",
            "14 @DSN@ | INSERT INTO nope VALUES (?) | 1 ! ODBC_SqlReturnFalse(S1000) ! "
            "S1000:[SQLite]no such table: nope (1)",
            "end"}},
      },
      kOdbc, {{"DSN", dsn}});
  // This is reached even when cases fail, since the EXPECT macros in RunCases record a failure
  // without returning. Removing a file that does not exist is no error either.
  std::filesystem::remove(database);
}

// --- oci8, mssql, sqlsrv and cubrid through the stub --------------------------------------------

TEST(StubLibrariesTest, Oci8) {
  // Variables are bound before they are assigned, so their values have to be read at the execute.
  // They are sorted by name, :a before :b, although :b was bound first. After oci_free_statement
  // the SQL text is still reported but the bindings are gone. A connect without a database gives
  // an empty name, and a query on the closed 'b' is reported under 'a', the newest one left. The
  // failure case sets once what oci_error answers, and all three failing calls report it.
  RunCases(
      {
          {"bound variables in the order of their names, as they are at the execute",
           {kParamsOn},
           R"(<?php
$c = oci_connect('scott', 'tiger', '//db:1521/orcl');
$s = oci_parse($c, 'SELECT :b, :a FROM dual');
oci_bind_by_name($s, ':b', $b);
oci_bind_by_name($s, ':a', $a);
$a = 1; $b = 'two';
oci_execute($s);
oci_free_statement($s);
oci_execute($s);
$t = ociparse($c, 'UPDATE t SET a = :a');
$list = [1, 2];
oci_bind_array_by_name($t, ':a', $list, 2);
ociexecute($t);
)",
           {"start", "2 //db:1521/orcl",
            "14 //db:1521/orcl | SELECT :b, :a FROM dual | :a => 1,:b => \"two\"",
            "4 //db:1521/orcl | SELECT :b, :a FROM dual",
            "14 //db:1521/orcl | UPDATE t SET a = :a | :a => ARRAY", "end"}},
          {"connections and closes",
           {},
           R"(<?php
ocilogon('u', 'p');
$a = oci_new_connect('u', 'p', 'a');
$b = oci_pconnect('u', 'p', 'b');
oci_execute(oci_parse($a, 'q1'));
oci_execute(oci_parse($b, 'q2'));
oci_close($b);
oci_execute(oci_parse($b, 'q3'));
)",
           {"start", "2 ", "2 a", "2 b", "4 a | q1", "4 b | q2", "4 a | q3", "end"}},
          {"failures",
           {},
           R"(<?php
$c = oci_connect('u', 'p', 'db');
noctil_test_set_answer('oci_error', [942, 'ORA-00942: table or view does not exist']);
oci_execute(oci_parse($c, 'SELECT FAIL'));
oci_parse($c, 'PREPFAIL');
oci_connect('u', 'p', 'FAIL');
)",
           {"start", "2 db",
            "4 db | SELECT FAIL ! OCI8_SqlReturnFalse(942) ! 942,\"ORA-00942: table or view does "
            "not exist\"",
            "4 db | PREPFAIL ! OCI8_SqlReturnFalse(942) ! 942,\"ORA-00942: table or view does not "
            "exist\"",
            "2 FAIL ! OCI8_DBConnectionReturnFalse(942) ! 942,\"ORA-00942: table or view does not "
            "exist\"",
            "end"}},
      },
      kStub);
}

TEST(StubLibrariesTest, Mssql) {
  // Parameters stay in bind order here, @z before @y, unlike the sorted names of oci8. Because the
  // variables are bound by reference, 'late' and 2 are seen although they are assigned after the
  // bind. A query without a link goes to the newest connection, b, until mssql_close without
  // arguments removes it; q3 then goes to a. A failure has no detail, so the generic name is given
  // twice.
  RunCases(
      {
          {"queries take their link, else the newest; parameters in bind order",
           {kParamsOn},
           R"(<?php
$a = mssql_connect('a', 'sa', 'secret');
$b = mssql_pconnect('b');
mssql_query('q1');
mssql_query('q2', $a);
$st = mssql_init('proc', $a);
mssql_bind($st, '@z', $z, 1);
mssql_bind($st, '@y', $y, 1);
$z = 'late'; $y = 2;
mssql_execute($st);
mssql_close();
mssql_query('q3');
mssql_query('FAIL');
mssql_connect('FAIL');
)",
           {"start", "2 a", "2 b", "4 b | q1", "4 a | q2", "14 a | proc | @z => \"late\",@y => 2",
            "4 a | q3", "4 a | FAIL ! Mssql_SqlReturnFalse ! Mssql_SqlReturnFalse",
            "2 FAIL ! Mssql_DBConnectionReturnFalse ! Mssql_DBConnectionReturnFalse", "end"}},
      },
      kStub);
}

TEST(StubLibrariesTest, Sqlsrv) {
  // The connection is named "server,database", or by the server alone when no Database option is
  // given; user and password stay out. The prepared parameter is a reference, so 7 is sent and not
  // 1. The last execute of $a expects the text of the latest prepare together with $a's own
  // parameter: "SELECT 2 | 7". In the second case sqlsrv_query sends its parameters with the
  // switch off, while the prepared statement does not. The failure code is the SQLSTATE entry of
  // the first error.
  RunCases(
      {
          {"the server and database only; prepared parameters go to the statement",
           {kParamsOn},
           R"(<?php
$c = sqlsrv_connect('srv', ['Database' => 'db', 'UID' => 'sa', 'PWD' => 'secret']);
$x = 1;
$a = sqlsrv_prepare($c, 'SELECT ?', [&$x]);
$x = 7;
sqlsrv_execute($a);
$b = sqlsrv_prepare($c, 'SELECT 2');
sqlsrv_execute($b);
sqlsrv_execute($a);
sqlsrv_connect('only');
sqlsrv_connect('srv2', ['UID' => 'sa']);
@sqlsrv_connect(null, ['Database' => 'd']);
)",
           {"start", "2 srv,db", "14 srv,db | SELECT ? | 7", "4 srv,db | SELECT 2",
            "14 srv,db | SELECT 2 | 7", "2 only", "2 srv2", "2 ,d", "end"}},
          {"a query's parameters whatever the switch; closes",
           {},
           R"(<?php
$c = sqlsrv_connect('srv', ['Database' => 'db']);
$d = sqlsrv_connect('other');
sqlsrv_query($c, 'SELECT ?', [5]);
$a = sqlsrv_prepare($c, 'SELECT ?', [1]);
sqlsrv_execute($a);
sqlsrv_close($d);
sqlsrv_query($d, 'SELECT 3');
)",
           {"start", "2 srv,db", "2 other", "14 srv,db | SELECT ? | 5", "4 srv,db | SELECT ?",
            "4 srv,db | SELECT 3", "end"}},
          {"failures",
           {},
           R"(<?php
$c = sqlsrv_connect('srv');
noctil_test_set_answer('sqlsrv_errors', [['42S02', 208, 'Invalid object name', 'SQLSTATE' => '42S02']]);
sqlsrv_query($c, 'SELECT FAIL');
sqlsrv_prepare($c, 'PREPFAIL');
sqlsrv_execute(sqlsrv_prepare($c, 'FAIL'));
)",
           {"start", "2 srv",
            "4 srv | SELECT FAIL ! SQLSRV_SqlReturnFalse(42S02) ! [ \"42S02\",208,\"Invalid "
            "object name\",SQLSTATE => \"42S02\" ]",
            "4 srv | PREPFAIL ! SQLSRV_SqlReturnFalse(42S02) ! *",
            "4 srv | FAIL ! SQLSRV_SqlReturnFalse(42S02) ! *", "end"}},
      },
      kStub);
}

TEST(StubLibrariesTest, Cubrid) {
  // Bound values stay in bind order, so position 2 comes first: "y","x". In cubrid_execute($r, 0)
  // the second argument is an option and not a query, so the prepared text is reported again.
  // Closing the request drops its values but not the remembered text and connection, hence the
  // second SELECT 2. In the second case q1 still belongs to a after one disconnect, and q2 moves
  // to b after the other. With the error code set to 0 a failure counts as having no detail, and
  // the generic name is used though a message is still set.
  RunCases(
      {
          // The connection-and-query form names its connection; a prepared request keeps the text
          // and connection of the last prepare or execute.
          {"URL password masked; bound values; both forms of execute",
           {kParamsOn},
           R"(<?php
$u = cubrid_connect_with_url('CUBRID:localhost:33000:demodb:dba:secret:?login_timeout=100');
$c = cubrid_connect('h', 33000, 'db', 'dba', 'secret');
$r = cubrid_prepare($c, 'SELECT ?, ?');
cubrid_bind($r, 2, 'y');
cubrid_bind($r, 1, 'x');
cubrid_execute($r);
cubrid_execute($r, 0);
cubrid_execute($u, 'SELECT 2');
cubrid_close_request($r);
cubrid_execute($r);
)",
           {"start", "2 CUBRID:localhost:33000:demodb:dba:********:?login_timeout=100", "2 h",
            "14 h | SELECT ?, ? | \"y\",\"x\"", "14 h | SELECT ?, ? | \"y\",\"x\"",
            "4 CUBRID:localhost:33000:demodb:dba:********:?login_timeout=100 | SELECT 2",
            "4 CUBRID:localhost:33000:demodb:dba:********:?login_timeout=100 | SELECT 2", "end"}},
          // The same host connected twice is one link with two references.
          {"a link connected twice is released by its second disconnect",
           {},
           R"(<?php
$a = cubrid_connect('a', 1, 'db');
cubrid_connect('a', 1, 'db');
$b = cubrid_connect('b', 1, 'db', '', '', true);
cubrid_disconnect($a);
cubrid_prepare($a, 'q1');
cubrid_execute($a);
cubrid_disconnect($a);
cubrid_prepare($a, 'q2');
cubrid_execute($a);
)",
           {"start", "2 a", "2 a", "2 b", "4 a | q1", "4 b | q2", "end"}},
          {"failures",
           {},
           R"(<?php
$c = cubrid_connect('h', 1, 'db');
noctil_test_set_answer('cubrid_error_code', -20);
noctil_test_set_answer('cubrid_error_msg', 'm');
cubrid_execute($c, 'SELECT FAIL');
cubrid_prepare($c, 'PREPFAIL');
noctil_test_set_answer('cubrid_error_code', 0);
cubrid_connect_with_url('CUBRID:FAIL:1:db:u:pw:');
)",
           {"start", "2 h", "4 h | SELECT FAIL ! CUBRID_SqlReturnFalse(-20) ! -20:m",
            "4 h | PREPFAIL ! CUBRID_SqlReturnFalse(-20) ! -20:m",
            "2 CUBRID:FAIL:1:db:u:********: ! CUBRID_DBConnectionReturnFalse ! "
            "CUBRID_DBConnectionReturnFalse",
            "end"}},
      },
      kStub);
}

// --- method names and missing libraries -------------------------------------------------------

// The names the hook table replaces and the dispatch table matches, case included, are the
// classes' own.
TEST(LibraryTest, MethodNamesExistAsWritten) {
  // PHP calls methods without regard to case, so a misspelt name would go unnoticed in ordinary
  // scripts. The strict in_array on the reflected names does tell rawcommand from rawCommand. Only
  // class declarations are read, so pdo needs no driver here and Redis no server.
  const RunResult run = RunPhp(NOCTIL_PHP, {}, {}, WriteScript("names", R"(<?php
$names = [
  'PDO' => ['__construct', 'exec', 'query', 'prepare'],
  'PDOStatement' => ['execute', 'bindParam', 'bindValue'],
  'Redis' => ['connect', 'pconnect', 'auth', 'get', 'set', 'mset', 'mget', 'command',
              'rawcommand', 'close'],
];
foreach ($names as $class => $methods) {
  $declared = array_map(fn ($m) => $m->name, (new ReflectionClass($class))->getMethods());
  foreach ($methods as $method) {
    if (!in_array($method, $declared, true)) echo "missing $class::$method\n";
  }
}
echo "checked\n";
)"),
                               NOCTIL_EXTENSION, {}, {"pdo", "igbinary", "redis"});
  // The final "checked" is part of the test: a missing class would throw before it is printed, and
  // a missing method would add a line in front of it.
  EXPECT_EQ(run.output, "checked\n");
}

// Every library's calls run with only that library loaded, or none: the script runs as without the
// extension and only the library's own steps are sent.
TEST(LibraryTest, EachLibraryAloneSendsOnlyItsOwnSteps) {
  // One script serves all rows, as each block runs only if its extension is loaded. What a call
  // returns is printed, so a changed result shows up as changed output. No server is needed:
  // SQLite works in memory, the pgsql and Redis connects are refused on port 1, and the stub
  // answers for the other libraries.
  const std::string script = WriteScript("alone", Replaced(R"(<?php
function show($label, $value) { echo $label, ': ', json_encode($value), "\n"; }
show('extensions', array_values(array_intersect(
    ['pdo_sqlite', 'pgsql', 'odbc', 'redis', 'noctil_test_stub'], get_loaded_extensions())));
if (extension_loaded('pdo_sqlite')) {
  $db = new PDO('sqlite::memory:');
  show('pdo', $db->query("SELECT 'pdo'")->fetchAll());
}
if (extension_loaded('pgsql')) {
  show('pgsql', @pg_connect('host=127.0.0.1 port=1'));
}
if (extension_loaded('odbc')) {
  $c = odbc_connect('Driver=@DRIVER@;Database=:memory:', '', '');
  show('odbc', odbc_result(odbc_exec($c, "SELECT 'odbc'"), 1));
}
if (extension_loaded('redis')) {
  try { (new Redis())->connect('127.0.0.1', 1); } catch (RedisException $e) { show('redis', $e->getMessage()); }
}
if (extension_loaded('noctil_test_stub')) {
  show('oci8', oci_execute(oci_parse(oci_connect('u', 'p', 'oci'), 'SELECT 1')));
  show('mssql', mssql_query('SELECT 1', mssql_connect('mssql')));
  show('sqlsrv', is_resource(sqlsrv_query(sqlsrv_connect('sqlsrv'), 'SELECT 1')));
  show('cubrid', cubrid_execute(cubrid_prepare(cubrid_connect('cubrid', 1, 'db'), 'SELECT 1')));
}
)",
                                                           "@DRIVER@", kSqliteDriver));
  struct Row {
    const char* name;
    std::vector<std::string> libraries;
    std::vector<std::string> messages;
  };
  // The expected steps follow the order of the script's blocks. The row without libraries still
  // expects start and end, as these frame a request whether or not a database is used. The pgsql
  // row lists its single extension instead of kPgsql, which would load pdo as well.
  const Row rows[] = {
      {"none", {}, {"start", "end"}},
      {"PDO",
       kPdoSqlite,
       {"start", "2 sqlite::memory:", "4 sqlite::memory: | SELECT 'pdo'", "end"}},
      {"pgsql",
       {"pgsql"},
       {"start",
        "2 host=127.0.0.1 port=1 ! PostgreSQL_DBConnectionReturnFalse ! "
        "PostgreSQL_DBConnectionReturnFalse",
        "end"}},
      {"odbc",
       kOdbc,
       {"start", std::string("2 Driver=") + kSqliteDriver + ";Database=:memory:",
        std::string("4 Driver=") + kSqliteDriver + ";Database=:memory: | SELECT 'odbc'", "end"}},
      {"Redis",
       kRedis,
       {"start", "10 RedisException",
        "2 127.0.0.1:1 ! PhpRedis_DBConnectionReturnFalse ! Connection refused", "end"}},
      {"stub",
       kStub,
       {"start", "2 oci", "4 oci | SELECT 1", "2 mssql", "4 mssql | SELECT 1", "2 sqlsrv",
        "4 sqlsrv | SELECT 1", "2 cubrid", "4 cubrid | SELECT 1", "end"}},
  };
  for (const Row& row : rows) {
    // The plain run is repeated for each row because the output depends on the loaded libraries,
    // beginning with the list of extensions that the script prints.
    const RunResult bare = RunPhp(NOCTIL_PHP, {}, {}, script, "", {}, row.libraries);
    const RunResult run = RunPhp(NOCTIL_PHP, {}, {}, script, NOCTIL_EXTENSION, {}, row.libraries);
    EXPECT_EQ(ExitCode(bare), 0) << row.name << ": " << bare.output;
    EXPECT_EQ(ExitCode(run), 0) << row.name;
    EXPECT_EQ(run.output, bare.output) << row.name;
    // Equal output alone would not show that a library was loaded, since both runs could lack it.
    // The expected steps do, because a block that was skipped sends none.
    ExpectLines(Describe(run), row.messages, row.name);
  }
}

}  // namespace
