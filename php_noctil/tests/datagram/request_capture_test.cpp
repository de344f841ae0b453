// What the start and end messages say about a request, for each way PHP serves one: the command
// line, php-cgi (environment, cookies, a POST body on standard input, repeated runs), the built-in
// web server with a router, and php-fpm driven over FastCGI. A receiver is bound before php
// starts and the datagrams are taken apart; the shared block is off, so that only the INI
// settings decide.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "php_noctil/core/udp_test_receiver.h"
#include "php_noctil/tests/child_process.h"
#include "php_noctil/tests/datagram/message_reader.h"
#include "php_noctil/tests/fpm_pool.h"

namespace {

using php_noctil::core::testing::UdpTestReceiver;
using php_noctil::testing::ChildProcess;
using php_noctil::testing::FpmPool;
using php_noctil::testing::Message;
using php_noctil::testing::Parse;
using php_noctil::testing::Shape;

// Texts of the start message, in their order on the wire.
enum StartText { kHost, kUri, kIpaddr, kUserAgent, kReferer, kWClientId, kMethod };
// The status among the texts of the end message.
constexpr size_t kEndStatus = 9;

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/capture_" + std::to_string(getpid()) + "_" + name;
}

std::string WriteFile(const std::string& name, const std::string& body) {
  const std::string path = TempPath(name);
  std::ofstream(path) << body;
  return path;
}

std::string WriteScript(const std::string& name, const std::string& body) {
  return WriteFile(name + ".php", body);
}

struct PhpRun {
  int status = -1;
  std::string output;
  std::vector<std::string> datagrams;
  std::vector<Message> messages;
};

void Collect(PhpRun& run, UdpTestReceiver& receiver) {
  run.datagrams = receiver.drain(200);
  for (const std::string& datagram : run.datagrams) {
    for (const Message& m : Parse(datagram)) run.messages.push_back(m);
  }
}

// The settings every run starts from: the extension aimed at `receiver`, no shared block.
std::vector<std::string> BaseArgs(const std::string& program, const UdpTestReceiver& receiver,
                                  const std::string& extension = NOCTIL_EXTENSION) {
  return {program, "-n",
          "-d",    "extension=" + extension,
          "-d",    "noctil.net_udp_port=" + std::to_string(receiver.port()),
          "-d",    "noctil.shm_enabled=0"};
}

struct RunSpec {
  std::string program = NOCTIL_PHP;
  std::vector<std::string> ini;
  std::vector<std::string> env;
  std::vector<std::string> args;  // after the script
  std::string stdin_path;
  std::string extension = NOCTIL_EXTENSION;
  bool load_extension = true;
};

// Runs a script. php-cgi serves it as a web request (the script named by SCRIPT_FILENAME, with
// REDIRECT_STATUS set as a web server sets it) and prints its response headers.
PhpRun RunScript(const std::string& script, const RunSpec& spec) {
  UdpTestReceiver receiver;
  std::vector<std::string> argv = BaseArgs(spec.program, receiver, spec.extension);
  if (!spec.load_extension) argv.resize(2);
  for (const std::string& setting : spec.ini) {
    argv.push_back("-d");
    argv.push_back(setting);
  }
  std::vector<std::string> env = spec.env;
  const bool cgi = spec.program.find("cgi") != std::string::npos;
  if (cgi) {
    env.push_back("REDIRECT_STATUS=200");
    env.push_back("SCRIPT_FILENAME=" + script);
  } else {
    argv.push_back(script);
  }
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  ChildProcess php(argv, env, spec.stdin_path.empty() ? "/dev/null" : spec.stdin_path);
  PhpRun run;
  run.status = php.Finish();
  run.output = php.output();
  Collect(run, receiver);
  return run;
}

// Replaces every "$NAME" of `vars` in `text`.
std::string Expand(std::string text, const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return text;
}

