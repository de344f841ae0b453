// Outgoing HTTP calls, files and sockets in real interpreter runs. The scripts call a web server
// that the test starts itself (php -S on a free port of 127.0.0.1 with the router below): it
// answers the status its path names (/status/404), sleeps on /slow/<ms>, and echoes the request
// headers it got. Each run's datagrams are caught by a receiver and taken apart; each message is
// described as one line:
//   "start", "end"
//   "11 <Hash> | <Desc>"   a message step
//   "7 <Url>"              an HTTP-call step
// followed by " ! <ErrorType> ! <ErrorMessage>" when the step failed. An expected line that ends
// in "*" matches every line that begins with what precedes it. In scripts, @PORT@ stands for the
// server's port and @TMP@ for a file of the test's own.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/tests/child_process.h"
#include "php_noctil/tests/datagram/message_lines.h"
#include "php_noctil/tests/datagram/message_reader.h"
#include "php_noctil/tests/datagram/php_run.h"

namespace {

using php_noctil::testing::ChildProcess;
using php_noctil::testing::ExitCode;
using php_noctil::testing::ExpectLines;
using php_noctil::testing::LineMatches;
using php_noctil::testing::Message;
using php_noctil::testing::ParseAll;
using php_noctil::testing::Replaced;
using php_noctil::testing::RunPhp;
using php_noctil::testing::RunResult;
using php_noctil::testing::WriteScript;

const std::vector<std::string> kCurl = {"curl"};
const std::vector<std::string> kCurlAndSockets = {"curl", "sockets"};

const char* kRouter = R"(<?php
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
if (preg_match('#^/status/(\d+)$#', $path, $m)) http_response_code((int) $m[1]);
if (preg_match('#^/slow/(\d+)$#', $path, $m)) usleep((int) $m[1] * 1000);
foreach (getallheaders() as $name => $value) echo "$name: $value\n";
)";

std::string Describe(const Message& m) {
  if (m.type == 1) return "start";
  if (m.type == 255) return "end";
  auto text = [&](size_t i) { return i < m.texts.size() ? m.texts[i] : std::string(); };
  if (m.type == 11) {
    EXPECT_EQ(text(1), "") << "a message step's Value";
    return "11 " + text(0) + " | " + text(2);
  }
  if (m.type != 7) return std::to_string(m.type);
  std::string line = "7 " + text(0);
  if (!text(2).empty() || !text(3).empty()) line += " ! " + text(2) + " ! " + text(3);
  if (!text(4).empty()) line += " ! stack " + text(4);
  return line;
}

std::vector<std::string> Describe(const RunResult& run) {
  return php_noctil::testing::DescribeMessages(run, [](const Message& m) { return Describe(m); });
}

// The lines of `text` that begin with `prefix`, in any case.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (strncasecmp(line.c_str(), prefix.c_str(), prefix.size()) == 0) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

using Check = std::function<void(const std::vector<Message>& messages, const std::string& output)>;

struct Case {
  const char* name;
  std::vector<std::string> ini;
  std::string script;
  std::vector<std::string> messages;
  Check check = nullptr;  // further checks, when the lines do not show what matters
};

