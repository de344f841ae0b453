// Intercepted database calls in real interpreter runs: mysqli against a MariaDB server that the
// test starts itself, the mysql functions of the test-only stub extension, and the error texts of
// the libraries' own answers through the probe. Each run's datagrams are caught by a receiver and
// taken apart, each message described as one line (step_lines.h).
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

// mysqlnd stands before mysqli in these lists because a shared mysqli module needs mysqlnd's
// symbols when it is loaded.
const std::vector<std::string> kMysqli = {"mysqlnd", "mysqli"};
// The stub alone supplies the mysql functions, so cases run with this list need no database
// server.
const std::vector<std::string> kStub = {NOCTIL_STUB_EXTENSION};
const std::vector<std::string> kMysqliAndStub = {"mysqlnd", "mysqli", NOCTIL_STUB_EXTENSION};

// --- mysqli against MariaDB -------------------------------------------------------------------

class MariaDbTest : public ::testing::Test {
 protected:
  // The server starts with the suite's first test, so that a failure to start fails that test.
  void SetUp() override {
    // Google Test calls SetUp before each test with a fresh fixture object; the check on the
    // static pointer makes the tests after the first share one server and its table t.
    if (server_ != nullptr) return;
    server_ = new noctil::realsql::MariaDb();
    server_->Run(
        "CREATE USER 'u'@'127.0.0.1' IDENTIFIED BY 'p'\n"
        "GRANT ALL ON noctil.* TO 'u'@'127.0.0.1'\n"
        "CREATE TABLE t (a INT, b VARCHAR(10))\n"
        "INSERT INTO t VALUES (1, 'x'), (2, 'y')",
        {"SELECT 1"});
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when no server was created. Setting
    // the pointer back to null lets SetUp start a new server if the suite is run again in the same
    // process.
    delete server_;
    server_ = nullptr;
  }

  // The script with @PORT@ and @SOCKET@ standing for the server's.
  static std::string Script(const std::string& name, const std::string& body) {
    // Reads server_, so it must run after SetUp. In the scripts @PORT@ stands unquoted and becomes
    // an integer literal, while @SOCKET@ stands inside quotes and becomes a string.
    std::string text = Replaced(body, "@PORT@", std::to_string(server_->port()));
    return WriteScript(name, Replaced(text, "@SOCKET@", server_->socket().string()));
  }

  // Runs each case in an interpreter run of its own, with the extension and mysqli loaded, and
  // compares exit code, output and messages. The checks are EXPECTs, so one failing case does not
  // hide the later ones, and the case's name in each check tells them apart.
  static void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const RunResult run =
          RunPhp(NOCTIL_PHP, c.ini, {}, Script(c.name, c.script), NOCTIL_EXTENSION, {}, kMysqli);
      EXPECT_EQ(ExitCode(run), 0) << c.name << ": " << run.output;
      // The cases given to this function set no output text, so their scripts must print nothing;
      // a PHP warning or uncaught exception that reaches the output fails the case here.
      EXPECT_EQ(run.output, c.output) << c.name;
      ExpectLines(Describe(run), c.messages, c.name);
      // The optional check gets the parsed messages themselves, for values that the described
      // lines do not show, such as a step's elapsed time.
      if (c.check) c.check(ParseAll(run.datagrams));
    }
  }

  // Static because the fixture object lives for one test only, while the server lives for the
  // suite; Script reads its port and socket.
  static noctil::realsql::MariaDb* server_;
};

noctil::realsql::MariaDb* MariaDbTest::server_ = nullptr;

// bind_param binds variables by reference, so the new values given after the bind are the ones
// executed. The expected parameters 5,6, not 1,2, prove that they are read at the execute and not
// at the bind.
const char* kObjectSteps = R"(<?php
$db = new mysqli('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
$db->query('SELECT a FROM t');
$st = $db->prepare('SELECT ? + ?');
$x = 1; $y = 2;
$st->bind_param('ii', $x, $y);
$x = 5; $y = 6;
$st->execute();
)";

// The same steps through the functions, with a string as second parameter. Only $x changes after
// the bind, so the expected text is 5,"two": the integer appears bare and the string in quotes.
const char* kProceduralSteps = R"(<?php
$db = mysqli_connect('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
mysqli_query($db, 'SELECT a FROM t');
$st = mysqli_prepare($db, 'SELECT ? + ?');
$x = 1; $y = 'two';
mysqli_stmt_bind_param($st, 'is', $x, $y);
$x = 5;
mysqli_stmt_execute($st);
)";