struct StartCase {
  const char* name;
  std::string program;
  std::vector<std::string> ini;
  std::vector<std::string> env;
  std::vector<std::string> args;
  // Host, Uri, Ipaddr, UserAgent, Referer, WClientId, Method; "$SCRIPT" is the script's path and
  // "$TXID" the request's transaction id.
  std::vector<std::string> texts;
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class StartTextsTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartTextsTest, CarryTheRequest) {
  const StartCase& c = GetParam();
  const std::string script = WriteScript(c.name, "<?php echo 'ran';\n");
  RunSpec spec;
  spec.program = c.program;
  spec.ini = c.ini;
  spec.env = c.env;
  spec.args = c.args;
  const PhpRun run = RunScript(script, spec);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  EXPECT_NE(run.output.find("ran"), std::string::npos) << run.output;
  ASSERT_EQ(Shape(run.datagrams), "1|255") << run.output;
  const Message& start = run.messages[0];
  const Message& end = run.messages[1];
  const std::vector<std::pair<std::string, std::string>> vars{
      {"$SCRIPT", script}, {"$TXID", std::to_string(start.txid)}};
  std::vector<std::string> want;
  for (const std::string& text : c.texts) want.push_back(Expand(text, vars));
  if (want[kUri].size() > 2048) want[kUri].resize(2048);  // a command line is cut as a URI is
  EXPECT_EQ(start.texts, want);
  ASSERT_GE(end.texts.size(), 2u);
  EXPECT_EQ(end.texts[0], want[kHost]);
  EXPECT_EQ(end.texts[1], want[kUri]);
  if (c.name == std::string("cookie_set_when_none")) {
    EXPECT_NE(run.output.find("Set-Cookie: NOCTIL=" + std::to_string(start.txid) + "; expires="),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("; Max-Age=86400; path=/\r\n"), std::string::npos) << run.output;
  } else {
    EXPECT_EQ(run.output.find("Set-Cookie"), std::string::npos) << run.output;
  }
}

const std::vector<std::string> kWebEnv{"HTTP_HOST=shop",          "REQUEST_URI=/cart",
                                       "REQUEST_METHOD=GET",      "REMOTE_ADDR=10.0.0.1",
                                       "HTTP_USER_AGENT=agent/1", "HTTP_REFERER=http://ref/"};
const std::vector<std::string> kCookieIni{"noctil.trace_user_using_ip=0"};