class HttpcTest : public ::testing::Test {
 protected:
  // The server starts with the suite's first test, so that a failure to start fails that test.
  void SetUp() override {
    if (server_ != nullptr) return;
    const std::string router = WriteScript("router", kRouter);
    server_ = new ChildProcess({NOCTIL_PHP, "-n", "-S", "127.0.0.1:0", router});
    ASSERT_TRUE(server_->WaitForOutput(") started", 5000)) << server_->output();
    const std::string& log = server_->output();
    const size_t at = log.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << log;
    port_ = std::stoi(log.substr(at + 17));
    tmp_ = ::testing::TempDir() + "/httpc-data-" + std::to_string(getpid()) + ".txt";
    std::ofstream(tmp_) << "line one\nline two\n";
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      kill(server_->pid(), SIGTERM);
      server_->Finish();
    }
    delete server_;
    server_ = nullptr;
    unlink(tmp_.c_str());
  }

  static std::string Script(const std::string& name, const std::string& body) {
    const std::string text = Replaced(body, "@PORT@", std::to_string(port_));
    return WriteScript(name, Replaced(text, "@TMP@", tmp_));
  }
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static RunResult Run(const std::vector<std::string>& ini, const std::string& script,
                       const std::string& extension = NOCTIL_EXTENSION) {
    return RunPhp(NOCTIL_PHP, ini, {}, script, extension, {}, kCurlAndSockets);
  }

  // Each case runs on both routes to the recorders: the handler wrappers (the default) and the
  // engine hooks, which must record the same messages.
  static void RunCases(const std::vector<Case>& cases) {
    const std::vector<std::string> engine_route = {
        "noctil.ext.hook_overwrite_internal_function_enabled=0",
        "noctil.ext.hook_zend_execute_internal_enabled=1"};
    for (const Case& c : cases) {
      for (const bool engine : {false, true}) {
        std::vector<std::string> ini = c.ini;
        if (engine) ini.insert(ini.end(), engine_route.begin(), engine_route.end());
        const std::string name = std::string(c.name) + (engine ? " (engine-hook route)" : "");
        const RunResult run = Run(ini, Script("httpc", c.script));
        EXPECT_EQ(ExitCode(run), 0) << name << ": " << run.output;
        std::vector<std::string> expected = c.messages;
        for (std::string& line : expected) line = Replaced(line, "@PORT@", std::to_string(port_));
        for (std::string& line : expected) line = Replaced(line, "@TMP@", tmp_);
        ExpectLines(Describe(run), expected, name);
        if (c.check) c.check(ParseAll(run.datagrams), run.output);
      }
    }
  }

  static ChildProcess* server_;
  static int port_;
  static std::string tmp_;
};

ChildProcess* HttpcTest::server_ = nullptr;
int HttpcTest::port_ = 0;
std::string HttpcTest::tmp_;

// --- curl ------------------------------------------------------------------------------------

TEST_F(HttpcTest, EachExecIsAStepWithTheUrlSetLast) {
  RunCases({
      {"init with a URL, then exec",
       {},
       R"(<?php
$h = curl_init('http://127.0.0.1:@PORT@/slow/100');
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
curl_exec($h);
)",
       {"start", "11 CURL_INIT | http://127.0.0.1:@PORT@/slow/100",
        "7 http://127.0.0.1:@PORT@/slow/100", "end"},
       [](const std::vector<Message>& m, const std::string&) {
         ASSERT_EQ(m.size(), 4u);
         EXPECT_EQ(m[1].elapsed, 0) << "a URL set is a step of no length";
         EXPECT_GE(m[2].elapsed, 100) << "the exec lasts as long as the server sleeps";
         EXPECT_EQ(m[2].texts.at(1), "") << "no span id without distributed tracing";
       }},
      {"URLs set by option, singly and in an array",
       {},
       R"(<?php
$h = curl_init();
curl_setopt($h, CURLOPT_URL, 'http://127.0.0.1:@PORT@/a');
curl_setopt_array($h, [CURLOPT_RETURNTRANSFER => true, CURLOPT_URL => 'http://127.0.0.1:@PORT@/b']);
curl_setopt_array($h, [CURLOPT_RETURNTRANSFER => true]);
curl_exec($h);
curl_exec($h);
)",
       {"start", "11 CURL_SET_OPT | http://127.0.0.1:@PORT@/a",
        "11 CURL_SETOPT_ARRAY | http://127.0.0.1:@PORT@/b", "7 http://127.0.0.1:@PORT@/b",
        "7 http://127.0.0.1:@PORT@/b", "end"}},
      // One URL per request: the step reports the URL set last, on whichever handle.
      {"two handles",
       {},
       R"(<?php
$a = curl_init('http://127.0.0.1:@PORT@/a');
$b = curl_init('http://127.0.0.1:@PORT@/b');
curl_setopt($a, CURLOPT_RETURNTRANSFER, true);
curl_exec($a);
$c = curl_init();
curl_setopt($c, CURLOPT_URL, 5);
curl_exec($a);
)",
       {"start", "11 CURL_INIT | http://127.0.0.1:@PORT@/a",
        "11 CURL_INIT | http://127.0.0.1:@PORT@/b", "7 http://127.0.0.1:@PORT@/b", "7 ", "end"}},
      {"credentials in URLs are masked",
       {},
       R"(<?php
$h = curl_init('https://u:pw@127.0.0.1:@PORT@/');
curl_exec($h);
$h = curl_init();
curl_setopt_array($h, [CURLOPT_URL => 'u:p@ss@127.0.0.1:@PORT@/x', CURLOPT_RETURNTRANSFER => 1]);
)",
       {"start", "11 CURL_INIT | https://u:********@127.0.0.1:@PORT@/",
        "7 https://u:********@127.0.0.1:@PORT@/ ! HttpConnectionReturnFalse(35) ! 35:*",
        "11 CURL_SETOPT_ARRAY | u:********@127.0.0.1:@PORT@/x", "end"}},
  });
}