// An expected line begins with the kind of step: 2 is a connect, 4 a statement, 14 a statement
// with parameters and 10 an error. The server's text follows, then after a bar the SQL text and
// after a second bar the parameters. An exclamation mark introduces the error type, and another
// one the error message.
TEST_F(MariaDbTest, EachInterfaceSendsConnectQueryAndExecute) {
  // With this setting a prepared execute becomes a 14 line with its values; without it the same
  // execute is a 4 line that carries just the SQL text.
  const std::string params_on = "noctil.profile_sql_param_enabled=1";
  // A successful prepare sends no line; its SQL text appears with the execute. In the last case
  // the link comes from mysqli_connect, so the function finds its server text but the method
  // execute_query does not: connections are looked up within their own interface, and the second
  // 14 line has an empty server field.
  RunCases({
      {"object interface",
       {params_on},
       kObjectSteps,
       {"start", "2 127.0.0.1", "4 127.0.0.1 | SELECT a FROM t",
        "14 127.0.0.1 | SELECT ? + ? | 5,6", "end"}},
      {"object interface, parameters off",
       {},
       kObjectSteps,
       {"start", "2 127.0.0.1", "4 127.0.0.1 | SELECT a FROM t", "4 127.0.0.1 | SELECT ? + ?",
        "end"}},
      {"procedural interface",
       {params_on},
       kProceduralSteps,
       {"start", "2 127.0.0.1", "4 127.0.0.1 | SELECT a FROM t",
        "14 127.0.0.1 | SELECT ? + ? | 5,\"two\"", "end"}},
      {"procedural interface, parameters off",
       {},
       kProceduralSteps,
       {"start", "2 127.0.0.1", "4 127.0.0.1 | SELECT a FROM t", "4 127.0.0.1 | SELECT ? + ?",
        "end"}},
      // The parameters go with one message only; an execute without them takes the statement's
      // kept ones (and the SQL text the last query left).
      {"parameters of an execute, then none",
       {params_on},
       R"(<?php
$db = new mysqli('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
$st = $db->prepare('SELECT ?');
$st->execute([41]);
$st->get_result();
$db->query('SELECT 1');
$st->execute();
)",
       {"start", "2 127.0.0.1", "14 127.0.0.1 | SELECT ? | 41", "4 127.0.0.1 | SELECT 1",
        "14 127.0.0.1 | SELECT 1 | 41", "end"}},
      // A warning inside the execute reaches the script's handler, which switches profiling off:
      // the execute's phase 0 never comes, and its parameters go with no later message.
      {"parameters of a call left without its phase 0",
       {params_on},
       R"(<?php
$db = new mysqli('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
mysqli_report(MYSQLI_REPORT_ERROR);
$db->query('CREATE TEMPORARY TABLE k (a INT PRIMARY KEY)');
$db->query('INSERT INTO k VALUES (1)');
$st = $db->prepare('INSERT INTO k VALUES (?)');
set_error_handler(function () { ini_set('noctil.ext.profile_enabled', 0); return true; });
$st->execute([1]);
restore_error_handler();
ini_set('noctil.ext.profile_enabled', 1);
$db->query('SELECT 1');
)",
       {"start", "2 127.0.0.1", "4 127.0.0.1 | CREATE TEMPORARY TABLE k (a INT PRIMARY KEY)",
        "4 127.0.0.1 | INSERT INTO k VALUES (1)", "4 127.0.0.1 | SELECT 1", "end"}},
      {"a query with parameters sends them whatever the switch",
       {},
       R"(<?php
$db = mysqli_connect('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
mysqli_execute_query($db, 'SELECT ?', ['k']);
$db->execute_query('SELECT ? + 1', [2]);
)",
       {"start", "2 127.0.0.1", "14 127.0.0.1 | SELECT ? | \"k\"", "14  | SELECT ? + 1 | 2",
        "end"}},
  });
}