std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StartTextsTest,
    ::testing::Values(
        StartCase{"server_variables",
                  NOCTIL_PHP,
                  {},
                  kWebEnv,
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "10.0.0.1", "GET"}},
        StartCase{"command_line",
                  NOCTIL_PHP,
                  {},
                  {},
                  {"a", "b"},
                  {"CLI", "$SCRIPT a b", "", "", "", "", ""}},
        StartCase{"command_line_replaces_host",
                  NOCTIL_PHP,
                  {},
                  {"HTTP_HOST=shop"},
                  {"x"},
                  {"CLI", "$SCRIPT x", "", "", "", "", ""}},
        StartCase{"command_line_uri_bounded",
                  NOCTIL_PHP,
                  {},
                  {},
                  {std::string(3000, 'a')},
                  {"CLI", ("$SCRIPT " + std::string(3000, 'a')), "", "", "", "", ""}},
        StartCase{
            "long_texts_cut",
            NOCTIL_PHP,
            {},
            {"HTTP_HOST=" + std::string(3000, 'h'), "REQUEST_URI=/u",
             "REQUEST_METHOD=" + std::string(300, 'M'), "REMOTE_ADDR=" + std::string(300, '1')},
            {},
            {std::string(2048, 'h'), "/u", std::string(256, '1'), "", "", std::string(256, '1'),
             std::string(256, 'M')}},
        StartCase{"forwarded_for_list",
                  NOCTIL_PHP,
                  {},
                  With(kWebEnv, {"HTTP_X_FORWARDED_FOR=1.2.3.4, 5.6.7.8"}),
                  {},
                  {"shop", "/cart", "1.2.3.4, 5.6.7.8", "agent/1", "http://ref/",
                   "1.2.3.4, 5.6.7.8", "GET"}},
        StartCase{"forwarded_for_off",
                  NOCTIL_PHP,
                  {"noctil.trace_http_client_ip_header_key_enabled=0"},
                  With(kWebEnv, {"HTTP_X_FORWARDED_FOR=1.2.3.4"}),
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "10.0.0.1", "GET"}},
        StartCase{"other_address_header",
                  NOCTIL_PHP,
                  {"noctil.trace_http_client_ip_header_key=x-real-ip"},
                  With(kWebEnv, {"HTTP_X_REAL_IP=9.9.9.9", "HTTP_X_FORWARDED_FOR=1.2.3.4"}),
                  {},
                  {"shop", "/cart", "9.9.9.9", "agent/1", "http://ref/", "9.9.9.9", "GET"}},
        StartCase{"ticket_loses_to_the_address",
                  NOCTIL_PHP,
                  {"noctil.trace_user_header_ticket=x-user"},
                  With(kWebEnv, {"HTTP_X_USER=alice"}),
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "10.0.0.1", "GET"}},
        StartCase{"ticket_without_address_rule",
                  NOCTIL_PHP,
                  {"noctil.trace_user_header_ticket=x-user", "noctil.trace_user_using_ip=0"},
                  With(kWebEnv, {"HTTP_X_USER=alice"}),
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "alice", "GET"}},
        StartCase{"no_user_tracking",
                  NOCTIL_PHP,
                  {"noctil.trace_user_enabled=0"},
                  kWebEnv,
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "", "GET"}},
        StartCase{"cookie_from_the_list",
                  NOCTIL_PHP_CGI,
                  kCookieIni,
                  With(kWebEnv, {"HTTP_COOKIE=ci_session=c1"}),
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "c1", "GET"}},
        StartCase{"cookie_first_in_list_order",
                  NOCTIL_PHP_CGI,
                  kCookieIni,
                  With(kWebEnv, {"HTTP_COOKIE=ci_session=c1; PHPSESSID=p1"}),
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "p1", "GET"}},
        StartCase{"cookie_names_trimmed",
                  NOCTIL_PHP_CGI,
                  With(kCookieIni, {"noctil.trace_user_cookie_keys= sid , other "}),
                  With(kWebEnv, {"HTTP_COOKIE=other=o1"}),
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "o1", "GET"}},
        StartCase{"cookie_of_our_own",
                  NOCTIL_PHP_CGI,
                  kCookieIni,
                  With(kWebEnv, {"HTTP_COOKIE=NOCTIL=12345; other=x"}),
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "12345", "GET"}},
        StartCase{"cookie_none",
                  NOCTIL_PHP_CGI,
                  kCookieIni,
                  kWebEnv,
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "", "GET"}},
        StartCase{"cookie_set_when_none",
                  NOCTIL_PHP_CGI,
                  With(kCookieIni, {"noctil.trace_user_set_cookie=1"}),
                  kWebEnv,
                  {},
                  {"shop", "/cart", "10.0.0.1", "agent/1", "http://ref/", "$TXID", "GET"}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// "/a" and "/b" are not traced, requests with a query string or a trailing slash are; the list
// holds for every request of a process.
TEST(RequestCaptureTest, IgnoreListMatchesWholeUris) {
  const std::string script = WriteScript("ignored", "<?php echo 'ran';\n");
  struct Row {
    const char* uri;
    const char* shape;
  };
  for (const Row& row : {Row{"/a", ""}, Row{"/b", ""}, Row{"/a?x=1", "1|255|1|255"},
                         Row{"/a/", "1|255|1|255"}, Row{"/c", "1|255|1|255"}}) {
    RunSpec spec;
    spec.program = NOCTIL_PHP_CGI;
    spec.ini = {"noctil.ext.ignore_uris=/a, /b"};
    spec.env = {std::string("REQUEST_URI=") + row.uri};
    spec.args = {"-T", "2"};
    const PhpRun run = RunScript(script, spec);
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << row.uri << run.output;
    EXPECT_NE(run.output.find("ran"), run.output.rfind("ran"))
        << row.uri << ": both requests ran: " << run.output;
    EXPECT_EQ(Shape(run.datagrams), row.shape) << row.uri;
    for (const Message& m : run.messages) {
      if (m.type == 1) {
        EXPECT_EQ(m.texts[kUri], row.uri);
      }
    }
  }
}

// A multipart POST: 25 fields, one with an integer name, a password, a nested array with a
// secret key, and a file whose name makes its entry longer than a value may be.
std::string MultipartBody(const std::string& boundary, const std::string& file_name) {
  std::string body;
  const auto field = [&](const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  };
  field("0", "integer-named");
  field("password", "hunter2");
  field("user[name]", "u");
  field("user[api_token]", "t0ken");
  for (int i = 4; i < 25; ++i) field("f" + std::to_string(i), "v" + std::to_string(i));
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"" +
          file_name + "\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
  body += "--" + boundary + "--\r\n";
  return body;
}

TEST(RequestCaptureTest, ParameterAndHeaderMessages) {
  const std::string script = WriteScript("params", "<?php echo count($_POST), ' posted';\n");
  const std::string boundary = "noctilboundary";
  const std::string file_name = std::string(300, 'n') + ".txt";
  const std::string body = MultipartBody(boundary, file_name);
  const std::string body_path = WriteFile("params.body", body);
  RunSpec spec;
  spec.program = NOCTIL_PHP_CGI;
  spec.ini = {"noctil.profile_http_parameter_enabled=1", "noctil.profile_http_header_enabled=1"};
  spec.env = {"REQUEST_METHOD=POST",
              "REQUEST_URI=/form?q=1&5=int",
              "QUERY_STRING=q=1&5=int",
              "CONTENT_TYPE=multipart/form-data; boundary=" + boundary,
              "CONTENT_LENGTH=" + std::to_string(body.size()),
              "HTTP_HOST=shop",
              "HTTP_AUTHORIZATION=Basic dXNlcjpwYXNz",
              "HTTP_COOKIE=PHPSESSID=secret-session",
              "HTTP_X_API_TOKEN=abc",
              "HTTP_USER_AGENT=agent/1"};
  spec.stdin_path = body_path;
  const PhpRun run = RunScript(script, spec);
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_NE(run.output.find("24 posted"), std::string::npos) << run.output;
  std::vector<Message> steps;
  for (const Message& m : run.messages) {
    if (m.type == 13 || m.type == 11) steps.push_back(m);
  }
  ASSERT_EQ(steps.size(), 4u) << Shape(run.datagrams);
  // POST, GET, FILES as secure messages, then the headers: title, an empty value, the text.
  EXPECT_EQ(steps[0].type, 13);
  EXPECT_EQ(steps[0].texts[0], "POST Parameter");
  std::string want_post = "password=********\nuser=[ name => \"u\",api_token => ******** ]\n";
  for (int i = 4; i < 22; ++i)
    want_post += "f" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  EXPECT_EQ(steps[0].texts[2], want_post) << "20 string-named fields, the integer one skipped";

  EXPECT_EQ(steps[1].texts[0], "GET Parameter");
  EXPECT_EQ(steps[1].texts[2], "q=1\n");

  EXPECT_EQ(steps[2].texts[0], "FILE Parameter");
  const std::string& files = steps[2].texts[2];
  ASSERT_EQ(files.substr(0, 7), "upload=");
  EXPECT_EQ(files.size(), 7u + 256 + 1) << files;
  EXPECT_EQ(files.substr(7, 16), "[ name => \"nnnnn");
  EXPECT_EQ(files.back(), '\n');

  EXPECT_EQ(steps[3].type, 11);
  EXPECT_EQ(steps[3].texts[0], "HTTP-HEADERS");
  const std::string& headers = steps[3].texts[2];
  for (const char* line :
       {"HTTP_AUTHORIZATION=********\n", "HTTP_COOKIE=********\n", "HTTP_X_API_TOKEN=********\n",
        "HTTP_USER_AGENT=agent/1\n", "HTTP_HOST=shop\n"}) {
    EXPECT_NE(headers.find(line), std::string::npos) << line << " in " << headers;
  }
  for (const char* secret : {"dXNlcjpwYXNz", "secret-session", "abc", "hunter2", "t0ken"}) {
    for (const Message& m : steps) {
      EXPECT_EQ(m.texts[2].find(secret), std::string::npos) << secret << " in " << m.texts[2];
    }
  }

  // Only URIs under the configured prefix get parameter messages; the header message stays.
  spec.ini.push_back("noctil.profile_http_parameter_url_prefix=/api");
  const PhpRun other = RunScript(script, spec);
  size_t parameter_messages = 0, header_messages = 0;
  for (const Message& m : other.messages) {
    parameter_messages += m.type == 13;
    header_messages += m.type == 11;
  }
  EXPECT_EQ(parameter_messages, 0u);
  EXPECT_EQ(header_messages, 1u);
}

TEST(RequestCaptureTest, TraceHeadersReachTheEndMessage) {
  const std::string script = WriteScript("traced", "<?php echo 'ran';\n");
  struct Row {
    const char* name;
    std::vector<std::string> ini;
    std::vector<std::string> env;
    // Mtid, Mdepth, McallerTxid, McallerStepId, XTraceId of the end message.
    std::vector<std::string> fields;
  };
  const std::string context = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const Row rows[] = {
      {"w3c",
       {"noctil.mtrace_enabled=1"},
       {"HTTP_TRACEPARENT=" + context},
       {"-6643211197081565386", "1", "", "67667974448284343", "4bf92f3577b34da6a3ce929d0e0e4736"}},
      {"caller_header",
       {"noctil.mtrace_enabled=1"},
       {"HTTP_X_NCTL_MST=xa,3"},
       {"10", "3", "", "", ""}},
      {"header_with_line_break",
       {"noctil.mtrace_enabled=1", "noctil.mtrace_rate=0"},
       {"HTTP_TRACEPARENT=00-4bf92f3577b34da6a3ce929d0e\r\nX-Evil: 1-00f067aa0ba902b7-01"},
       {"", "1", "", "", ""}},
      {"tracing_off", {}, {"HTTP_TRACEPARENT=" + context}, {"", "", "", "", ""}},
  };
  for (const Row& row : rows) {
    RunSpec spec;
    spec.ini = row.ini;
    spec.env = row.env;
    const PhpRun run = RunScript(script, spec);
    ASSERT_EQ(Shape(run.datagrams), "1|255") << row.name << run.output;
    const std::vector<std::string>& end = run.messages[1].texts;
    EXPECT_EQ((std::vector<std::string>{end[2], end[3], end[4], end[10], end[11]}), row.fields)
        << row.name;
  }
}

// The outgoing headers of a request, as an HTTP call gets them: the project code from the access
// key, and the incoming trace context carried on.
TEST(RequestCaptureTest, OutgoingTraceHeaders) {
  const std::string script =
      WriteScript("outgoing",
                  "<?php $h = noctil_probe_trace_headers(); echo implode(\"\\n\", $h[0]), "
                  "\"\\npcode=\", $h[6], \"\\n\";\n");
  RunSpec spec;
  spec.extension = NOCTIL_PROBE_EXTENSION;
  spec.ini = {"noctil.mtrace_enabled=1", "noctil.accesskey=x800060sg0000-x1f2e3d4c5b6a7"};
  spec.env = {"REQUEST_URI=/cart",
              "HTTP_TRACEPARENT=00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"};
  const PhpRun run = RunScript(script, spec);
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_NE(run.output.find("traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("\nx-nctl-mst: z5ocbdcbov3e6a,2,"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\nx-nctl-sp1: ver1.0,-1353443229\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\nx-nctl-po: xc1p,0,0\npcode=12345\n"), std::string::npos)
      << run.output;
}

// A connection to the built-in web server; the whole response of one request.
std::string HttpRequest(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    send(fd, request.data(), request.size(), 0);
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0) response.append(chunk, n);
  }
  close(fd);
  return response;
}

