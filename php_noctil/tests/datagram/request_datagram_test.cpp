// What the interpreter sends with the extension loaded: a receiver is bound on an ephemeral
// loopback port before php starts, php runs a script with the extension pointed at that port, and
// the datagrams that arrive are taken apart byte by byte.
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/tests/datagram/message_reader.h"
#include "php_noctil/tests/datagram/php_run.h"

namespace {

using php_noctil::testing::IsNumberText;
using php_noctil::testing::Message;
using php_noctil::testing::Parse;
using php_noctil::testing::RunPhp;
using php_noctil::testing::RunResult;
using php_noctil::testing::Shape;
using php_noctil::testing::WriteScript;

const std::string kEmptyScript = "<?php\n";

TEST(RequestDatagramTest, EmptyScriptSendsStartThenEndWithTheSameIdentity) {
  const RunResult run = RunPhp(NOCTIL_PHP, {}, {}, WriteScript("empty", kEmptyScript));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
  ASSERT_EQ(Shape(run.datagrams), "1|255");

  const Message start = Parse(run.datagrams[0])[0];
  const Message end = Parse(run.datagrams[1])[0];
  for (const Message& m : {start, end}) {
    EXPECT_EQ(m.version, std::string("\x00\x00\x27\x7E", 4));
    EXPECT_EQ(m.index, 10);
    EXPECT_EQ(m.parent, -1);
    EXPECT_EQ(m.pid, run.pid);
    EXPECT_EQ(m.tid, run.pid) << "the command line serves its request on the main thread";
    EXPECT_TRUE(m.body_consumed);
  }
  EXPECT_NE(start.txid, 0);
  EXPECT_EQ(end.txid, start.txid);

  // Start: the request's start time, CPU and memory so far; seven texts.
  EXPECT_EQ(start.elapsed, 0);
  EXPECT_GT(start.mem, 0);
  EXPECT_EQ(start.texts.size(), 7u);

  // End: the end time, absolute CPU and memory; Host, Uri and the 17 end fields.
  EXPECT_EQ(end.time - start.time, end.elapsed);
  EXPECT_GE(end.elapsed, 0);
  EXPECT_GE(end.cpu, start.cpu);
  EXPECT_GT(end.mem, 0);
  ASSERT_EQ(end.texts.size(), 19u);
  for (const size_t number : {2, 3, 4, 5, 9, 10, 12, 13, 14, 15, 16, 17, 18}) {
    EXPECT_TRUE(IsNumberText(end.texts[number])) << "field " << number << ": " << end.texts[number];
  }
  EXPECT_EQ(end.texts[5], "") << "the caller's project code is never known";
  EXPECT_GT(std::atoll(end.texts[12].c_str()), 0) << "peak memory";
  EXPECT_GE(std::atoll(end.texts[13].c_str()) + std::atoll(end.texts[14].c_str()), 0);
}

struct ShapeCase {
  const char* name;
  std::vector<std::string> ini;
  const char* script;
  std::string shape;  // types per datagram, see Shape
  int exit_code = 0;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(RequestShapeTest, SendsTheseDatagrams) {
  const ShapeCase& c = GetParam();
  const RunResult run = RunPhp(NOCTIL_PHP, c.ini, {}, WriteScript(c.name, c.script));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), c.exit_code) << run.output;
  EXPECT_EQ(Shape(run.datagrams), c.shape);
  std::vector<int64_t> txids;
  for (const std::string& datagram : run.datagrams) {
    for (const Message& m : Parse(datagram)) {
      EXPECT_TRUE(m.body_consumed) << "type " << m.type;
      txids.push_back(m.txid);
    }
  }
  for (const int64_t txid : txids) EXPECT_EQ(txid, txids.front());
}

const char* kSleep250 = "<?php usleep(250000);\n";