// Covers both ways a failure shows itself: as a false result or error number when reporting is
// off, and as an exception in mysqli's default mode. The first gives an error type with the number
// in parentheses and a message led by the number; the second gives the plain type and the
// exception's message.
TEST_F(MariaDbTest, FailuresCarryTheLibrarysError) {
  // Port 1 is expected to have no listener, so the connect is refused at once with error 2002.
  // Reporting must be off for the function to return false instead of throwing, and the @ keeps
  // its warning out of the output, which has to stay empty.
  const char* refused = R"(<?php
mysqli_report(MYSQLI_REPORT_OFF);
@mysqli_connect('127.0.0.1', 'u', 'p', 'noctil', 1);
)";
  // The refused script runs under three settings: with detail the line has number and text,
  // without detail the type's name also serves as message, and with failures not looked at the
  // connect has no error part. A failed constructor still yields an object, so that case shows
  // that the failure is found without a false result, and that the next constructor's line is free
  // of it. Where mysqli_query uses a link made by the constructor, the server field is empty.
  RunCases({
      {"refused connect",
       {},
       refused,
       {"start", "2 127.0.0.1 ! MySQLi_DBConnectionReturnFalse(2002) ! 2002:Connection refused",
        "end"}},
      {"refused connect, no detail asked",
       {"noctil.profile_mysqli_error_info_enabled=0"},
       refused,
       {"start", "2 127.0.0.1 ! MySQLi_DBConnectionReturnFalse ! MySQLi_DBConnectionReturnFalse",
        "end"}},
      {"refused connect, failures not looked at",
       {"noctil.profile_mysqli_return_enabled=0"},
       refused,
       {"start", "2 127.0.0.1", "end"}},
      {"refused constructor",
       {},
       R"(<?php
mysqli_report(MYSQLI_REPORT_OFF);
$db = @new mysqli('127.0.0.1', 'u', 'p', 'noctil', 1);
new mysqli('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
)",
       {"start", "2 127.0.0.1 ! MySQLi_DBConnectionReturnFalse(2002) ! 2002:Connection refused",
        "2 127.0.0.1", "end"}},
      {"failing query and prepare, reporting off",
       {},
       R"(<?php
mysqli_report(MYSQLI_REPORT_OFF);
$db = new mysqli('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
$db->query('SELECT * FROM nope');
$db->prepare('SELEC 1');
mysqli_query($db, 'SELECT 1');
)",
       {"start", "2 127.0.0.1",
        "4 127.0.0.1 | SELECT * FROM nope ! MySQLi_SqlReturnFalse(1146) ! 1146:Table "
        "'noctil.nope' doesn't exist",
        "4 127.0.0.1 | SELEC 1 ! MySQLi_SqlReturnFalse(1064) ! 1064:You have an error in your "
        "SQL syntax*",
        "4  | SELECT 1", "end"},
       "",
       [](const std::vector<Message>& m) {
         // The six messages are start, connect, failed query, failed prepare, last query and end,
         // so index 3 is the failed prepare. The size is asserted first because a shorter list
         // would make that index invalid.
         ASSERT_EQ(m.size(), 6u);
         EXPECT_EQ(m[3].elapsed, 0) << "a failed prepare is a step of no length";
       }},
      {"failures in strict mode throw",
       {},
       R"(<?php
$db = new mysqli('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
try { $db->query('SELECT * FROM nope'); } catch (mysqli_sql_exception $e) {}
try { $db->prepare('SELEC 1'); } catch (mysqli_sql_exception $e) {}
try { new mysqli('127.0.0.1', 'u', 'p', 'noctil', 1); } catch (mysqli_sql_exception $e) {}
$db->close();
try { $db->query('SELECT 1'); } catch (Error $e) {}
)",
       // Each throw is an error step of its own, sent while the call runs.
       {"start", "2 127.0.0.1", "10 mysqli_sql_exception",
        "4 127.0.0.1 | SELECT * FROM nope ! MySQLi_SqlReturnFalse ! Table 'noctil.nope' doesn't "
        "exist",
        "10 mysqli_sql_exception",
        "4 127.0.0.1 | SELEC 1 ! MySQLi_SqlReturnFalse ! You have an error in your SQL syntax*",
        "10 mysqli_sql_exception",
        "2 127.0.0.1 ! MySQLi_DBConnectionReturnFalse ! Connection refused", "10 Error",
        "4 127.0.0.1 | SELECT 1 ! MySQLi_SqlReturnFalse ! mysqli object is already closed", "end"}},
      {"a success clears the error of the step before",
       {},
       R"(<?php
mysqli_report(MYSQLI_REPORT_OFF);
$db = mysqli_connect('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
mysqli_query($db, 'SELECT * FROM nope');
mysqli_query($db, 'SELECT 1');
)",
       {"start", "2 127.0.0.1",
        "4 127.0.0.1 | SELECT * FROM nope ! MySQLi_SqlReturnFalse(1146) ! 1146:*",
        "4 127.0.0.1 | SELECT 1", "end"}},
  });
}