TEST_F(HttpcTest, FailuresCarryCurlsErrorOrTheHttpStatus) {
  const char* refused = "<?php curl_exec(curl_init('http://127.0.0.1:1/'));\n";
  const char* not_found = R"(<?php
$h = curl_init('http://127.0.0.1:@PORT@/status/404');
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
curl_exec($h);
)";
  RunCases({
      {"refused connection",
       {},
       refused,
       {"start", "11 CURL_INIT | http://127.0.0.1:1/",
        "7 http://127.0.0.1:1/ ! HttpConnectionReturnFalse(7) ! 7:Failed to connect to 127.0.0.1 "
        "port 1 *",
        "end"}},
      {"refused connection, no detail asked",
       {"noctil.profile_curl_error_info_enabled=0"},
       refused,
       {"start", "11 CURL_INIT | http://127.0.0.1:1/",
        "7 http://127.0.0.1:1/ ! HttpConnectionReturnFalse ! HttpConnectionReturnFalse", "end"}},
      {"refused connection, results not looked at",
       {"noctil.profile_curl_return_enabled=0"},
       refused,
       {"start", "11 CURL_INIT | http://127.0.0.1:1/", "7 http://127.0.0.1:1/", "end"}},
      {"server error",
       {},
       not_found,
       {"start", "11 CURL_INIT | http://127.0.0.1:@PORT@/status/404",
        "7 http://127.0.0.1:@PORT@/status/404 ! HttpConnectionServerError(404) ! url => "
        "\"http://127.0.0.1:@PORT@/status/404\",content_type => *",
        "end"},
       [](const std::vector<Message>& m, const std::string&) {
         ASSERT_EQ(m.size(), 4u);
         EXPECT_NE(m[2].texts.at(3).find(",http_code => 404,"), std::string::npos);
       }},
      {"server error, no detail asked",
       {"noctil.profile_curl_error_info_enabled=0"},
       not_found,
       {"start", "11 CURL_INIT | http://127.0.0.1:@PORT@/status/404",
        "7 http://127.0.0.1:@PORT@/status/404", "end"}},
      {"a status below 400 is no error",
       {},
       R"(<?php
$h = curl_init('http://127.0.0.1:@PORT@/status/399');
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
curl_exec($h);
)",
       {"start", "11 CURL_INIT | http://127.0.0.1:@PORT@/status/399",
        "7 http://127.0.0.1:@PORT@/status/399", "end"}},
  });
}

