// The interpreter hooks, the engine-hook route and the extension's PHP functions in real
// interpreter runs. Each run's datagrams are caught by a receiver and taken apart; each message is
// described as one line:
//   "start", "end"
//   "10 <ErrorType> | <ErrorMessage>"  an error step
//   "11 <Title> | <Desc>"              a message step
//   "12 <Method>"                      a method, internal-method or session step
//                                      (" ! stack <Stack>" when it carries one)
//   "4 <Sql>", "14 <Sql> | <Param>"    an SQL step, "2 <Dbc>" a connect
// An expected line that ends in "*" matches every line that begins with what precedes it. In
// scripts, settings and lines, @FILE@ stands for the script's path and @TMP@ for a directory of
// the test's own. Unless a case uses the extension's own functions, its script also runs without
// the extension, and the output and exit code must be the same.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/tests/datagram/message_lines.h"
#include "php_noctil/tests/datagram/message_reader.h"
#include "php_noctil/tests/datagram/php_run.h"

namespace {

using php_noctil::testing::ExitCode;
using php_noctil::testing::ExpectLines;
using php_noctil::testing::Message;
using php_noctil::testing::ParseAll;
using php_noctil::testing::Replaced;
using php_noctil::testing::RunPhp;
using php_noctil::testing::RunResult;
using php_noctil::testing::WriteScript;

// Loaded beside the extension in both of RunCases' runs, so a script that calls a function of this
// library prints the same with and without the extension.
const std::vector<std::string> kStub = {NOCTIL_STUB_EXTENSION};
// pdo is named first because pdo_sqlite is a driver built on it.
const std::vector<std::string> kPdoSqlite = {"pdo", "pdo_sqlite"};

// The engine-hook route alone: the handlers stay the interpreter's.
const std::vector<std::string> kEngineRoute = {
    "noctil.ext.hook_overwrite_internal_function_enabled=0",
    "noctil.ext.hook_zend_execute_internal_enabled=1"};

// Gives an empty string for a text the message doesn't have, so a message with too few texts shows
// up as a line that differs instead of a read past the end of the vector.
std::string Text(const Message& m, size_t i) {
  return i < m.texts.size() ? m.texts[i] : std::string();
}

// Picks only the texts that tell steps of one type apart; the others have to be checked through a
// case's `check`. For example, a type 11 message with the texts "Compile file", "" and "/t/a.php"
// becomes "11 Compile file | /t/a.php": the text at index 1 is dropped.
std::string Describe(const Message& m) {
  switch (m.type) {
    case 1:
      return "start";
    case 255:
      return "end";
    case 2:
      return "2 " + Text(m, 0);
    case 4:
      return "4 " + Text(m, 1);
    case 14:
      return "14 " + Text(m, 1) + " | " + Text(m, 2);
    case 10:
      return "10 " + Text(m, 0) + " | " + Text(m, 1);
    case 11:
      return "11 " + Text(m, 0) + " | " + Text(m, 2);
    case 12:
      // The suffix depends on the text being there, so an expected line "12 slow" also asserts
      // that the step carries no stack.
      return "12 " + Text(m, 0) + (Text(m, 1).empty() ? "" : " ! stack " + Text(m, 1));
    default:
      // A type without a line format still yields a line, its bare number, so an unexpected
      // message breaks the comparison instead of vanishing from it.
      return std::to_string(m.type);
  }
}

// The lambda selects the overload that takes a single Message.
std::vector<std::string> Describe(const RunResult& run) {
  return php_noctil::testing::DescribeMessages(run, [](const Message& m) { return Describe(m); });
}

// The directory is made by the first call and shared by the later ones in this process; the
// process id in its name keeps test processes that run side by side apart. Doubled slashes are
// collapsed because the path ends up in expected lines: "/tmp/" and "/hooks-7" join to
// "/tmp//hooks-7", which becomes "/tmp/hooks-7".
std::string TempDirectory() {
  static const std::string dir = [] {
    std::string path =
        Replaced(::testing::TempDir() + "/hooks-" + std::to_string(getpid()), "//", "/");
    mkdir(path.c_str(), 0700);
    return path;
  }();
  return dir;
}

// Cases are filled in by position, so one that sets a late field has to spell out those before it.
// That is why the fatal-error cases carry `true, nullptr` ahead of their exit code 255.
struct Case {
  const char* name;
  std::vector<std::string> ini;
  std::string script;
  std::vector<std::string> messages;
  // Checked against the output when set (with "*" at the end: its beginning).
  std::string output = "";
  // Must be false for a script that calls the extension's own functions, since those don't exist
  // in the run without it.
  bool bare = true;  // also run without the extension and compare
  // For what a line can't show, such as indexes, parents, times and transaction ids. It runs even
  // when the lines did not match, so it has to guard its own indexing, with a size assertion or
  // at().
  std::function<void(const std::vector<Message>&)> check = nullptr;
  // PHP exits with 255 after a fatal error, so the cases that end in one expect that value.
  int exit_code = 0;
  bool one_transaction = true;  // every message under the run's first transaction id
};

// For each case, writes and runs the script with the extension, compares exit code, output and
// message lines, then repeats the run without the extension if the case allows it. The
// expectations made here don't stop the loop, so one failing case still lets the later ones run;
// `c.name` in the failure text tells them apart.
void RunCases(const std::vector<Case>& cases, const std::vector<std::string>& libraries = {}) {
  for (const Case& c : cases) {
    // The interpreter names the script by its path with repeated slashes collapsed.
    const std::string path = Replaced(WriteScript("hooks", ""), "//", "/");
    // Applied to script, settings, messages and output alike, so that both sides of each
    // comparison name the same paths.
    auto fill = [&](std::string text) {
      return Replaced(Replaced(text, "@FILE@", path), "@TMP@", TempDirectory());
    };
    // The script is written twice under one name. The first, empty write only yields the path,
    // which has to be known before @FILE@ can be replaced in the script's own text; this one puts
    // the real content there.
    WriteScript("hooks", fill(c.script));
    std::vector<std::string> ini;
    for (const std::string& setting : c.ini) ini.push_back(fill(setting));
    std::vector<std::string> messages;
    for (const std::string& line : c.messages) messages.push_back(fill(line));

    const RunResult run = RunPhp(NOCTIL_PHP, ini, {}, path, NOCTIL_EXTENSION, {}, libraries);
    EXPECT_EQ(ExitCode(run), c.exit_code) << c.name << ": " << run.output;
    // An empty expected output means "not checked", not "must print nothing". A case that needs
    // silence gets it only from the comparison with the run without the extension.
    if (!c.output.empty()) {
      EXPECT_TRUE(php_noctil::testing::LineMatches(run.output, fill(c.output)))
          << c.name << ": " << run.output;
    }
    std::vector<std::string> lines;
    if (c.one_transaction) {
      lines = Describe(run);
    } else {
      // Here the messages are described one by one, with no demand on their transaction ids,
      // because a script that begins a daemon transaction changes the id partway through the run.
      for (const Message& m : ParseAll(run.datagrams)) lines.push_back(Describe(m));
    }
    ExpectLines(lines, messages, c.name);
    if (c.check) c.check(ParseAll(run.datagrams));
    if (c.bare) {
      // Same settings, script path and libraries as before, so the extension is the only
      // difference between the two runs. The path matters because the interpreter prints it in its
      // error messages. Settings of an extension that isn't loaded have no effect.
      const RunResult bare = RunPhp(NOCTIL_PHP, ini, {}, path, "", {}, libraries);
      EXPECT_EQ(bare.output, run.output) << c.name << ": the script saw the extension";
      EXPECT_EQ(ExitCode(bare), ExitCode(run)) << c.name;
    }
  }
}

// The first message of `type`, or an empty one.
Message First(const std::vector<Message>& messages, int type) {
  // Messages are searched in order of arrival, which is not the order of their indexes: a method
  // step is sent when it ends, after the steps made inside it.
  for (const Message& m : messages) {
    if (m.type == type) return m;
  }
  // The failure is recorded without leaving the test, since a fatal assertion can't be used in a
  // function that returns a value. The caller goes on with the empty message, and its own
  // expectations may then fail as well.
  ADD_FAILURE() << "no message of type " << type;
  return Message{};
}

// --- errors, exceptions and compilations -------------------------------------------------------

TEST(ErrorHookTest, FatalAndUserErrorsBecomeErrorSteps) {
  // The fatal cases also run without the extension and must give the same output and exit code, so
  // recording an error may neither swallow it nor change how the script ends. An uncaught
  // exception gives two steps, one at the throw and one for the fatal error that follows, so
  // counting error steps does not count failures.
  RunCases({
      {"a user error, with the interpreter's own message after it",
       {},
       "<?php\ntrigger_error('boom', E_USER_ERROR);\n",
       {"start", "10 E_USER_ERROR | boom at [@FILE@:2]", "end"},
       "\nFatal error: boom in @FILE@ on line 2*",
       true,
       nullptr,
       255},
      {"a user warning makes no step",
       {},
       "<?php\ntrigger_error('careful', E_USER_WARNING);\necho \"on\\n\";\n",
       {"start", "end"},
       "\nWarning: careful in @FILE@ on line 2\non\n"},
      {"a user error handler that takes the error leaves nothing to the interpreter",
       {},
       "<?php\nset_error_handler(function ($n, $s) { echo \"handled $s\\n\"; return true; });\n"
       "trigger_error('boom', E_USER_ERROR);\necho \"after\\n\";\n",
       {"start", "end"},
       "handled boom\nafter\n"},
      {"the silence operator does not hide a fatal user error",
       {},
       "<?php\n@trigger_error('quiet', E_USER_ERROR);\n",
       {"start", "10 E_USER_ERROR | quiet at [@FILE@:2]", "end"},
       "",
       true,
       nullptr,
       255},
      {"an uncaught exception: its throw, then the fatal error the interpreter raises without "
       "stopping at once",
       {},
       "<?php\n\nthrow new RuntimeException('x');\n",
       {"start", "10 RuntimeException | x at [@FILE@:3]",
        "10 UNKNOWN_ERROR | Uncaught RuntimeException: x in @FILE@:3*", "end"},
       "\nFatal error: Uncaught RuntimeException: x*",
       true,
       nullptr,
       255},
      {"error steps off",
       {"noctil.ext.error_enabled=0"},
       "<?php\ntrigger_error('boom', E_USER_ERROR);\n",
       {"start", "end"},
       "",
       true,
       nullptr,
       255},
  });
}

// The __get case would print "get ..." if reading the exception's properties ran script code;
// expecting just "done" proves that it does not. In the case with an array as message, the text
// before " at" is empty, which leaves two spaces in the expected line. The last case throws twice
// and expects the other extension's counter to read 2, so its hook has to be called for each throw
// and not be replaced.
TEST(ExceptionHookTest, EveryThrowIsAnErrorStepReadWithoutScriptCode) {
  RunCases(
      {
          {"caught later",
           {},
           "<?php\n\ntry { throw new RuntimeException('x'); } catch (Exception $e) { echo "
           "\"c\\n\"; }\n",
           {"start", "10 RuntimeException | x at [@FILE@:3]", "end"},
           "c\n"},
          {"an engine error thrown and caught",
           {},
           "<?php\ntry { intdiv(1, 0); } catch (DivisionByZeroError $e) { echo \"c\\n\"; }\n",
           {"start", "10 DivisionByZeroError | Division by zero at [@FILE@:2]", "end"},
           "c\n"},
          {"a class with __get: no script code runs for the read",
           {},
           "<?php\nclass E extends Exception {\n  public function __get($n) { echo \"get $n\\n\"; "
           "return 'bad'; }\n}\ntry { throw new E('m'); } catch (E $e) {}\necho \"done\\n\";\n",
           {"start", "10 E | m at [@FILE@:5]", "end"},
           "done\n"},
          {"a message that is no string is left empty",
           {},
           "<?php\nclass M extends Exception {\n  public function __construct() { $this->message = "
           "['a']; }\n}\ntry { throw new M(); } catch (M $e) {}\n",
           {"start", "10 M |  at [@FILE@:5]", "end"}},
          {"another extension's exception hook still runs",
           {},
           "<?php\nfor ($i = 0; $i < 2; $i++) { try { throw new Exception('e'); } catch (Exception "
           "$e) {} }\necho noctil_test_exceptions_seen(), \"\\n\";\n",
           {"start", "10 Exception | e at [@FILE@:2]", "10 Exception | e at [@FILE@:2]", "end"},
           "2\n"},
      },
      kStub);
}

// Separates the switch from the threshold. With the switch on and a basetime of -1, even a
// compilation that takes no time is over the limit; with the default basetime these tiny files
// stay under it; with the switch off, -1 alone produces nothing. The files are created first
// because their paths are built into both the scripts and the expected lines.
TEST(CompileHookTest, SlowCompilationsBecomeMessageSteps) {
  const std::string included = TempDirectory() + "/included.php";
  // A path longer than the 2048 bytes the step keeps.
  std::string deep = TempDirectory() + "/deep";
  mkdir(deep.c_str(), 0700);
  // The path is built from many directories because a single name may not exceed 255 bytes on
  // common file systems, and mkdir makes one level at a time. Each round adds 201 bytes, so the
  // loop ends between 2100 and 2300: from 20 bytes, eleven rounds give 2231. That is past the
  // 2048-byte cut but well below the usual limit of 4096 for a whole path.
  while (deep.size() < 2100) {
    deep += "/" + std::string(200, 'd');
    mkdir(deep.c_str(), 0700);
  }
  // The directory alone is longer than 2048 bytes, so the cut falls inside it and the file's own
  // name never appears in the step.
  const std::string deep_file = deep + "/f.php";
  FILE* f = std::fopen(deep_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("<?php\n", f);
  std::fclose(f);
  f = std::fopen(included.c_str(), "w");
  std::fputs("<?php\n$x = 1;\n", f);
  std::fclose(f);

  // The main script is compiled before it runs, so its step comes first, ahead of the include and
  // the eval. The "(3)" in the eval's line is the script line that holds the eval call.
  RunCases({
      {"every file and evaluated string above a basetime below zero",
       {"noctil.profile_compile_file_enabled=1", "noctil.profile_compile_file_basetime=-1"},
       "<?php\ninclude '" + included + "';\neval('$y = 2;');\n",
       {"start", "11 Compile file | @FILE@", "11 Compile file | " + included,
        "11 Compile String | @FILE@(3) : eval()'d code", "end"}},
      {"a long file name is cut to 2048 bytes",
       {"noctil.profile_compile_file_enabled=1", "noctil.profile_compile_file_basetime=-1"},
       "<?php\ninclude '" + deep_file + "';\n",
       {"start", "11 Compile file | @FILE@", "11 Compile file | " + deep_file.substr(0, 2048),
        "end"}},
      {"quick compilations make no step at the default basetime",
       {"noctil.profile_compile_file_enabled=1"},
       "<?php\ninclude '" + included + "';\neval('$y = 2;');\n",
       {"start", "end"}},
      {"off by default",
       {"noctil.profile_compile_file_basetime=-1"},
       "<?php\ninclude '" + included + "';\n",
       {"start", "end"}},
  });
}

// --- method steps ------------------------------------------------------------------------------

const std::string kMethodTime = "noctil.profile_method_time=100";

// Sleeps of 150 ms put a function clearly over the limit in kMethodTime, while the quick ones stay
// far below it. Only one method step is open at a time: outer() covers both of its inner() calls,
// and inner() becomes a step only when called alone. In the recursion case down(2) opens the step
// and down(0) sleeps and closes it, which makes one "12 down" for three calls.
TEST(MethodStepTest, SlowFunctionsBecomeMethodSteps) {
  RunCases({
      {"a slow function, a quick one",
       {kMethodTime},
       "<?php\nfunction slow() { usleep(150000); }\nfunction quick() {}\nslow();\nquick();\n",
       {"start", "12 slow", "end"}},
      {"methods by their declaring class",
       {kMethodTime},
       "<?php\nclass A { static function s() { usleep(150000); }\n  function i() { "
       "usleep(150000); } }\nclass B extends A {}\nB::s();\n(new B())->i();\n",
       {"start", "12 A::s", "12 A::i", "end"}},
      {"calls inside a running step are no steps of their own",
       {kMethodTime},
       "<?php\nfunction inner() { usleep(150000); }\nfunction outer() { inner(); inner(); }\n"
       "outer();\ninner();\n",
       {"start", "12 outer", "12 inner", "end"}},
      {"recursion: the step ends with the innermost call",
       {kMethodTime},
       "<?php\nfunction down($n) { if ($n > 0) down($n - 1); else usleep(150000); }\n"
       "function late($n) { if ($n > 0) late($n - 1); if ($n == 2) usleep(150000); }\n"
       "down(2);\nlate(2);\n",
       // late's step ends with late(0): the usleep after it is in no step.
       {"start", "12 down", "end"}},
      {"the call stack with the stack switch on",
       {kMethodTime, "noctil.profile_method_stack_enabled=1"},
       "<?php\nfunction slow() { usleep(150000); }\nslow();\n",
       {"start", "12 slow ! stack slow() called at [@FILE@:2]\nslow() called at [@FILE@:3]\n",
        "end"}},
      {"method profiling off",
       {kMethodTime, "noctil.profile_method_enabled=0"},
       "<?php\nfunction slow() { usleep(150000); }\nslow();\n",
       {"start", "end"}},
      {"observer off",
       {kMethodTime, "noctil.ext.hook_zend_execute_ex_enabled=0"},
       "<?php\nfunction slow() { usleep(150000); }\nslow();\n",
       {"start", "end"}},
      {"a quick function still parents the steps sent while it runs",
       {kMethodTime},
       "<?php\nfunction quick() { file_get_contents(__FILE__); }\nquick();\n"
       "file_get_contents(__FILE__);\n",
       {"start", "11 file_get_contents() | @FILE@", "11 file_get_contents() | @FILE@", "end"},
       "",
       true,
       [](const std::vector<Message>& messages) {
         // quick() is under the limit and sends no step, yet it uses up a number. If the start has
         // index 10, quick() takes 10 and the file step inside it takes 11 with parent 10, so a
         // parent may point to a number that no step message carries.
         std::vector<Message> files;
         for (const Message& m : messages) {
           if (m.type == 11) files.push_back(m);
         }
         // Keeps the two reads below from going past the end; on failure it leaves only this
         // lambda.
         ASSERT_EQ(files.size(), 2u);
         // The method step took the number before the file step's.
         EXPECT_EQ(files[0].parent, files[0].index - 1);
         // At the top level no step runs: internal calls are not observed.
         EXPECT_EQ(files[1].parent, -1);
       }},
  });
}

// The file step arrives before the method step that encloses it, because a method step is sent
// when it ends. Its number, however, is taken when it begins, so the child has the higher index
// and can name its parent in advance.
TEST(MethodStepTest, StepTimesAndNumbers) {
  RunCases({{"elapsed time and numbering of a sent step",
             {kMethodTime},
             "<?php\nfunction slow() { usleep(150000); file_get_contents(__FILE__); }\nslow();\n",
             {"start", "11 file_get_contents() | @FILE@", "12 slow", "end"},
             "",
             true,
             [](const std::vector<Message>& messages) {
               const Message start = First(messages, 1);
               const Message method = First(messages, 12);
               const Message file = First(messages, 11);
               EXPECT_GE(method.elapsed, 150);
               // The start message doesn't advance the counter, so the first step of a request has
               // the same index as the start.
               EXPECT_EQ(method.index, start.index);
               EXPECT_EQ(method.parent, -1);
               EXPECT_EQ(file.parent, method.index);
               EXPECT_EQ(First(messages, 255).parent, -1) << "the step ended before the request";
             }}});
}

// --- internal-method steps (the engine-hook route) -----------------------------------------------

std::vector<std::string> InternalMethods(std::vector<std::string> more = {}) {
  // Works on a copy of the route's settings. The observer for script functions is switched off so
  // that no method steps of the script's own functions mix with those of internal calls, and the
  // time limit of 0 lets even the quickest internal call through.
  std::vector<std::string> ini = kEngineRoute;
  for (const char* s :
       {"noctil.ext.hook_zend_execute_ex_enabled=0", "noctil.profile_internal_method_enabled=1",
        "noctil.profile_internal_method_time=0",
        "noctil.profile_internal_method_param_enabled=1"}) {
    ini.push_back(s);
  }
  // Appended last on purpose: of two settings with the same name the later one holds, so a case
  // can override a default from above, for example a time limit of 1000 over the 0.
  ini.insert(ini.end(), more.begin(), more.end());
  return ini;
}

// Shows the text form of each kind of argument: 1.5 becomes "1.50", an array just "Array", null
// "Unknown type", and a string of 100 bytes keeps its first 64. Arguments after the tenth are left
// out without any mark. A call that has a step kind of its own, such as fopen, appears as that
// kind and not as a second step of type 12.
TEST(InternalMethodTest, ArgumentsAreWrittenIntoTheName) {
  RunCases({
      {"two arguments",
       InternalMethods(),
       "<?php\nstr_repeat('ab', 3);\n",
       {"start", "12 str_repeat(ab,3)", "end"}},
      {"argument text off",
       InternalMethods({"noctil.profile_internal_method_param_enabled=0"}),
       "<?php\nstr_repeat('ab', 3);\n",
       {"start", "12 str_repeat()", "end"}},
      {"the first ten of twelve",
       InternalMethods(),
       "<?php\nmax(1,2,3,4,5,6,7,8,9,10,11,12);\n",
       {"start", "12 max(1,2,3,4,5,6,7,8,9,10)", "end"}},
      {"a string cut to 64 bytes, and each kind",
       InternalMethods(),
       "<?php\n$s = str_repeat('y', 100);\n$n = null;\nserialize($n);\narray_keys([1], 1.5, "
       "true);\n"
       "array_search(false, ['x' => 1]);\nmd5($s);\n",
       {"start", "12 str_repeat(y,100)", "12 serialize(Unknown type)",
        "12 array_keys(Array,1.50,true)", "12 array_search(false,Array)",
        "12 md5(" + std::string(64, 'y') + ")", "end"}},
      {"no arguments of a function with a sensitive parameter",
       InternalMethods(),
       "<?php\npassword_verify('secret-pw', '$2y$04$abcdefghijklmnopqrstuv');\n",
       {"start", "12 password_verify()", "end"},
       "",
       true,
       [](const std::vector<Message>& messages) {
         // Looks through each text of every message, not just the method name, so the argument
         // can't slip out through the start, the end or another step either.
         for (const Message& m : messages) {
           for (const std::string& text : m.texts)
             EXPECT_EQ(text.find("secret-pw"), std::string::npos);
         }
       }},
      {"a call below the threshold",
       InternalMethods({"noctil.profile_internal_method_time=1000"}),
       "<?php\nstr_repeat('ab', 3);\n",
       {"start", "end"}},
      {"internal-method profiling off: only hooked calls are recorded",
       InternalMethods({"noctil.profile_internal_method_enabled=0"}),
       "<?php\nstrlen('x');\nfile_get_contents(__FILE__);\n",
       {"start", "11 file_get_contents() | @FILE@", "end"}},
      {"fclose passes the file gate and makes no step",
       InternalMethods(),
       "<?php\n$f = fopen(__FILE__, 'r');\nfclose($f);\n",
       {"start", "11 fopen() | @FILE@, r", "end"}},
  });
}

// Switching SQL steps off doesn't silence PDO on this route: the calls fall back to plain
// internal-method steps. Argument text is on in both cases, yet the fallback lines have empty
// parentheses, which keeps the connection string and the SQL out of the messages. With SQL steps
// on, the same calls give the connect and SQL steps instead.
TEST(InternalMethodTest, HookedCallsOfAClassSwitchedOffAreWrittenWithoutArguments) {
  RunCases({{"PDO with SQL steps off",
             InternalMethods({"noctil.ext.profile_sql_enabled=0"}),
             "<?php\n$db = new PDO('sqlite::memory:');\n$db->query('SELECT 1');\n",
             {"start", "12 PDO::__construct()", "12 PDO::query()", "end"}},
            {"PDO with SQL steps on",
             InternalMethods(),
             "<?php\n$db = new PDO('sqlite::memory:');\n$db->query('SELECT 1');\n",
             {"start", "2 sqlite::memory:", "4 SELECT 1", "end"}}},
           kPdoSqlite);
}

TEST(InternalMethodTest, AVeryLongNameIsCut) {
  // The prefix has 17 bytes and 1983 more are added, 2000 in all. The "*" in the expected line
  // checks only how the name begins, so the exact length is left to the check.
  RunCases({{"a 2000-byte function name",
             InternalMethods(),
             "<?php\n$f = 'noctil_test_long_' . str_repeat('x', 1983);\n$f(1);\n",
             {"start", "12 str_repeat(x,1983)", "12 noctil_test_long_x*", "end"},
             "",
             true,
             [](const std::vector<Message>& messages) {
               // Message 0 is the start and 1 the str_repeat that builds the name, so the long
               // call is at 2. After the cut to 918 bytes, 901 of the x's remain, and the argument
               // list that would follow the name is lost.
               const std::string method = Text(messages.at(2), 0);
               EXPECT_EQ(method.size(), 918u);
               EXPECT_EQ(method, "noctil_test_long_" + std::string(918 - 17, 'x'));
             }}},
           kStub);
}

// --- sessions ----------------------------------------------------------------------------------

TEST(SessionStepTest, EverySessionCallIsAStepNumberedOneAbove) {
  // The file calls before and after the session calls serve as markers, showing how far each
  // session call moves the counter.
  const std::string script =
      "<?php\nfile_get_contents(__FILE__);\nsession_start();\nsession_write_close();\n"
      "file_get_contents(__FILE__);\n";
  // Session files go to the test's own directory, and without cookies session_start has no cookie
  // header to send.
  const std::vector<std::string> session = {"session.save_path=@TMP@", "session.use_cookies=0"};
  // A session step skips one number. If the first file step is 10, the counter stands at 11;
  // session_start takes 12, session_write_close 14, and the last file step 15. Both routes have to
  // number the calls this way.
  auto numbers = [](const std::vector<Message>& messages) {
    std::vector<int> indexes;
    for (const Message& m : messages) {
      if (m.type == 11 || m.type == 12) indexes.push_back(m.index);
    }
    ASSERT_EQ(indexes.size(), 4u);
    EXPECT_EQ(indexes[1], indexes[0] + 2);
    EXPECT_EQ(indexes[2], indexes[1] + 2);
    EXPECT_EQ(indexes[3], indexes[2] + 1);
  };
  // Built from copies so that each variant differs from the next in just one respect: the route,
  // or the session switch.
  std::vector<std::string> engine = session;
  engine.insert(engine.end(), kEngineRoute.begin(), kEngineRoute.end());
  std::vector<std::string> engine_off = engine;
  engine_off.push_back("noctil.profile_session_enabled=0");
  std::vector<std::string> override_off = session;
  override_off.push_back("noctil.profile_session_enabled=0");
  const std::vector<std::string> lines = {"start",
                                          "11 file_get_contents() | @FILE@",
                                          "12 session_start",
                                          "12 session_write_close",
                                          "11 file_get_contents() | @FILE@",
                                          "end"};
  RunCases({
      {"handler route", session, script, lines, "", true, numbers},
      {"engine-hook route", engine, script, lines, "", true, numbers},
      {"the session switch holds on the engine-hook route only",
       engine_off,
       script,
       {"start", "11 file_get_contents() | @FILE@", "11 file_get_contents() | @FILE@", "end"}},
      {"the session switch does not hold on the handler route", override_off, script, lines},
  });
}

// --- both routes -------------------------------------------------------------------------------

TEST(EngineRouteTest, BothRoutesRecordTheSameSteps) {
  // One script each for SQL, for files and sockets, and for sessions. The SQL script binds its
  // parameters out of order, binds one by reference, passes values straight to execute and ends
  // with a query on a table that doesn't exist, so both routes have to agree on parameter handling
  // and on failure too.
  const std::vector<std::string> scripts = {
      "<?php\n$db = new PDO('sqlite::memory:');\n$db->exec('CREATE TABLE t (a, b)');\n"
      "$s = $db->prepare('INSERT INTO t VALUES (?, ?)');\n$s->bindValue(2, 'two');\n"
      "$s->bindValue(1, 'one');\n$s->execute();\n$q = $db->prepare('SELECT * FROM t WHERE a = "
      "?');\n"
      "$a = 'one';\n$q->bindParam(1, $a);\n$q->execute();\n$q->execute(['x']);\n"
      "$db->query('SELECT nope FROM nowhere');\n",
      "<?php\n$f = fopen(__FILE__, 'r');\nfclose($f);\nfile(__FILE__);\n"
      "file_put_contents('@TMP@/out', 'x');\nfile_get_contents('@TMP@/out');\n"
      "@fsockopen('127.0.0.1', 1);\n",
      "<?php\nsession_start();\nsession_write_close();\n",
  };
  // Parameter text is on so that the values bound to a statement take part in the comparison; the
  // observer is off so that only the two routes for internal calls are compared.
  const std::vector<std::string> common = {"noctil.profile_sql_param_enabled=1",
                                           "session.save_path=@TMP@", "session.use_cookies=0",
                                           "noctil.ext.hook_zend_execute_ex_enabled=0"};
  for (const std::string& text : scripts) {
    const std::string path =
        Replaced(WriteScript("routes", Replaced(text, "@TMP@", TempDirectory())), "//", "/");
    std::vector<std::string> ini;
    for (const std::string& s : common) ini.push_back(Replaced(s, "@TMP@", TempDirectory()));
    std::vector<std::string> engine = ini;
    engine.insert(engine.end(), kEngineRoute.begin(), kEngineRoute.end());
    const RunResult handlers = RunPhp(NOCTIL_PHP, ini, {}, path, NOCTIL_EXTENSION, {}, kPdoSqlite);
    const RunResult hooks = RunPhp(NOCTIL_PHP, engine, {}, path, NOCTIL_EXTENSION, {}, kPdoSqlite);
    // No lines are spelled out here: what the handler route records is the reference for the
    // engine-hook route. Both runs use the same script file, so the paths in their lines agree.
    const std::vector<std::string> expected = Describe(handlers);
    // A start and an end alone make two lines. Demanding more keeps the test from passing when
    // neither route records anything.
    EXPECT_GT(expected.size(), 2u) << text;
    ExpectLines(Describe(hooks), expected, text);
    EXPECT_EQ(hooks.output, handlers.output);
  }
}

TEST(EngineRouteTest, BothRoutesOnRecordEachCallOnce) {
  // kEngineRoute can't be used here because it switches the replaced handlers off. This list
  // leaves them at their default and adds the engine hook, so each call passes through both, and
  // recording it twice would show up as an extra line.
  std::vector<std::string> both = {"noctil.ext.hook_zend_execute_internal_enabled=1",
                                   "noctil.ext.hook_zend_execute_ex_enabled=0",
                                   "session.save_path=@TMP@", "session.use_cookies=0"};
  RunCases({{"wrapped calls are left to their wrappers",
             both,
             "<?php\nfile_get_contents(__FILE__);\nsession_start();\n",
             {"start", "11 file_get_contents() | @FILE@", "12 session_start", "end"}}});
}

TEST(EngineRouteTest, TableHashesAreTheInterpretersOwn) {
  // Prints "many" in place of the count once more than 100 entries were checked, so the tables can
  // grow without a change here. A smaller count is printed as a number, and the names of wrong
  // entries follow the space.
  const std::string script =
      "<?php\n[$checked, $wrong] = noctil_probe_hook_hashes();\necho $checked > 100 ? 'many' : "
      "$checked, ' ', implode(',', $wrong), \"\\n\";\n";
  const RunResult run =
      RunPhp(NOCTIL_PHP, {}, {}, WriteScript("hashes", script), NOCTIL_PROBE_EXTENSION, {},
             {"pdo", "pdo_sqlite", "mysqlnd", "mysqli", "pgsql", "odbc", "igbinary", "redis",
              "curl", "sockets", NOCTIL_STUB_EXTENSION});
  // Nothing between the space and the line end means that the list of wrong entries is empty.
  EXPECT_EQ(run.output, "many \n");
}

// --- the extension's PHP functions -------------------------------------------------------------

TEST(PhpFunctionTest, UserSteps) {
  // None of these cases runs without the extension, because the scripts call its functions. Only
  // the latest begin is remembered: after begins for a and b, the first end closes b and the
  // second sends nothing, so a never gets an end. A begin that fails on its argument opens no
  // step, which is why the end after it is silent as well.
  RunCases({
      {"begin and end, with the call stack",
       {},
       "<?php\nnoctil_begin_user_step('s');\nnoctil_end_user_step();\n",
       {"start", "11 Start USER STEP | s",
        "11 End USER STEP | s\nnoctil_end_user_step() called at [@FILE@:3]\n", "end"},
       "",
       false},
      {"without the call stack, and a name cut at a zero byte",
       {},
       "<?php\nnoctil_begin_user_step(\"s\\0t\", false);\nusleep(20000);\n"
       "noctil_end_user_step();\n",
       {"start", "11 Start USER STEP | s", "11 End USER STEP | s", "end"},
       "",
       false,
       [](const std::vector<Message>& messages) {
         // Message 0 is the request's start, so the begin is at 1 and the end at 2.
         const Message begin = messages.at(1);
         const Message end = messages.at(2);
         EXPECT_EQ(begin.elapsed, 0);
         // The script sleeps for 20000 microseconds between begin and end, which is 20 ms.
         EXPECT_GE(end.elapsed, 20);
         // The start time comes from the request's epoch and the monotonic clock, the end's from
         // the wall clock: each is rounded to ms on its own.
         EXPECT_GE(end.time + 2, begin.time + end.elapsed) << "the end carries the time of the end";
       }},
      {"an empty name",
       {},
       "<?php\nnoctil_begin_user_step('', false);\nnoctil_end_user_step();\n",
       {"start", "11 Start USER STEP | Unknown", "11 End USER STEP | Unknown", "end"},
       "",
       false},
      {"an end without a begin, and a second end",
       {},
       "<?php\nnoctil_end_user_step();\nnoctil_begin_user_step('a', false);\n"
       "noctil_begin_user_step('b', false);\nnoctil_end_user_step();\nnoctil_end_user_step();\n",
       {"start", "11 Start USER STEP | a", "11 Start USER STEP | b", "11 End USER STEP | b", "end"},
       "",
       false},
      {"a wrong argument: the interpreter's error and nothing else",
       {},
       "<?php\ntry { noctil_begin_user_step([]); } catch (TypeError $e) { echo get_class($e), "
       "\"\\n\"; }\nnoctil_end_user_step();\n",
       {"start",
        "10 TypeError | noctil_begin_user_step(): Argument #1 ($name) must be of type "
        "string, array given at [@FILE@:2]",
        "end"},
       "TypeError\n",
       false},
  });
}

// Beginning a daemon transaction sends a second start under a new id, and that id stays in force
// after the transaction ends. The run's own end therefore carries the daemon's id, and the id of
// the first start never gets an end. That is why these cases set `one_transaction` to false.
TEST(PhpFunctionTest, DaemonTransactions) {
  RunCases({
      {"a transaction of its own, then the run's own end for its id",
       {},
       "<?php\nnoctil_begin_daemon_tx('job');\nfile_get_contents(__FILE__);\n"
       "noctil_end_daemon_tx();\n",
       {"start", "start", "11 file_get_contents() | @FILE@", "end", "end"},
       "",
       false,
       [](const std::vector<Message>& messages) {
         // The checks below index up to message 4, so the count has to hold first.
         ASSERT_EQ(messages.size(), 5u);
         EXPECT_NE(messages[1].txid, messages[0].txid);
         for (size_t i = 2; i < 5; ++i) EXPECT_EQ(messages[i].txid, messages[1].txid);
         EXPECT_EQ(Text(messages[1], 0), "CLI");
         EXPECT_EQ(Text(messages[1], 1), "job");
         // The name is in the transaction's end as well as in its start, so either message alone
         // tells which job it belongs to.
         EXPECT_EQ(Text(messages[3], 1), "job");
       },
       0,
       false},
      {"an empty name leaves the URI empty",
       {},
       "<?php\nnoctil_begin_daemon_tx('');\nnoctil_end_daemon_tx();\n",
       {"start", "start", "end", "end"},
       "",
       false,
       [](const std::vector<Message>& messages) { EXPECT_EQ(Text(messages.at(1), 1), ""); },
       0,
       false},
  });
  // With the extension switched off nothing is sent, not even a start with no process id.
  const RunResult off = RunPhp(NOCTIL_PHP, {"noctil.enabled=0"}, {},
                               WriteScript("daemon",
                                           "<?php\nnoctil_begin_daemon_tx('job');\n"
                                           "noctil_end_daemon_tx();\necho 'ok';\n"));
  // The functions still exist and can be called when the extension is disabled, so the script runs
  // through to its echo.
  EXPECT_EQ(off.output, "ok");
  EXPECT_TRUE(off.datagrams.empty());
}

TEST(PhpFunctionTest, ResultsOfTheOtherFunctions) {
  // `script` is the body only; the opening tag is added when it is written to disk. `output` is
  // compared whole, so a stray notice or warning fails the case too.
  struct Result {
    const char* name;
    std::vector<std::string> ini;
    std::string script;
    std::string output;
  };
  const std::vector<std::string> traced = {"noctil.mtrace_enabled=1", "noctil.mtrace_rate=100"};
  // Differs from `traced` by one setting, so a missing x-nctl-sp1 in the result can come only from
  // that switch.
  std::vector<std::string> no_service_header = traced;
  no_service_header.push_back("noctil.stat_mtrace_enabled=0");
  // The headers are compared as a joined list of keys, which fixes their order as well as their
  // names. In the reflection case "12 1" is not the number twelve: it is 1 required parameter out
  // of 2 for the first function, then 1 required for the second.
  const std::vector<Result> results = {
      {"hello", {}, "echo noctil_hello_world();", "Hello World"},
      {"trace headers in order", traced, "echo implode(',', array_keys(noctil_mtrace_getopt()));",
       "traceparent,x-nctl-po,x-nctl-sp1,x-nctl-mst"},
      {"without the service header", no_service_header,
       "echo implode(',', array_keys(noctil_mtrace_getopt()));",
       "traceparent,x-nctl-po,x-nctl-mst"},
      {"a new span for each call", traced,
       "$a = noctil_mtrace_getopt(); $b = noctil_mtrace_getopt();\n"
       "echo $a['traceparent'] !== $b['traceparent'] ? 'new' : 'same', ' ',\n"
       "  $a['x-nctl-mst'] !== $b['x-nctl-mst'] ? 'new' : 'same';",
       "new new"},
      {"no headers untraced", {}, "var_dump(noctil_mtrace_getopt());", "array(0) {\n}\n"},
      {"mtid untraced", {}, "var_dump(noctil_mtid());", "NULL\n"},
      {"mtid traced", traced, "echo noctil_mtid() !== 0 ? 'id' : 'zero';", "id"},
      {"reflection",
       {},
       "$f = new ReflectionFunction('noctil_begin_user_step');\n"
       "echo $f->getNumberOfRequiredParameters(), $f->getNumberOfParameters(), ' ',\n"
       "  (new ReflectionFunction('noctil_begin_daemon_tx'))->getNumberOfRequiredParameters();",
       "12 1"},
  };
  // These scripts run only with the extension, which provides the functions they call, and the
  // messages they cause are not looked at.
  for (const Result& r : results) {
    const RunResult run =
        RunPhp(NOCTIL_PHP, r.ini, {}, WriteScript("functions", "<?php\n" + r.script + "\n"));
    EXPECT_EQ(run.output, r.output) << r.name;
  }
}

}  // namespace