INSTANTIATE_TEST_SUITE_P(
    Settings, RequestShapeTest,
    ::testing::Values(
        ShapeCase{"defaults", {}, "<?php\n", "1|255"},
        ShapeCase{"every_message_its_own_datagram",
                  {"noctil.net_udp_send_count_limit=1"},
                  "<?php\n",
                  "1|255"},
        // The end message waits in the buffer and leaves at module end.
        ShapeCase{"end_not_flushed", {"noctil.net_udp_flush_end=0"}, "<?php\n", "1|255"},
        ShapeCase{"start_not_flushed", {"noctil.net_udp_flush_start=0"}, "<?php\n", "1,255"},
        ShapeCase{"quiet_short_request_summarised",
                  {"noctil.net_udp_flush_start=0", "noctil.net_udp_profile_basetime_enabled=1"},
                  "<?php\n",
                  "254"},
        ShapeCase{"request_over_base_time_in_full",
                  {"noctil.net_udp_flush_start=0", "noctil.net_udp_profile_basetime_enabled=1"},
                  kSleep250,
                  "1,255"},
        ShapeCase{"quiet_short_request_ignored",
                  {"noctil.net_udp_flush_start=0", "noctil.net_udp_trace_ignoretime_enabled=1",
                   "noctil.net_udp_trace_ignoretime=10000"},
                  "<?php\n",
                  ""},
        // A start message sent at once makes the request not quiet: it is never ignored.
        ShapeCase{
            "start_sent_so_never_ignored",
            {"noctil.net_udp_trace_ignoretime_enabled=1", "noctil.net_udp_trace_ignoretime=10000"},
            "<?php\n",
            "1|255"},
        ShapeCase{"disabled", {"noctil.enabled=0"}, "<?php\n", ""},
        ShapeCase{"not_traced", {"noctil.ext.trace_enabled=0"}, "<?php\n", ""},
        ShapeCase{
            "script_output_and_exit_code_unchanged", {}, "<?php echo 'x'; exit(3);\n", "1|255", 3},
        ShapeCase{"fatal_error_still_ends_the_request",
                  {},
                  "<?php undefined_function();\n",
                  // The Error thrown and the fatal error of its not being caught.
                  "1|10,10,255",
                  255}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(RequestDatagramTest, HostThatIsNotADottedAddressIsLoggedAndRequestsStillRun) {
  for (const char* host : {"localhost", "255.255.255.255"}) {
    const RunResult run = RunPhp(NOCTIL_PHP, {std::string("noctil.net_udp_host=") + host}, {},
                                 WriteScript("bad_host", "<?php echo \"ran\\n\";\n"));
    EXPECT_EQ(run.status, 0) << host;
    EXPECT_NE(run.output.find("NC203-001 iid=0, inet_aton/inet_addr failed"), std::string::npos)
        << host << ": " << run.output;
    EXPECT_NE(run.output.find("ran\n"), std::string::npos) << host;
    EXPECT_EQ(run.datagrams.size(), 0u) << host;
  }
}

// Several requests in one php-cgi process with the end message left to the next request start:
// each end message leaves at the next request's start (the last one at module end), before that
// request's own start message.
TEST(RequestDatagramTest, EndMessagesLeftInTheBufferLeaveAtTheNextRequestStart) {
  if (std::string(NOCTIL_PHP_CGI).empty()) GTEST_SKIP() << "php-cgi not found";
  const RunResult run = RunPhp(NOCTIL_PHP_CGI, {"noctil.net_udp_flush_end=0"}, {"-T", "3"},
                               WriteScript("cgi_three", kEmptyScript));
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(Shape(run.datagrams), "1|255|1|255|1|255");
  for (size_t i = 0; i < run.datagrams.size(); i += 2) {
    const Message start = Parse(run.datagrams[i])[0];
    const Message end = Parse(run.datagrams[i + 1])[0];
    EXPECT_EQ(end.txid, start.txid) << "request " << i / 2;
    EXPECT_EQ(end.index, 10);
  }
  EXPECT_NE(Parse(run.datagrams[0])[0].txid, Parse(run.datagrams[2])[0].txid);
}

// Step messages between the start and the end: each takes the request's current number and
// advances it (the start does not), they wait in the buffer under the default send rules, and the
// end message takes them along; an error message leaves at once with net_udp_flush_error.
TEST(RequestDatagramTest, StepMessagesAreNumberedAndSentWithTheEnd) {
  const std::string script = WriteScript("steps",
                                         "<?php\n"
                                         "noctil_probe_send_step(4, 'select 1');\n"
                                         "noctil_probe_send_step(11, 'first');\n"
                                         "noctil_probe_send_step(11, 'second');\n"
                                         "noctil_probe_send_step(10, 'boom');\n"
                                         "noctil_probe_send_step(4, str_repeat('s', 40000));\n");
  struct Row {
    std::vector<std::string> ini;
    std::string shape;
  };
  for (const Row& row :
       {Row{{}, "1|4,11,11,10,4,255"}, Row{{"noctil.net_udp_flush_error=1"}, "1|4,11,11,10|4,255"},
        Row{{"noctil.net_udp_send_count_limit=2"}, "1|4,11|11,10|4,255"}}) {
    const std::string name = row.ini.empty() ? "defaults" : row.ini[0];
    const RunResult run = RunPhp(NOCTIL_PHP, row.ini, {}, script, NOCTIL_PROBE_EXTENSION);
    ASSERT_EQ(run.status, 0) << name << ": " << run.output;
    EXPECT_EQ(run.output, "") << name;
    ASSERT_EQ(Shape(run.datagrams), row.shape) << name;
    std::vector<Message> messages;
    for (const std::string& datagram : run.datagrams) {
      for (const Message& m : Parse(datagram)) messages.push_back(m);
    }
    const std::vector<int32_t> want_index{10, 10, 11, 12, 13, 14, 15};
    ASSERT_EQ(messages.size(), want_index.size()) << name;
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].index, want_index[i]) << name << ", message " << i;
      EXPECT_EQ(messages[i].parent, -1) << name << ", message " << i;
      EXPECT_EQ(messages[i].txid, messages[0].txid) << name << ", message " << i;
      EXPECT_TRUE(messages[i].body_consumed) << name << ", message " << i;
    }
    // SQL: Dbc, Sql, ErrorType, ErrorMessage, Stack; the long statement cut to 32,768 bytes.
    EXPECT_EQ(messages[1].texts, (std::vector<std::string>{"probe", "select 1", "", "", ""}));
    EXPECT_EQ(messages[5].texts.at(1), std::string(32768, 's'));
    // Message: Hash (the title), Value (empty), Desc.
    EXPECT_EQ(messages[2].texts, (std::vector<std::string>{"probe", "", "first"}));
    EXPECT_EQ(messages[3].texts, (std::vector<std::string>{"probe", "", "second"}));
    // Error: ErrorType, ErrorMessage.
    EXPECT_EQ(messages[4].texts, (std::vector<std::string>{"E_PROBE", "boom"}));
  }
}

}  // namespace