// The transfer information of a failed request is sent without the lines it was sent with and
// with every URL masked, and no secret of the request reaches any datagram.
TEST_F(HttpcTest, NoSecretOfARequestLeavesTheProcess) {
  const std::string script = Script("secrets", R"(<?php
$h = curl_init('http://u:hunter2@127.0.0.1:@PORT@/status/404?x=1');
curl_setopt_array($h, [CURLOPT_RETURNTRANSFER => true, CURLINFO_HEADER_OUT => true,
                       CURLOPT_HTTPHEADER => ['Authorization: Bearer s3cret', 'Cookie: sid=c00kie']]);
$body = curl_exec($h);
echo substr_count($body, 's3cret'), substr_count(curl_getinfo($h, CURLINFO_HEADER_OUT), 's3cret');
$long = curl_init('http://127.0.0.1:@PORT@/status/500?' . str_repeat('q', 6000));
curl_setopt($long, CURLOPT_RETURNTRANSFER, true);
curl_exec($long);
)");
  const RunResult run = Run({"noctil.mtrace_enabled=1", "noctil.mtrace_rate=100"}, script);
  EXPECT_EQ(ExitCode(run), 0) << run.output;
  EXPECT_EQ(run.output, "11") << "the script's request went out as it was set";
  const std::vector<Message> messages = ParseAll(run.datagrams);
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[1].texts.at(2), Url("/status/404?x=1").insert(7, "u:********@"));
  EXPECT_EQ(messages[2].texts.at(0), Url("/status/404?x=1").insert(7, "u:********@"));
  EXPECT_EQ(messages[2].texts.at(2), "HttpConnectionServerError(404)");
  EXPECT_NE(messages[2].texts.at(3).find("url => \"http://u:********@127.0.0.1:"),
            std::string::npos);
  EXPECT_EQ(messages[2].texts.at(3).find("request_header"), std::string::npos);
  EXPECT_EQ(messages[4].texts.at(2), "HttpConnectionServerError(500)");
  EXPECT_EQ(messages[4].texts.at(3).size(), 4096u) << "the message is cut to its bound";
  for (const std::string& datagram : run.datagrams) {
    for (const char* secret : {"hunter2", "s3cret", "c00kie", "dTpodW50ZXIy"}) {
      EXPECT_EQ(datagram.find(secret), std::string::npos) << secret;
    }
  }
}

// A false result without an error number: curl answers 0 for a handle that never failed. Each
// line of the output is the HTTP-call step's [error type, error message, stack].
TEST_F(HttpcTest, FalseWithoutAnErrorNumberFollowsTheIgnoreEmptySwitch) {
  const std::string script = Script("answers", R"(<?php
function capture($label, ...$args) {
  echo $label, ': ', json_encode(noctil_probe_capture_httpc(...$args)), "\n";
}
$fresh = curl_init();
capture('fresh handle', false, $fresh);
capture('no handle', false);
capture('true', true, $fresh);
capture('not recorded', false, $fresh, false);
noctil_probe_set('noctil.profile_curl_error_ignore_empty', 0);
capture('fresh handle, ignore-empty off', false, $fresh);
echo 'last error: ', json_encode(error_get_last()), "\n";
)");
  const RunResult run = RunPhp(NOCTIL_PHP, {}, {}, script, NOCTIL_PROBE_EXTENSION, {}, kCurl);
  EXPECT_EQ(ExitCode(run), 0) << run.output;
  EXPECT_EQ(run.output,
            "fresh handle: [\"HttpConnectionReturnFalse\",\"HttpConnectionReturnFalse\",null]\n"
            "no handle: [\"HttpConnectionReturnFalse\",\"HttpConnectionReturnFalse\",null]\n"
            "true: [null,null,null]\n"
            "not recorded: [null,null,null]\n"
            "fresh handle, ignore-empty off: [null,null,null]\n"
            "last error: null\n");
}

TEST_F(HttpcTest, MultiTransferIsOneStepUpToItsClose) {
  RunCases({
      {"three execs and a select",
       {},
       R"(<?php
$m = curl_multi_init();
$h = curl_init('http://127.0.0.1:@PORT@/slow/50');
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
curl_multi_add_handle($m, $h);
curl_multi_exec($m, $running);
curl_multi_select($m, 1.0);
curl_multi_exec($m, $running);
curl_multi_exec($m, $running);
curl_multi_close($m);
curl_multi_close(curl_multi_init());
curl_exec($h);
)",
       {"start", "11 CURL_INIT | http://127.0.0.1:@PORT@/slow/50", "7 CURL_MULTI", "7 ", "end"}},
      {"a transfer run to its end, after a failed exec",
       {},
       R"(<?php
curl_exec(curl_init('http://127.0.0.1:1/'));
$m = curl_multi_init();
$h = curl_init('http://127.0.0.1:@PORT@/slow/200');
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
curl_multi_add_handle($m, $h);
do {
  curl_multi_exec($m, $running);
  if ($running) curl_multi_select($m, 1.0);
} while ($running);
curl_multi_remove_handle($m, $h);
curl_multi_close($m);
)",
       {"start", "11 CURL_INIT | http://127.0.0.1:1/", "7 http://127.0.0.1:1/ ! *",
        "11 CURL_INIT | http://127.0.0.1:@PORT@/slow/200", "7 CURL_MULTI", "end"},
       [](const std::vector<Message>& m, const std::string&) {
         ASSERT_EQ(m.size(), 6u);
         EXPECT_GE(m[4].elapsed, 200) << "from the first multi call to the end of the last";
       }},
      {"a transfer left open sends nothing",
       {},
       R"(<?php
$m = curl_multi_init();
curl_multi_exec($m, $running);
)",
       {"start", "end"}},
  });
}