TEST(RequestCaptureTest, BuiltInWebServerRequestsCarryTheirUriAndStatus) {
  const std::string router = WriteScript("router",
                                         "<?php\n"
                                         "if ($_SERVER['REQUEST_URI'] === '/made') "
                                         "http_response_code(201);\n"
                                         "echo 'routed ', $_SERVER['REQUEST_URI'];\n");
  UdpTestReceiver receiver;
  std::vector<std::string> argv = BaseArgs(NOCTIL_PHP, receiver);
  argv.insert(argv.end(), {"-S", "127.0.0.1:0", router});
  ChildProcess server(argv);
  ASSERT_TRUE(server.WaitForOutput(") started", 5000)) << server.output();
  const std::string& log = server.output();
  const size_t colon = log.find("http://127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << log;
  const int port = std::stoi(log.substr(colon + 17));

  struct Row {
    const char* path;
    const char* status;
  };
  for (const Row& row : {Row{"/cart?x=1", ""}, Row{"/made", "201"}}) {
    const std::string response =
        HttpRequest(port, std::string("GET ") + row.path +
                              " HTTP/1.0\r\nHost: shop.test\r\nUser-Agent: agent/2\r\n\r\n");
    EXPECT_NE(response.find(std::string("routed ") + row.path), std::string::npos) << response;
    PhpRun run;
    Collect(run, receiver);
    ASSERT_EQ(Shape(run.datagrams), "1|255") << row.path;
    const Message& start = run.messages[0];
    EXPECT_EQ(start.texts[kHost], "shop.test");
    EXPECT_EQ(start.texts[kUri], row.path);
    EXPECT_EQ(start.texts[kIpaddr], "127.0.0.1");
    EXPECT_EQ(start.texts[kUserAgent], "agent/2");
    EXPECT_EQ(start.texts[kMethod], "GET");
    // 200 is what the server answers without being told: an empty text is 0, not 200.
    const std::string want_status = *row.status != '\0' ? row.status : "200";
    EXPECT_EQ(run.messages[1].texts[kEndStatus], want_status) << row.path;
  }
  kill(server.pid(), SIGTERM);
  server.Finish();
}

TEST(RequestCaptureTest, FpmRequestsCarryTheirUriAndStatus) {
  const std::string script = WriteScript("fpm",
                                         "<?php\n"
                                         "if ($_SERVER['REQUEST_URI'] === '/missing') "
                                         "http_response_code(404);\n"
                                         "echo 'fpm ', $_SERVER['REQUEST_URI'];\n");
  UdpTestReceiver receiver;
  FpmPool pool(
      TempPath("fpm"),
      {"-d", std::string("extension=") + NOCTIL_EXTENSION, "-d",
       "noctil.net_udp_port=" + std::to_string(receiver.port()), "-d", "noctil.shm_enabled=0"},
      2);
  ASSERT_TRUE(pool.ready());
  struct Row {
    const char* uri;
    const char* status;
  };
  for (const Row& row : {Row{"/page?id=7", "200"}, Row{"/missing", "404"}}) {
    const std::string response = pool.Request({"SCRIPT_FILENAME=" + script, "REQUEST_METHOD=GET",
                                               std::string("REQUEST_URI=") + row.uri,
                                               "HTTP_HOST=fpm.test", "REMOTE_ADDR=10.1.1.1"});
    EXPECT_NE(response.find(std::string("fpm ") + row.uri), std::string::npos) << response;
    PhpRun run;
    Collect(run, receiver);
    ASSERT_EQ(Shape(run.datagrams), "1|255") << row.uri;
    const Message& start = run.messages[0];
    EXPECT_EQ((std::vector<std::string>{start.texts[kHost], start.texts[kUri], start.texts[kIpaddr],
                                        start.texts[kWClientId], start.texts[kMethod]}),
              (std::vector<std::string>{"fpm.test", row.uri, "10.1.1.1", "10.1.1.1", "GET"}));
    EXPECT_EQ(run.messages[1].texts[kEndStatus], row.status);
  }
}

// Scripts see nothing of the capture: the same output and exit code with and without the
// extension, with every capture on.
TEST(RequestCaptureTest, ScriptsSeeNothingOfIt) {
  struct Fixture {
    const char* name;
    const char* body;
    int exit_code;
  };
  const Fixture fixtures[] = {
      {"server_dump",
       "<?php unset($_SERVER['REQUEST_TIME'], $_SERVER['REQUEST_TIME_FLOAT']);\n"
       "ksort($_SERVER); var_export($_SERVER); var_export($_COOKIE); var_export($_GET);\n"
       "var_export(array_keys($GLOBALS));\n",
       0},
      {"headers", "<?php header('X-Mine: 1'); var_export(headers_list());\n", 0},
      {"warnings",
       "<?php set_error_handler(function ($n, $s) { echo \"handled: $s\\n\"; return true; });\n"
       "echo $undefined; hex2bin('abc'); var_export(error_get_last());\n",
       0},
      {"exception", "<?php echo 'before'; throw new RuntimeException('boom');\n", 255},
      {"input", "<?php var_export(file_get_contents('php://input')); var_export($_POST);\n", 0},
      {"self_and_to_string",
       "<?php class L { function __toString(): string { return 'L!'; } }\n"
       "$a = [1]; $a[] = &$a; print_r($a); echo new L, \"\\n\";\n",
       0},
  };
  const std::string body = "a[b][c]=1&password=pw&x=2";
  const std::string body_path = WriteFile("fixture.body", body);
  for (const Fixture& f : fixtures) {
    const std::string script = WriteScript(std::string("fixture_") + f.name, f.body);
    RunSpec spec;
    spec.program = NOCTIL_PHP_CGI;
    spec.env = {"REQUEST_METHOD=POST",
                "REQUEST_URI=/fixture?q=1",
                "QUERY_STRING=q=1",
                "CONTENT_TYPE=application/x-www-form-urlencoded",
                "CONTENT_LENGTH=" + std::to_string(body.size()),
                "HTTP_HOST=shop",
                "HTTP_COOKIE=PHPSESSID=p1",
                "HTTP_TRACEPARENT=00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                "HTTP_X_FORWARDED_FOR=1.2.3.4"};
    spec.stdin_path = body_path;
    spec.load_extension = false;
    const PhpRun without = RunScript(script, spec);
    spec.load_extension = true;
    spec.ini = {"noctil.profile_http_parameter_enabled=1", "noctil.profile_http_header_enabled=1",
                "noctil.mtrace_enabled=1", "noctil.mtrace_rate=100",
                "noctil.trace_user_using_ip=0"};
    const PhpRun with = RunScript(script, spec);
    EXPECT_EQ(with.output, without.output) << f.name;
    EXPECT_EQ(WEXITSTATUS(with.status), f.exit_code) << f.name << with.output;
    EXPECT_EQ(WEXITSTATUS(without.status), f.exit_code) << f.name;
    EXPECT_GE(with.messages.size(), 5u) << f.name << ": start, three messages and the end";
  }
}

}  // namespace