TEST_F(MariaDbTest, ConnectionTextsFollowTheirConnections) {
  // In the first case the bare constructor sends a connect with empty text, and real_connect later
  // gives the object its host. In the second, 25 rounds create 25 statements for each interface;
  // $keep holds the closed objects so that PHP cannot reuse their ids, and the oldest connections
  // $a and $c must still be found afterwards. The loop itself adds no lines, as it prepares but
  // does not execute. In the third, a newer connection to the other host exists before each
  // execute, so taking the newest would give 127.0.0.1.
  RunCases({
      {"a bare constructor names no host, its connect does",
       {},
       R"(<?php
$db = new mysqli('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
$late = new mysqli();
$late->real_connect('localhost', 'root', '', 'noctil', 0, '@SOCKET@');
$late->query('SELECT 1');
$db->query('SELECT 2');
)",
       {"start", "2 127.0.0.1", "2 ", "2 localhost", "4 localhost | SELECT 1",
        "4 127.0.0.1 | SELECT 2", "end"}},
      {"statements closed after stmt_init leave the connections in the list",
       {},
       R"(<?php
$a = new mysqli('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
$b = new mysqli('localhost', 'root', '', 'noctil', 0, '@SOCKET@');
$c = mysqli_connect('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
$d = mysqli_connect('localhost', 'root', '', 'noctil', 0, '@SOCKET@');
$keep = [];
for ($i = 0; $i < 25; $i++) {
  $s = $b->stmt_init();
  $s->prepare('SELECT 1');
  $s->close();
  $keep[] = $s;
  $s = mysqli_stmt_init($d);
  mysqli_stmt_prepare($s, 'SELECT 1');
  mysqli_stmt_close($s);
  $keep[] = $s;
}
$a->query('SELECT 1');
mysqli_query($c, 'SELECT 2');
)",
       {"start", "2 127.0.0.1", "2 localhost", "2 127.0.0.1", "2 localhost",
        "4 127.0.0.1 | SELECT 1", "4 127.0.0.1 | SELECT 2", "end"}},
      {"a statement from stmt_init takes its link's text",
       {},
       R"(<?php
$a = new mysqli('localhost', 'root', '', 'noctil', 0, '@SOCKET@');
$b = new mysqli('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
$s = $a->stmt_init();
$s->prepare('SELECT 3');
$s->execute();
$link = mysqli_connect('localhost', 'root', '', 'noctil', 0, '@SOCKET@');
$p = mysqli_stmt_init($link);
mysqli_connect('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
mysqli_stmt_prepare($p, 'SELECT 4');
mysqli_stmt_execute($p);
)",
       {"start", "2 localhost", "2 127.0.0.1", "4 localhost | SELECT 3", "2 localhost",
        "2 127.0.0.1", "4 localhost | SELECT 4", "end"}},
  });
}

// The script runs as without the extension: same output and exit code, with opcache and its JIT
// as well; and the messages do not depend on opcache.
TEST_F(MariaDbTest, ScriptSeesNothingOfTheExtension) {
  // The script prints each result, handler call and exception it sees, so an interference by the
  // extension would change its output. Its handler returns true, which keeps PHP from noting the
  // warnings as last error; the last error printed near the end must therefore be the same with
  // and without the extension. The exit code 3 differs from both success and PHP's 255 for a fatal
  // error.
  const std::string script = Script("fixture", R"(<?php
function show($label, $v) { echo $label, ': ', json_encode($v), "\n"; }
set_error_handler(function ($no, $str) { echo "handler: $str\n"; return true; });
function work() {
  mysqli_report(MYSQLI_REPORT_OFF);
  show('refused', mysqli_connect('127.0.0.1', 'u', 'p', 'noctil', 1));
  show('errno', mysqli_connect_errno());
  $db = new mysqli('127.0.0.1', 'u', 'p', 'noctil', @PORT@);
  for ($i = 0; $i < 3; $i++) show('rows', $db->query('SELECT a, b FROM t ORDER BY a')->fetch_all());
  show('bad query', $db->query('SELECT * FROM nope'));
  show('error', [$db->errno, $db->error]);
  show('bad prepare', $db->prepare('SELEC'));
  $st = $db->prepare('SELECT ? + ?');
  $a = 1; $b = 2;
  show('bind', $st->bind_param('ii', $a, $b));
  $a = 20;
  show('execute', $st->execute());
  $st->bind_result($sum);
  $st->fetch();
  show('sum and variables', [$sum, $a, $b]);
  $st->close();
  $p = mysqli_prepare($db, 'SELECT ?');
  $v = 'x';
  mysqli_stmt_bind_param($p, 's', $v);
  mysqli_stmt_execute($p);
  mysqli_stmt_bind_result($p, $out);
  mysqli_stmt_fetch($p);
  show('procedural', [$out, $v]);
  mysqli_stmt_close($p);
  show('execute_query', $db->execute_query('SELECT ?', [7])->fetch_row());
  mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
  try { $db->query('SELECT * FROM nope'); } catch (mysqli_sql_exception $e) {
    show('strict', [get_class($e), $e->getMessage(), $e->getCode()]);
  }
  try { new mysqli('127.0.0.1', 'u', 'p', 'noctil', 1); } catch (mysqli_sql_exception $e) {
    show('strict connect', $e->getCode());
  }
  mysqli_report(MYSQLI_REPORT_ERROR);
  show('warning connect', mysqli_connect('127.0.0.1', 'u', 'p', 'noctil', 1));
  $db->close();
  try { $db->query('SELECT 1'); } catch (Error $e) { show('closed', $e->getMessage()); }
  show('mysql', [mysql_connect('FAIL'), mysql_query('SELECT FAIL'), mysql_query('SELECT 1')]);
  try { mysql_query(); } catch (ArgumentCountError $e) { show('no arguments', $e->getMessage()); }
}
work();
show('last error', error_get_last()['message'] ?? null);
restore_error_handler();
echo "done\n";
exit(3);
)");
  // The reference run loads neither the extension nor opcache. These two checks are ASSERTs
  // because the comparisons below would mean nothing against a run that broke off early.
  const RunResult bare = RunPhp(NOCTIL_PHP, {}, {}, script, "", {}, kMysqliAndStub);
  ASSERT_EQ(ExitCode(bare), 3) << bare.output;
  ASSERT_NE(bare.output.find("done\n"), std::string::npos) << bare.output;
  // opcache stays off on the command line unless enable_cli is set.
  const std::vector<std::string> opcache = {"zend_extension=opcache", "opcache.enable_cli=1"};
  // The JIT needs a buffer of nonzero size; with size 0 it is disabled whatever its mode.
  const std::vector<std::string> jit = {"zend_extension=opcache", "opcache.enable_cli=1",
                                        "opcache.jit_buffer_size=32M"};
  struct Setting {
    const char* name;
    std::vector<std::string> ini;
  };
  // The lines below complete entries 2, 3 and 5 by index, so an entry added or moved here means
  // adjusting those indexes too.
  std::vector<Setting> settings = {
      {"no opcache", {}},
      {"opcache, JIT off", opcache},
      {"opcache, JIT compiling every function", jit},
      {"opcache, tracing JIT", jit},
      // The second route to the same recorders: the same messages.
      {"engine-hook route",
       {"noctil.ext.hook_overwrite_internal_function_enabled=0",
        "noctil.ext.hook_zend_execute_internal_enabled=1"}},
      {"engine-hook route, tracing JIT", jit},
  };
  // The third digit of this mode is the trigger, and 0 there compiles each function when the
  // script is loaded, so even code that runs once goes through the JIT.
  settings[2].ini.push_back("opcache.jit=1205");
  // The thresholds are set to 1 because the fixture's loop makes three passes, too few to count as
  // hot by default; without them the tracing JIT would have little to compile here.
  settings[3].ini.insert(settings[3].ini.end(),
                         {"opcache.jit=tracing", "opcache.jit_hot_func=1", "opcache.jit_hot_loop=1",
                          "opcache.jit_hot_return=1", "opcache.jit_hot_side_exit=1"});
  // Must come after the changes to entry 3, as it copies them. Entry 5 then holds the tracing JIT
  // settings followed by the two hook settings of entry 4, and its initial value from the list is
  // replaced.
  settings[5].ini = settings[3].ini;
  settings[5].ini.insert(settings[5].ini.end(), settings[4].ini.begin(), settings[4].ini.end());
  // A connection of the object interface is not found by the functions (another DbType): their
  // prepare falls back to the newest of theirs, here none.
  const std::vector<std::string> kFixtureMessages = {
      "start",
      "2 127.0.0.1 ! MySQLi_DBConnectionReturnFalse(2002) ! 2002:Connection refused",
      "2 127.0.0.1",
      "4 127.0.0.1 | SELECT a, b FROM t ORDER BY a",
      "4 127.0.0.1 | SELECT a, b FROM t ORDER BY a",
      "4 127.0.0.1 | SELECT a, b FROM t ORDER BY a",
      "4 127.0.0.1 | SELECT * FROM nope ! MySQLi_SqlReturnFalse(1146) ! 1146:Table "
      "'noctil.nope' doesn't exist",
      "4 127.0.0.1 | SELEC ! MySQLi_SqlReturnFalse(1064) ! 1064:You have an error*",
      "4 127.0.0.1 | SELECT ? + ?",
      "4  | SELECT ?",
      "14 127.0.0.1 | SELECT ? | 7",
      "10 mysqli_sql_exception",
      "4 127.0.0.1 | SELECT * FROM nope ! MySQLi_SqlReturnFalse ! Table 'noctil.nope' doesn't "
      "exist",
      "10 mysqli_sql_exception",
      "2 127.0.0.1 ! MySQLi_DBConnectionReturnFalse ! Connection refused",
      "2 127.0.0.1 ! MySQLi_DBConnectionReturnFalse(2002) ! 2002:Connection refused",
      "10 Error",
      "4 127.0.0.1 | SELECT 1 ! MySQLi_SqlReturnFalse ! mysqli object is already closed",
      "2 FAIL ! MySQL_DBConnectionReturnFalse ! MySQL_DBConnectionReturnFalse",
      "4  | SELECT FAIL ! MySQL_SqlReturnFalse ! MySQL_SqlReturnFalse",
      "4  | SELECT 1",
      "10 ArgumentCountError",
      "4  |  ! MySQL_SqlReturnFalse ! mysql_query() expects at least 1 argument, 0 given",
      "end",
  };
  // One message list serves all six settings, so neither opcache, nor the JIT, nor the choice of
  // hook route may change what is sent. The parameter switch is off in each of them, which is why
  // the bound execute is a 4 line while execute_query is a 14 line.
  for (const Setting& setting : settings) {
    // Runs the same settings without the extension first. If this output already differs from the
    // reference, the cause lies in opcache, the JIT or the settings, and not in the extension.
    const RunResult with_opcache =
        RunPhp(NOCTIL_PHP, setting.ini, {}, script, "", {}, kMysqliAndStub);
    EXPECT_EQ(with_opcache.output, bare.output) << setting.name << ", without the extension";
    const RunResult run =
        RunPhp(NOCTIL_PHP, setting.ini, {}, script, NOCTIL_EXTENSION, {}, kMysqliAndStub);
    EXPECT_EQ(ExitCode(run), 3) << setting.name;
    // Compared with the bare run and not with the run just above, so the extension has to match an
    // interpreter without any of these settings.
    EXPECT_EQ(run.output, bare.output) << setting.name;
    ExpectLines(Describe(run), kFixtureMessages, setting.name);
  }
}

// --- the stub's mysql functions -----------------------------------------------------------------

// "@SCRIPT@" in a setting stands for the script's path (the command line's URI).
void RunStubCases(const std::vector<Case>& cases) {
  // Like RunCases, but with the stub in place of mysqli and without a server. It does not call a
  // case's check, so a case given here has to express its expectations through output and
  // messages.
  for (const Case& c : cases) {
    const std::string script = WriteScript("stub", c.script);
    std::vector<std::string> ini;
    // The path is known only once WriteScript has returned, so the settings are filled in here and
    // not in the case tables.
    for (const std::string& setting : c.ini) ini.push_back(Replaced(setting, "@SCRIPT@", script));
    const RunResult run = RunPhp(NOCTIL_PHP, ini, {}, script, NOCTIL_EXTENSION, {}, kStub);
    EXPECT_EQ(ExitCode(run), 0) << c.name << ": " << run.output;
    EXPECT_EQ(run.output, c.output) << c.name;
    ExpectLines(Describe(run), c.messages, c.name);
  }
}

TEST(StubTest, MysqlFunctionsTakeTheirLinkElseTheNewest) {
  // In the first case q1 and q3 name no link and go to b, the newest; q2 and q4 name $a.
  // mysql_close() without a link removes b, so q5 goes to a. The failed connect has a line but
  // does not become the newest connection, and null counts as no link, so q6 goes to a as well.
  // The masking case turns the two characters of pw into eight asterisks, so the length of the
  // password does not show either. Without any connection, as for the last case's q1, the server
  // field is empty.
  RunStubCases({
      {"links, closes and failures",
       {},
       R"(<?php
$a = mysql_connect('a:3306', 'u', 'secret');
$b = mysql_pconnect('b:3306');
mysql_query('q1');
mysql_query('q2', $a);
mysql_db_query('d', 'q3');
mysql_db_query('d', 'q4', $a);
mysql_close();
mysql_query('q5');
mysql_query('FAIL');
mysql_connect('FAIL');
mysql_query('q6', null);
)",
       {"start", "2 a:3306", "2 b:3306", "4 b:3306 | q1", "4 a:3306 | q2", "4 b:3306 | q3",
        "4 a:3306 | q4", "4 a:3306 | q5",
        "4 a:3306 | FAIL ! MySQL_SqlReturnFalse ! "
        "MySQL_SqlReturnFalse",
        "2 FAIL ! MySQL_DBConnectionReturnFalse ! MySQL_DBConnectionReturnFalse", "4 a:3306 | q6",
        "end"}},
      {"no detail and ignore-empty off: no error",
       {"noctil.profile_mysql_error_ignore_empty=0"},
       "<?php mysql_connect('FAIL');\n",
       {"start", "2 FAIL", "end"}},
      {"a password in a server text is masked",
       {},
       "<?php mysql_connect('mysql://u:pw@h:1/db');\n",
       {"start", "2 mysql://u:********@h:1/db", "end"}},
      {"a call without its argument fails alone",
       {},
       "<?php mysql_query('q1'); try { mysql_query(); } catch (ArgumentCountError $e) {}\n",
       {"start", "4  | q1", "10 ArgumentCountError",
        "4  |  ! MySQL_SqlReturnFalse ! mysql_query() expects at least 1 argument, 0 given",
        "end"}},
  });
}

// Recording needs the extension on, profiling on and a transaction whose start was sent.
TEST(StubTest, NothingIsRecordedOutsideAProfiledTransaction) {
  // Holds a connect and a query, so recording would add two lines between start and end. The echo
  // shows that the script ran to its end in each case, also where no message at all is expected.
  const char* script = "<?php mysql_connect('h'); mysql_query('q'); echo 'ran';\n";
  // The first three cases suppress the transaction itself, so not even start and end are sent. The
  // next two keep the transaction but record no steps in it. In the last one the switch takes
  // effect in the middle of the request: q1 was sent before it, q2 is left out, and the end still
  // follows.
  RunStubCases({
      {"disabled", {"noctil.enabled=0"}, script, {}, "ran"},
      {"not traced", {"noctil.ext.trace_enabled=0"}, script, {}, "ran"},
      {"ignored URI", {"noctil.ext.ignore_uris=@SCRIPT@"}, script, {}, "ran"},
      {"URI not profiled",
       {"noctil.ext.ignore_profile_uris=@SCRIPT@"},
       script,
       {"start", "end"},
       "ran"},
      {"not profiled", {"noctil.ext.profile_enabled=0"}, script, {"start", "end"}, "ran"},
      {"profiling switched off by the script",
       {},
       "<?php mysql_query('q1'); ini_set('noctil.ext.profile_enabled', 0); "
       "mysql_query('q2'); echo 'ran';\n",
       {"start", "4  | q1", "end"},
       "ran"},
  });
}

// A fatal error leaves the wrapped handler by longjmp: its phase 0 never runs, the end message
// still goes out. This interpreter raises a memory-limit fatal of a long internal call when the
// call has returned; a fatal inside the call is what other builds do.
TEST(StubTest, FatalErrorInAWrappedCallStillEndsTheRequest) {
  // The query text selects how the stub fails, error is a piece of the message PHP must print, and
  // messages are the lines expected for the run.
  struct Row {
    const char* query;
    const char* error;
    std::vector<std::string> messages;
  };
  const Row rows[] = {
      // The fatal error itself is an error step; the call's own step is lost with the call.
      {"FATAL", "fatal inside the call", {"start", "4  | first", "10 E_ERROR", "end"}},
      {"EXHAUST",
       "Allowed memory size",
       {"start", "4  | first", "4  | EXHAUST", "10 E_ERROR", "end"}},
  };
  // Each script makes a normal query first, so the line for it proves that recording worked before
  // the fatal error, and the end line proves that the request was still closed properly.
  for (const Row& row : rows) {
    // The memory limit is kept low and set explicitly so that EXHAUST reaches it; display_errors
    // puts the fatal error's text into the output, where it is searched for below.
    const RunResult run =
        RunPhp(NOCTIL_PHP, {"memory_limit=16M", "display_errors=1"}, {},
               WriteScript("fatal", std::string("<?php mysql_query('first'); mysql_query('") +
                                        row.query + "'); echo 'not reached';\n"),
               NOCTIL_EXTENSION, {}, kStub);
    // PHP ends with 255 after a fatal error. Together with the missing "not reached" this shows
    // that the script really stopped in the failing call.
    EXPECT_EQ(ExitCode(run), 255) << row.query;
    EXPECT_NE(run.output.find(row.error), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("not reached"), std::string::npos) << run.output;
    ExpectLines(Describe(run), row.messages, row.query);
  }
}

// php-cgi -T 2 runs the script twice on one thread. The stub, loaded first, starts each request
// before the extension and ends it after: it sees the function restored between requests and the
// method wrapped from the first request on.
TEST(StubTest, FunctionsAreWrappedOnlyDuringRequestsAndMethodsStay) {
  // An empty path means that no php-cgi is available. GTEST_SKIP returns from the test, so nothing
  // below runs with an empty program name.
  if (std::string(NOCTIL_PHP_CGI).empty()) GTEST_SKIP() << "php-cgi not found";
  // Prints true for a handler that is still the original, false for a replaced one and null for an
  // unknown function; strlen is the control, as it is not hooked. The log gains an entry at each
  // request's start and end, so it has one entry during the first script and three (start, end,
  // start) during the second. The count of 3 thus prints it once, in the second request.
  const std::string script = WriteScript("two_requests", R"(<?php
echo json_encode([noctil_test_handler_is_original('mysql_query'),
                  noctil_test_handler_is_original('query', 'mysqli'),
                  noctil_test_handler_is_original('strlen'),
                  noctil_test_handler_is_original('mysqli_stmt_prepare'),
                  noctil_test_handler_is_original('stmt_init', 'mysqli'),
                  noctil_test_handler_is_original('no_such_function')]), "\n";
if (count(noctil_test_handler_log()) == 3) echo implode("\n", noctil_test_handler_log()), "\n";
)");
  struct Row {
    std::vector<std::string> ini;
    std::string output;
  };
  // Each output has one line of flags for each of the two requests, then the three log entries. By
  // default mysql_query is original again at the first rshutdown, while mysqli::query stays
  // wrapped into the second request. With the overwriting of handlers switched off, all known
  // functions stay original throughout.
  const Row rows[] = {
      {{},
       "[false,false,true,false,false,null]\n"
       "[false,false,true,false,false,null]\n"
       "rinit mysql_query=original mysqli::query=original\n"
       "rshutdown mysql_query=original mysqli::query=wrapped\n"
       "rinit mysql_query=original mysqli::query=wrapped\n"},
      {{"noctil.ext.hook_overwrite_internal_function_enabled=0"},
       "[true,true,true,true,true,null]\n"
       "[true,true,true,true,true,null]\n"
       "rinit mysql_query=original mysqli::query=original\n"
       "rshutdown mysql_query=original mysqli::query=original\n"
       "rinit mysql_query=original mysqli::query=original\n"},
      // Nothing is recorded, but the handlers are replaced all the same.
      {{"noctil.enabled=0"},
       "[false,false,true,false,false,null]\n"
       "[false,false,true,false,false,null]\n"
       "rinit mysql_query=original mysqli::query=original\n"
       "rshutdown mysql_query=original mysqli::query=wrapped\n"
       "rinit mysql_query=original mysqli::query=wrapped\n"},
  };
  for (const Row& row : rows) {
    const RunResult run =
        RunPhp(NOCTIL_PHP_CGI, row.ini, {"-T", "2"}, script, NOCTIL_EXTENSION, {}, kMysqliAndStub);
    EXPECT_EQ(ExitCode(run), 0) << run.output;
    // With -T php-cgi appends its timing, which differs from run to run, so the output is cut
    // before it. If that text is absent, find returns npos and substr keeps the whole output.
    EXPECT_EQ(run.output.substr(0, run.output.find("\nElapsed time")), row.output)
        << (row.ini.empty() ? "defaults" : row.ini[0]);
  }
}

TEST(StubTest, UserFunctionNamedLikeAHookedOneIsLeftAlone) {
  // No module list is given, so the stub is not loaded: PHP refuses to declare a function whose
  // name an internal one already has. The call must reach the script's own function and leave no
  // connect line.
  const RunResult run = RunPhp(NOCTIL_PHP, {}, {}, WriteScript("user_mysql", R"(<?php
function mysql_connect($server) { return "user:$server"; }
echo mysql_connect('h'), "\n";
)"));
  EXPECT_EQ(ExitCode(run), 0) << run.output;
  EXPECT_EQ(run.output, "user:h\n");
  ExpectLines(Describe(run), {"start", "end"}, "user function");
}

// --- the libraries' answers as error texts ---------------------------------------------------

// Each line of the script's output: the error type, message and stack that the handler set.
TEST(ErrorTextTest, LibraryAnswersBecomeTypeAndMessage) {
  // The order matters. The failed connects come before error_clear_last(), so the final line
  // speaks of the captures alone, and the last mysqli_connect leaves the error that the function
  // variant asks for. Settings and stub answers last until changed: ignore-empty is put back to 1
  // after its one use, while the two cubrid switches stay off, so captures that need cubrid's
  // detail belong before them.
  const std::string script = WriteScript("answers", R"(<?php
function capture($label, ...$args) {
  echo $label, ': ', json_encode(noctil_probe_capture_error(...$args)), "\n";
}
mysqli_report(MYSQLI_REPORT_OFF);
$refused = @new mysqli('127.0.0.1', 'u', 'p', 'd', 1);
$fresh = mysqli_init();
$pdo = new PDO('sqlite::memory:');
$pdo->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_SILENT);
$pdo_failed = $pdo->query('SELECT * FROM nope');
@pg_connect('host=127.0.0.1 port=1');
@mysqli_connect('127.0.0.1', 'u', 'p', 'd', 1);
error_clear_last();
capture('mysqli object', 'connect', 20, false, $refused);
capture('mysqli function', 'connect', 22, false);
capture('mysqli unreadable errno', 'sql', 22, false, null, $fresh);
noctil_probe_set('noctil.profile_mysqli_error_ignore_empty', 0);
capture('mysqli no detail, ignore-empty off', 'sql', 22, false, null, $fresh);
noctil_probe_set('noctil.profile_mysqli_error_ignore_empty', 1);
capture('pdo', 'sql', 30, $pdo_failed, $pdo);
capture('pgsql throws', 'connect', 40, false);
noctil_test_set_answer('oci_error', ['code' => 942, 'message' => 'ORA-00942']);
capture('oci8', 'sql', 50, false);
noctil_test_set_answer('oci_error', [904, 'x']);
capture('oci8 integer key', 'sql', 50, false);
noctil_test_set_answer('sqlsrv_errors', [[0 => '42S02', 'SQLSTATE' => '42S02', 1 => 208]]);
capture('sqlsrv', 'sql', 70, false);
noctil_test_set_answer('sqlsrv_errors', null);
capture('sqlsrv none', 'connect', 70, false);
capture('redis throws', 'sql', 80, false, new Redis());
noctil_test_set_answer('cubrid_error_code', -20);
noctil_test_set_answer('cubrid_error_msg', 'm');
capture('cubrid', 'sql', 90, false);
noctil_test_set_answer('cubrid_error_msg', str_repeat('z', 5000));
echo 'cubrid long: ', strlen(noctil_probe_capture_error('sql', 90, false)[1]), "\n";
capture('odbc empty state', 'sql', 110, false);
capture('mysql, no way to ask', 'sql', 10, false);
capture('mssql, no way to ask', 'connect', 60, false);
capture('thrown', 'sql', 30, null, null, null, new RuntimeException('boom'));
capture('true', 'sql', 90, true);
capture('null', 'sql', 90, null);
capture('not recorded', 'sql', 90, false, null, null, null, false);
capture('unknown library', 'sql', 100, false);
noctil_probe_set('noctil.profile_cubrid_error_info_enabled', 0);
capture('detail off', 'sql', 90, false);
noctil_probe_set('noctil.profile_cubrid_return_enabled', 0);
capture('failures off', 'sql', 90, false);
echo 'last error: ', json_encode(error_get_last()), "\n";
)");
  // Loads the probe in place of the extension. With all errors reported and displayed, a warning
  // raised while a library is asked for its error would land in the output and break the exact
  // comparison. pdo stands before pdo_sqlite, which depends on it.
  const RunResult run = RunPhp(NOCTIL_PHP, {"error_reporting=-1", "display_errors=1"}, {}, script,
                               NOCTIL_PROBE_EXTENSION, {},
                               {"mysqlnd", "mysqli", "pdo", "pdo_sqlite", "pgsql", "odbc",
                                "igbinary", "redis", NOCTIL_STUB_EXTENSION});
  EXPECT_EQ(ExitCode(run), 0) << run.output;
  // The code in parentheses comes from integer key 0: [904, 'x'] gives OCI8_SqlReturnFalse(904),
  // while an answer keyed 'code' gives the type without it. In the message, string keys are
  // written out as "key => value" and integer keys are dropped. The long cubrid text would be
  // "-20:" plus 5000 characters, 5004 in all, and is cut to 4096. Where a library throws on being
  // asked, pgsql falls back to the type's name and redis yields no error. A result of true or null
  // is no failure.
  EXPECT_EQ(run.output,
            "mysqli object: [\"MySQLi_DBConnectionReturnFalse(2002)\",\"2002:Connection "
            "refused\",null]\n"
            "mysqli function: [\"MySQLi_DBConnectionReturnFalse(2002)\",\"2002:Connection "
            "refused\",null]\n"
            "mysqli unreadable errno: [\"MySQLi_SqlReturnFalse\",\"MySQLi_SqlReturnFalse\",null]\n"
            "mysqli no detail, ignore-empty off: [null,null,null]\n"
            "pdo: [\"PDO_SqlReturnFalse(HY000)\",\"\\\"HY000\\\",1,\\\"no such table: "
            "nope\\\"\",null]\n"
            "pgsql throws: [\"PostgreSQL_DBConnectionReturnFalse\","
            "\"PostgreSQL_DBConnectionReturnFalse\",null]\n"
            "oci8: [\"OCI8_SqlReturnFalse\",\"code => 942,message => \\\"ORA-00942\\\"\",null]\n"
            "oci8 integer key: [\"OCI8_SqlReturnFalse(904)\",\"904,\\\"x\\\"\",null]\n"
            "sqlsrv: [\"SQLSRV_SqlReturnFalse(42S02)\",\"[ \\\"42S02\\\",SQLSTATE => "
            "\\\"42S02\\\",208 ]\",null]\n"
            "sqlsrv none: [\"SQLSRV_DBConnectionReturnFalse\",\"SQLSRV_DBConnectionReturnFalse\","
            "null]\n"
            "redis throws: [null,null,null]\n"
            "cubrid: [\"CUBRID_SqlReturnFalse(-20)\",\"-20:m\",null]\n"
            "cubrid long: 4096\n"
            "odbc empty state: [\"ODBC_SqlReturnFalse()\",\":\",null]\n"
            "mysql, no way to ask: [\"MySQL_SqlReturnFalse\",\"MySQL_SqlReturnFalse\",null]\n"
            "mssql, no way to ask: [\"Mssql_DBConnectionReturnFalse\","
            "\"Mssql_DBConnectionReturnFalse\",null]\n"
            "thrown: [\"PDO_SqlReturnFalse\",\"boom\",null]\n"
            "true: [null,null,null]\n"
            "null: [null,null,null]\n"
            "not recorded: [null,null,null]\n"
            "unknown library: [null,null,null]\n"
            "detail off: [\"CUBRID_SqlReturnFalse\",\"CUBRID_SqlReturnFalse\",null]\n"
            "failures off: [null,null,null]\n"
            "last error: null\n");
}

}  // namespace