// The lines the request went out with (the script prints curl's own record of them), for the
// trace headers; each trace line appears once, after the script's.
TEST_F(HttpcTest, TraceHeadersJoinTheScriptsHeaderLines) {
  const std::vector<std::string> traced = {"noctil.mtrace_enabled=1", "noctil.mtrace_rate=100"};
  auto script = [](const std::string& set_headers) {
    return R"(<?php
$h = curl_init('http://127.0.0.1:@PORT@/');
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
curl_setopt($h, CURLINFO_HEADER_OUT, true);
)" + set_headers +
           R"(
$body = curl_exec($h);
echo curl_getinfo($h, CURLINFO_HEADER_OUT), "--\n", $body;
)";
  };
  const std::string with_a = script("curl_setopt($h, CURLOPT_HTTPHEADER, ['A: b']);");
  // The request's lines: the script's and the trace lines in their order; traceparent's span id
  // is the step's.
  auto sent = [](std::vector<std::string> want) -> Check {
    return [want](const std::vector<Message>& m, const std::string& output) {
      const std::string request = output.substr(0, output.find("--\n"));
      std::vector<std::string> lines;
      for (const char* prefix : {"a:", "x-caller", "x-nctl-", "traceparent", "stringable"}) {
        for (const std::string& line : LinesStarting(request, prefix)) lines.push_back(line);
      }
      ASSERT_EQ(lines.size(), want.size()) << output;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(LineMatches(lines[i], want[i])) << lines[i] << " against " << want[i];
      }
      const std::vector<std::string> parent = LinesStarting(request, "traceparent: ");
      if (parent.empty()) return;
      ASSERT_EQ(m.size(), 4u);
      const std::string span = parent[0].substr(13 + 36, 16);
      EXPECT_EQ(m[2].texts.at(1),
                std::to_string(static_cast<int64_t>(std::stoull(span, nullptr, 16))));
      // The server got the same lines.
      EXPECT_NE(output.find("\n" + parent[0] + "\n"), std::string::npos) << output;
    };
  };
  const std::vector<std::string> trace_lines = {"x-nctl-mst: *", "x-nctl-sp1: ver1.0,*",
                                                "x-nctl-po: 0,0,0", "traceparent: 00-*"};
  std::vector<std::string> a_and_trace = {"A: b"};
  a_and_trace.insert(a_and_trace.end(), trace_lines.begin(), trace_lines.end());
  const std::vector<std::string> steps = {"start", "11 CURL_INIT | http://127.0.0.1:@PORT@/",
                                          "7 http://127.0.0.1:@PORT@/", "end"};
  RunCases({
      {"the script's line, then the trace lines", traced, with_a, steps, sent(a_and_trace)},
      {"no header list: the lines that curl_init set", traced, script(""), steps,
       sent(trace_lines)},
      {"a list in an option array", traced,
       script("curl_setopt_array($h, [CURLOPT_HTTPHEADER => ['A: b']]);"), steps,
       sent(a_and_trace)},
      {"the script sends a caller header itself", traced,
       script("curl_setopt($h, CURLOPT_HTTPHEADER, ['A: b', 'x-nctl-mst: 1']);"), steps,
       sent({"A: b", "x-nctl-mst: 1"})},
      {"the prefix test is exact in case", traced,
       script("curl_setopt($h, CURLOPT_HTTPHEADER, ['X-NCTL-MST: 1']);"), steps,
       sent({"X-NCTL-MST: 1", "x-nctl-mst: *", "x-nctl-sp1: *", "x-nctl-po: *", "traceparent: *"})},
      // The extension's own curl_setopt re-enters the wrapper; without the guard the lines, which
      // hold no "x-nctl-" now, would be injected again and again.
      {"header names without the prefix",
       {"noctil.mtrace_enabled=1", "noctil.mtrace_rate=100", "noctil.mtrace_caller_key=X-Caller",
        "noctil.mtrace_spec_key1=", "noctil.mtrace_poid_key=", "max_execution_time=20"},
       with_a,
       steps,
       sent({"A: b", "X-Caller: *", "traceparent: *"})},
      {"a line the extension cannot copy leaves the list as the script set it", traced,
       "<?php class L { function __toString(): string { return 'Stringable: 1'; } } ?>" +
           script("curl_setopt($h, CURLOPT_HTTPHEADER, ['A: b', new L()]);"),
       steps, sent({"A: b", "Stringable: 1"})},
      {"distributed tracing off", {}, with_a, steps, sent({"A: b"})},
      {"injection off",
       {"noctil.mtrace_enabled=1", "noctil.mtrace_rate=100", "noctil.mtrace_auto_inject_enabled=0"},
       with_a,
       steps,
       sent({"A: b"})},
      {"request not traced",
       {"noctil.mtrace_enabled=1", "noctil.mtrace_rate=0"},
       with_a,
       steps,
       sent({"A: b"})},
  });
}

// --- files and sockets -----------------------------------------------------------------------

TEST_F(HttpcTest, FileAndSocketCallsAreMessageSteps) {
  RunCases({
      {"file calls",
       {},
       R"(<?php
fclose(fopen('@TMP@', 'r'));
file('@TMP@');
file_get_contents('@TMP@');
file_put_contents('@TMP@.out', 'secret data');
unlink('@TMP@.out');
)",
       {"start", "11 fopen() | @TMP@, r", "11 file() | @TMP@", "11 file_get_contents() | @TMP@",
        "11 file_put_contents() | @TMP@.out", "end"}},
      {"arguments of another kind still send the message, without texts",
       {"noctil.profile_file_read_enabled=1", "noctil.profile_file_write_enabled=1"},
       R"(<?php
@fopen('@TMP@', 5);
try { file_get_contents(null); } catch (Throwable $e) {}
)",
       // The ValueError of the empty path is an error step, sent while the call runs.
       {"start", "11  | ", "10", "11  | ", "end"}},
      {"credentials in paths are masked",
       {},
       R"(<?php
@file_get_contents('ftp://u:pw@127.0.0.1:1/f');
@fopen('http://u:p@ss@127.0.0.1:1/f', 'r');
)",
       {"start", "11 file_get_contents() | ftp://u:********@127.0.0.1:1/f",
        "11 fopen() | http://u:********@127.0.0.1:1/f, r", "end"}},
      {"sockets",
       {},
       R"(<?php
@fsockopen('127.0.0.1');
fclose(fsockopen('127.0.0.1', @PORT@));
fclose(pfsockopen('tcp://127.0.0.1', @PORT@, $errno, $error, 1.0));
@fsockopen('127.0.0.1', 4294967296 + @PORT@);
@fsockopen('ssl://u:pw@127.0.0.1', 1);
$s = socket_create(AF_INET, SOCK_STREAM, SOL_TCP);
socket_connect($s, '127.0.0.1', @PORT@);
socket_close($s);
)",
       {"start", "11 FSock Open | 127.0.0.1:0", "11 FSock Open | 127.0.0.1:@PORT@",
        "11 FSock Open | tcp://127.0.0.1:@PORT@", "11 FSock Open | 127.0.0.1:@PORT@",
        "11 FSock Open | ssl://u:********@127.0.0.1:1", "11 Socket Connect | 127.0.0.1:@PORT@",
        "end"}},
      // The wrapper's own steps come between the two phases of the outer call, which still sends
      // its own texts and time.
      {"a stream wrapper written in PHP that calls curl",
       {},
       R"(<?php
class Remote {
  public $context;
  private $done = false;
  function stream_open($path, $mode, $options, &$opened) {
    $h = curl_init('http://127.0.0.1:@PORT@/slow/100');
    curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
    return curl_exec($h) !== false;
  }
  function stream_read($count) { $this->done = true; return ''; }
  function stream_eof() { return $this->done; }
  function stream_stat() { return []; }
}
stream_wrapper_register('remote', 'Remote');
file_get_contents('remote://thing');
)",
       {"start", "11 CURL_INIT | http://127.0.0.1:@PORT@/slow/100",
        "7 http://127.0.0.1:@PORT@/slow/100", "11 file_get_contents() | remote://thing", "end"},
       [](const std::vector<Message>& m, const std::string&) {
         ASSERT_EQ(m.size(), 5u);
         EXPECT_GE(m[3].elapsed, 100) << "the outer call includes the wrapper's request";
         EXPECT_LE(m[3].time, m[1].time);
       }},
  });
}

// The script runs as without the extension: the results and information of its requests, the
// headers the server got (the trace lines apart), its files and sockets, and the warnings its
// error handler sees.
TEST_F(HttpcTest, ScriptSeesNothingOfTheExtension) {
  const std::string script = Script("fixture", R"(<?php
function show($label, $v) { echo $label, ': ', json_encode($v), "\n"; }
function without_trace($text) {
  return preg_replace('/^(traceparent|x-nctl-[a-z0-9]+): .*\r?\n/mi', '', (string) $text);
}
set_error_handler(function ($no, $str) { echo "handler: $str\n"; return true; });
$base = 'http://127.0.0.1:@PORT@';
$h = curl_init("$base/status/404");
show('setopt_array', curl_setopt_array($h, [CURLOPT_RETURNTRANSFER => true,
    CURLINFO_HEADER_OUT => true, CURLOPT_HTTPHEADER => ['A: b']]));
show('setopt', curl_setopt($h, CURLOPT_USERAGENT, 'fixture'));
show('body', without_trace(curl_exec($h)));
$info = curl_getinfo($h);
show('info', [$info['http_code'], $info['url'], $info['content_type'], $info['redirect_url']]);
show('sent', without_trace($info['request_header']));
show('errno', [curl_errno($h), curl_error($h)]);
$refused = curl_init('http://127.0.0.1:1/');
show('refused', [curl_exec($refused), curl_errno($refused)]);
show('last', error_get_last());
$m = curl_multi_init();
$slow = curl_init("$base/slow/20");
curl_setopt($slow, CURLOPT_RETURNTRANSFER, true);
curl_multi_add_handle($m, $slow);
do {
  $status = curl_multi_exec($m, $running);
  if ($running) curl_multi_select($m, 1.0);
} while ($running);
show('multi', $status);
show('multi body', without_trace(curl_multi_getcontent($slow)));
curl_multi_remove_handle($m, $slow);
curl_multi_close($m);
show('fopen', fopen('/nonexistent/dir/x', 'r'));
show('file', count(file(__FILE__)));
show('put', file_put_contents('@TMP@.put', 'x'));
unlink('@TMP@.put');
$s = fsockopen('127.0.0.1', @PORT@);
show('fsockopen', is_resource($s));
fclose($s);
show('fsockopen refused', [fsockopen('127.0.0.1', 1, $errno, $error), $errno, $error]);
show('last', error_get_last());
)");
  const RunResult bare = Run({}, script, "");
  EXPECT_EQ(ExitCode(bare), 0) << bare.output;
  EXPECT_NE(bare.output.find("handler: fopen(/nonexistent/dir/x)"), std::string::npos)
      << bare.output;
  for (const std::vector<std::string>& ini :
       {std::vector<std::string>{}, {"noctil.mtrace_enabled=1", "noctil.mtrace_rate=100"}}) {
    const RunResult run = Run(ini, script);
    EXPECT_EQ(ExitCode(run), 0) << run.output;
    EXPECT_EQ(run.output, bare.output) << (ini.empty() ? "defaults" : "traced");
    EXPECT_GT(ParseAll(run.datagrams).size(), 10u);
  }
}

}  // namespace
