// A real WordPress site end to end: pages served by php-fpm behind nginx and by php-cgi, both with
// the extension, reach the agent (noctild in the foreground) and, as transactions, the test
// collection server. What each page did is checked against what the server received and against
// MariaDB's own general log; no secret the pages carried may appear in any byte on the way.
//
// The extension sends to a relay of the test's own, which records every datagram and forwards it
// to the agent, so the datagrams are scanned too (and, with NOCTIL_WORDPRESS_RECORD naming a
// file, written there for the intake benchmark: each one as a 4-byte big-endian length and its
// bytes).
//
// Pages run one at a time, so the n-th finished transaction belongs to the n-th page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "tessel/lang/pack/counter_pack.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/stat_general_pack.h"
#include "tessel/lang/pack/stat_sql_pack.h"
#include "tessel/lang/pack/stat_transaction_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/lang/service/web_method.h"
#include "tessel/lang/step/step_reader.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/testutil/temp_dir.h"
#include "tests/collector/access_key.h"
#include "tests/collector/collector.h"
#include "tests/entry/agent_process.h"
#include "tests/wordpress/site.h"

namespace noctil::wordpress {
namespace {

using namespace std::chrono_literals;
namespace pk = tessel::pack;

// The agent reaches the collection server only through its collector link. Until that module is
// in the tree, the checks of what the server received are skipped, naming it.
#if __has_include("noctild/net/link.h")
constexpr bool kLinkInTree = true;
#else
constexpr bool kLinkInTree = false;
#endif

// ---- what travels ----

std::string Base64(std::string_view in) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kDigits[(v >> k) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Every secret a page carries, each a marker no page holds by chance. Whatever layer shows one
// of them leaked it.
struct Secrets {
  std::string db_password = "dbpw" + RandomHex(16);
  std::string cookie = "ck" + RandomHex(16);  // a cookie not in trace_user_cookie_keys
  std::string basic_user = "basicuser";
  std::string basic_password = "bp" + RandomHex(16);
  std::string login_password = "lp" + RandomHex(16);

  std::string BasicPlain() const { return basic_user + ":" + basic_password; }
  std::string BasicBase64() const { return Base64(BasicPlain()); }
  std::vector<std::pair<std::string, std::string>> All() const {
    return {{"database password", db_password}, {"cookie value", cookie},
            {"basic credential", BasicPlain()}, {"basic credential (base64)", BasicBase64()},
            {"basic password", basic_password}, {"login password", login_password}};
  }
};

// Records which markers showed up in which layer.
class Scanner {
 public:
  void Watch(std::string name, std::string marker) {
    std::lock_guard<std::mutex> g(mu_);
    markers_.emplace_back(std::move(name), std::move(marker));
  }
  void Scan(std::string_view layer, std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [name, marker] : markers_) {
      if (text.find(marker) != std::string_view::npos) found_.insert({name, std::string(layer)});
    }
  }
  void Scan(std::string_view layer, std::string_view text) {
    Scan(layer, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  // "name in layer" for each finding of a marker named in `names`.
  std::vector<std::string> Found(const std::set<std::string>& names) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& [name, layer] : found_) {
      if (names.count(name) != 0) out.push_back(name + " in " + layer);
    }
    return out;
  }
  std::set<std::string> LayersOf(const std::string& name) const {
    std::lock_guard<std::mutex> g(mu_);
    std::set<std::string> out;
    for (const auto& [n, layer] : found_) {
      if (n == name) out.insert(layer);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> markers_;
  std::set<std::pair<std::string, std::string>> found_;
};

// Receives the extension's datagrams on 127.0.0.1, keeps and scans each, and forwards it to the
// agent's port.
class Relay {
 public:
  Relay(int agent_port, Scanner& scanner) : scanner_(scanner) {
    in_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    out_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    wake_ = eventfd(0, EFD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const int size = 8 << 20;
    setsockopt(in_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (in_ < 0 || out_ < 0 || wake_ < 0 ||
        bind(in_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(in_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("relay: no socket");
    }
    port_ = ntohs(a.sin_port);
    agent_ = a;
    agent_.sin_port = htons(static_cast<uint16_t>(agent_port));
    thread_ = std::thread([this] { Loop(); });
  }
  ~Relay() {
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
    }
    thread_.join();
    close(in_);
    close(out_);
    close(wake_);
  }
  int port() const { return port_; }
  size_t Count() const {
    std::lock_guard<std::mutex> g(mu_);
    return datagrams_.size();
  }
  std::vector<std::string> Datagrams() const {
    std::lock_guard<std::mutex> g(mu_);
    return datagrams_;
  }

 private:
  void Loop() {
    std::vector<char> buf(65536);
    for (;;) {
      pollfd p[2] = {{in_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const ssize_t n = recv(in_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      sendto(out_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&agent_),
             sizeof agent_);
      std::string d(buf.data(), static_cast<size_t>(n));
      scanner_.Scan("datagram", d);
      std::lock_guard<std::mutex> g(mu_);
      datagrams_.push_back(std::move(d));
    }
  }

  Scanner& scanner_;
  int in_ = -1, out_ = -1, wake_ = -1;
  int port_ = 0;
  sockaddr_in agent_{};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> datagrams_;  // guarded by mu_
};

// What the server received, kept from its packs as they are decoded.
struct Received {
  struct Profile {
    int64_t end_time = 0;
    int32_t service = 0;
    int32_t status = 0;
    uint8_t method = 0;
    int32_t sql_count = 0;  // the record's own count
    std::vector<int32_t> sql_hashes;
  };
  struct Counter {
    int64_t time = 0;
    int32_t services = 0;
  };

  mutable std::mutex mu;
  std::vector<Profile> profiles;
  std::vector<Counter> counters;
  std::map<int32_t, std::string> service_texts, sql_texts;
  std::map<int32_t, int64_t> stat_services;  // service hash -> count, every window
  int64_t stat_sql_calls = 0;
  int64_t last_stat_time = 0;  // the newest StatTransactionPack1's window end
  std::set<std::string> general_ids;
  std::vector<std::string> errors;

  void OnPack(const pk::Pack& pack) {
    std::lock_guard<std::mutex> g(mu);
    switch (pack.GetPackType()) {
      case pk::PACK_PROFILE: {
        const auto& p = static_cast<const pk::ProfilePack&>(pack);
        if (!p.Transaction) break;
        Profile r;
        r.end_time = p.Transaction->EndTime;
        r.service = p.Transaction->Service;
        r.status = p.Transaction->Status;
        r.method = p.Transaction->HttpMethod;
        r.sql_count = p.Transaction->SqlCount;
        try {
          for (const auto& s : tessel::step::ReadSteps(p.Steps)) {
            if (s->GetStepType() == tessel::step::STEP_SQL_X) {
              r.sql_hashes.push_back(static_cast<const tessel::step::SqlStepX&>(*s).Hash);
            } else if (s->GetStepType() == tessel::step::STEP_SQL ||
                       s->GetStepType() == tessel::step::STEP_SQL_2 ||
                       s->GetStepType() == tessel::step::STEP_SQL_3) {
              r.sql_hashes.push_back(0);
            }
          }
        } catch (const std::exception& e) {
          errors.push_back(std::string("profile steps: ") + e.what());
        }
        profiles.push_back(std::move(r));
        break;
      }
      case pk::PACK_COUNTER_1: {
        const auto& c = static_cast<const pk::CounterPack1&>(pack);
        counters.push_back({c.GetTime(), c.ServiceCount});
        break;
      }
      case pk::PACK_TEXT: {
        const auto& t = static_cast<const pk::TextPack&>(pack);
        if (!t.records) break;
        for (const auto& rec : *t.records) {
          if (rec.Div == pk::TEXT_SERVICE) service_texts[rec.Hash] = rec.Text;
          if (rec.Div == pk::TEXT_SQL) sql_texts[rec.Hash] = rec.Text;
        }
        break;
      }
      case pk::PACK_STAT_SERVICE_1: {
        const auto& s = static_cast<const pk::StatTransactionPack1&>(pack);
        try {
          if (auto recs = s.GetRecords()) {
            for (const auto& r : *recs) stat_services[r->Hash] += r->Count;
          }
        } catch (const std::exception& e) {
          errors.push_back(std::string("transaction statistics: ") + e.what());
        }
        last_stat_time = std::max(last_stat_time, s.GetTime());
        break;
      }
      case pk::PACK_STAT_SQL: {
        const auto& s = static_cast<const pk::StatSqlPack&>(pack);
        try {
          for (const auto& r : s.GetRecords()) stat_sql_calls += r.CountTotal;
        } catch (const std::exception& e) {
          errors.push_back(std::string("SQL statistics: ") + e.what());
        }
        break;
      }
      case pk::PACK_STAT_GENERAL:
      case pk::PACK_STAT_GENERAL_1:
        general_ids.insert(static_cast<const pk::StatGeneralPack&>(pack).Id);
        break;
      default:
        break;
    }
  }
};

// Whether text holds word with no letter, digit or underscore on either side.
bool HoldsWord(std::string_view text, std::string_view word) {
  auto inner = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !inner(text[at - 1])) && (end == text.size() || !inner(text[end]))) {
      return true;
    }
  }
  return false;
}

// One HTTP/1.0 request to 127.0.0.1:port; the status and body of the answer (status 0 when
// none came within 30 s).
Response HttpRequest(int port, const std::string& host, const Request& r) {
  Response out;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return out;
  }
  std::string req = r.method + " " + r.Uri() + " HTTP/1.0\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : r.headers) req += name + ": " + value + "\r\n";
  if (r.method == "POST") {
    req += "Content-Type: " + r.content_type +
           "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  req += "\r\n" + r.body;
  for (size_t done = 0; done < req.size();) {
    const ssize_t n = send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  close(fd);
  if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12) out.status = std::atoi(&answer[9]);
  const size_t end = answer.find("\r\n\r\n");
  if (end != std::string::npos) {
    out.head = answer.substr(0, end);
    out.body = answer.substr(end + 4);
  }
  return out;
}

// ---- the pages ----

enum class Sapi { kFpm, kCgi };
const char* SapiName(Sapi s) {
  return s == Sapi::kFpm ? "php-fpm behind nginx" : "php-cgi";
}

struct Page {
  std::string name;
  Request request;
  int status;  // expected
};

// One page as sent, with what MariaDB logged for it.
struct Sent {
  Sapi sapi;
  Page page;
  int status = 0;  // as answered
  std::vector<std::string> queries;
  bool sql_recorded = true;  // false where the page ran with interception off
};

constexpr const char* kSearchTerm = "lighthousekeeper";

std::vector<Page> Pages(const Secrets& s) {
  const std::string post = std::to_string(Site::kFirstPost);
  Request login;
  login.method = "POST";
  login.path = "/wp-login.php";
  login.content_type = "application/x-www-form-urlencoded";
  login.body = "log=admin&pwd=" + s.login_password + "&wp-submit=Log+In&testcookie=1";
  login.headers = {
      {"Cookie", "wordpress_test_cookie=WP%20Cookie%20check; noctil_private=" + s.cookie},
      {"Authorization", "Basic " + s.BasicBase64()}};
  auto get = [](std::string path, std::string query) {
    Request r;
    r.path = std::move(path);
    r.query = std::move(query);
    return r;
  };
  return {
      {"home", get("/", ""), 200},
      {"a post", get("/", "p=" + post), 200},
      {"a search", get("/", std::string("s=") + kSearchTerm), 200},
      {"a category", get("/", "cat=1"), 200},
      {"the feed", get("/", "feed=rss2"), 200},
      {"a missing post", get("/", "p=99999"), 404},
      {"the login page", get("/wp-login.php", ""), 200},
      {"a wrong-password login", login, 200},
      {"the dashboard, logged out", get("/wp-admin/", ""), 302},
  };
}

// ---- the environment: site, collection server, agent, relay; every page sent once ----

class WordPress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new Env();
    try {
      env_->Run();
    } catch (const std::exception& e) {
      env_->failure = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(env_->failure.empty()) << env_->failure << env_->Logs(); }
  // For the checks of what the server received.
  static void ExpectLinked() {
    ASSERT_TRUE(env_->linked) << "the agent never exchanged keys with the server" << env_->Logs();
  }
#define NOCTIL_NEEDS_SERVER()                                                         \
  if (!kLinkInTree) GTEST_SKIP() << "needs the agent's collector link (noctild/net)"; \
  ASSERT_NO_FATAL_FAILURE(ExpectLinked())

  struct Env {
    tessel::testutil::TempDir dir;
    Secrets secrets;
    Scanner scanner;
    Received received;
    std::unique_ptr<collector::Collector> server;
    std::unique_ptr<Site> site;
    std::unique_ptr<entry_test::AgentProcess> agent;
    std::unique_ptr<Relay> relay;
    std::string agent_home;
    int shm_key = 0;
    std::vector<Sent> sent;
    std::string bite_marker = "bite" + RandomHex(16);
    std::string failure;
    bool linked = false;  // whether the agent exchanged keys with the server
    int64_t text_wait_ms = 0;

    ~Env() {
      if (agent) {
        agent->Signal(SIGTERM);
        agent->Finish(10s);
      }
      relay.reset();
      if (server) server->Stop();
      site.reset();
      if (shm_key != 0) {
        unlink(("/dev/shm/NOCTIL_SHM_" + std::to_string(shm_key)).c_str());
        unlink(("/dev/shm/NOCTIL_SEM_" + std::to_string(shm_key)).c_str());
      }
    }

    std::string Logs() const {
      std::string out;
      if (server) {
        out += "\n--- the server's first events";
        const auto events = server->Events();
        for (size_t i = 0; i < events.size() && i < 20; ++i) out += "\n" + events[i].dump();
      }
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(dir.path(), ec)) {
        const auto name = e.path().filename().string();
        const bool log = e.path().extension() == ".log" || e.path().extension() == ".out";
        if (e.is_regular_file() && log && e.path().string().find("/data/") == std::string::npos) {
          std::string text = ReadFile(e.path());
          if (text.size() > 3000) text = text.substr(text.size() - 3000);
          if (!text.empty()) out += "\n--- " + e.path().string() + "\n" + text;
        }
      }
      return out;
    }

    std::vector<std::string> PhpArgs(bool sql = true) const {
      std::vector<std::string> a = {"-d", std::string("extension=") + NOCTIL_EXTENSION,
                                    "-d", "noctil.net_udp_port=" + std::to_string(relay->port()),
                                    "-d", "noctil.shm_key=" + std::to_string(shm_key)};
      // The database calls are intercepted by replaced handlers (the engine-hook route is off by
      // default); without them no call is recorded.
      if (!sql) a.insert(a.end(), {"-d", "noctil.ext.hook_overwrite_internal_function_enabled=0"});
      return a;
    }

    void Run() {
      for (const auto& [name, marker] : secrets.All()) scanner.Watch(name, marker);
      scanner.Watch("bite marker", bite_marker);

      collector::Options o;
      o.tap = [this](std::string_view layer, std::span<const uint8_t> b) {
        scanner.Scan(layer, b);
      };
      o.on_pack = [this](const pk::Pack& p, const collector::Json&) {
        received.OnPack(p);
        if (p.GetPackType() == pk::PACK_TEXT) {
          const auto& t = static_cast<const pk::TextPack&>(p);
          if (t.records) {
            for (const auto& r : *t.records) scanner.Scan("text record", r.Text);
          }
        }
      };
      server = std::make_unique<collector::Collector>(o);
      std::string err;
      if (!server->Start(&err)) throw std::runtime_error("collection server: " + err);

      site = std::make_unique<Site>(fs::path(dir.path()) / "site",
                                    Site::Options{secrets.db_password, "admin" + RandomHex(12)});
      // The site's own statements so far (installation) are nobody's page.
      site->db().ClearGeneralLog();

      StartAgent();
      for (Sapi sapi : {Sapi::kFpm, Sapi::kCgi}) SendPages(sapi);
      SendBites();
      if (!linked) return;
      // What is missing after this is reported by the checks.
      PollUntil(
          [&] {
            std::lock_guard<std::mutex> g(received.mu);
            return received.profiles.size() >= sent.size();
          },
          30s);
      // A transaction too many would arrive with the others' batch; give it a batch's time.
      std::this_thread::sleep_for(1500ms);
      // The texts of the last transactions may still be on their way.
      const auto t0 = std::chrono::steady_clock::now();
      PollUntil([&] { return TextsComplete(); }, 15s);
      text_wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - t0)
                         .count();
    }

    // Whether every received transaction's service and SQL hashes have their texts.
    bool TextsComplete() {
      std::lock_guard<std::mutex> g(received.mu);
      for (const auto& p : received.profiles) {
        if (received.service_texts.count(p.service) == 0) return false;
        for (int32_t h : p.sql_hashes) {
          if (received.sql_texts.count(h) == 0) return false;
        }
      }
      return true;
    }

    void StartAgent() {
      agent_home = (fs::path(dir.path()) / "agent").string();
      fs::create_directories(agent_home);
      const int udp_port = FreePort();  // a TCP port free now; the agent binds UDP on it
      shm_key = 30000 + static_cast<int>(getpid() % 20000);
      const collector::Options& o = server->options();
      WriteFile(fs::path(agent_home) / "noctil.conf",
                "noctil.accesskey=" + collector::MintAccessKey(o.pcode, o.key) +
                    "\nnoctil.server.host=127.0.0.1\nnoctil.server.port=" +
                    std::to_string(server->Port()) + "\nnoctil.net_udp_port=" +
                    std::to_string(udp_port) + "\nnoctil.shm_key=" + std::to_string(shm_key) +
                    "\nnoctil.stat_1m_enabled=true\nnoctil.profile_basetime=0\n");
      entry_test::Env env = entry_test::BaseEnv();
      env["NOCTIL_HOME"] = agent_home;
      // Nothing listens there: the cloud check fails at once.
      env["NOCTIL_METADATA_ENDPOINT"] = "127.0.0.1:" + std::to_string(FreePort());
      agent = std::make_unique<entry_test::AgentProcess>(
          NOCTILD_BIN, std::vector<std::string>{"-t", "4", "foreground"}, env);
      if (!agent->started()) throw std::runtime_error("noctild did not start");
      auto kr = server->WaitFor(
          [](const collector::Json& e) { return e["event"] == "key_reset" && e["ok"] == true; },
          kLinkInTree ? 30s : 0s);
      linked = kr.has_value();
      relay = std::make_unique<Relay>(udp_port, scanner);
      // The agent opens its UDP port after the key exchange; a request sent before is lost.
      if (!PollUntil([&] { return UdpBound(udp_port); }, 20s)) {
        throw std::runtime_error("the agent never opened its UDP port");
      }
    }

    static bool UdpBound(int port) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
      close(fd);
      return taken;
    }

    Response Send(Sapi sapi, const Request& r, bool sql = true) {
      if (sapi == Sapi::kCgi) return site->RunCgi(r, PhpArgs(sql));
      return HttpRequest(site->web_port(), site->host(), r);
    }

    void Record(Sapi sapi, const Page& page, bool sql = true) {
      site->db().ClearGeneralLog();
      const Response resp = Send(sapi, page.request, sql);
      Sent s{sapi, page, resp.status, site->db().Queries(Site::kDbUser), sql};
      sent.push_back(std::move(s));
    }

    void SendPages(Sapi sapi) {
      std::unique_ptr<FpmBehindNginx> web;
      if (sapi == Sapi::kFpm) web = std::make_unique<FpmBehindNginx>(*site, PhpArgs());
      for (const Page& p : Pages(secrets)) Record(sapi, p);
    }

    // Pages that show the checks bite: the home page with interception switched off (its step
    // count must differ from the log's), and a page whose failing statement names the bite
    // marker (the scan must find it).
    void SendBites() {
      Request home;
      Record(Sapi::kCgi, {"home, interception off", home, 200}, false);
      WriteFile(site->docroot() / "noctil-bite.php",
                "<?php\nrequire ABSPATH . 'wp-load.php';\nglobal $wpdb;\n"
                "$wpdb->suppress_errors(true);\n$wpdb->query('SELECT * FROM missing_" +
                    bite_marker + "');\necho 'done';\n");
      Request bite;
      bite.path = "/noctil-bite.php";
      Record(Sapi::kCgi, {"a failing statement naming the marker", bite, 200});
    }
  };

  static Env* env_;

  // The received profiles ordered by their end.
  static std::vector<Received::Profile> Profiles() {
    std::lock_guard<std::mutex> g(env_->received.mu);
    auto p = env_->received.profiles;
    std::stable_sort(p.begin(), p.end(),
                     [](const auto& a, const auto& b) { return a.end_time < b.end_time; });
    return p;
  }
  static std::string ServiceText(int32_t hash) {
    std::lock_guard<std::mutex> g(env_->received.mu);
    const auto it = env_->received.service_texts.find(hash);
    return it == env_->received.service_texts.end() ? "(no text for " + std::to_string(hash) + ")"
                                                    : it->second;
  }
};

WordPress::Env* WordPress::env_ = nullptr;

std::string Describe(const Sent& s) {
  return std::string(SapiName(s.sapi)) + ", " + s.page.name + " (" + s.page.request.method + " " +
         s.page.request.Uri() + ")";
}

// The site itself: every page answers as WordPress does and runs statements of its own.
TEST_F(WordPress, ThePagesAnswerAsWordPressDoes) {
  for (const Sent& s : env_->sent) {
    SCOPED_TRACE(Describe(s));
    EXPECT_EQ(s.status, s.page.status);
    EXPECT_FALSE(s.queries.empty()) << "WordPress ran no statement";
  }
}

TEST_F(WordPress, EveryPageIsOneTransactionWithItsPathMethodAndStatus) {
  NOCTIL_NEEDS_SERVER();
  const auto profiles = Profiles();
  const auto& sent = env_->sent;
  EXPECT_EQ(profiles.size(), sent.size()) << "transactions at the server against pages sent";
  for (size_t i = 0; i < std::min(profiles.size(), sent.size()); ++i) {
    const Sent& s = sent[i];
    const auto& p = profiles[i];
    SCOPED_TRACE(Describe(s));
    EXPECT_EQ(ServiceText(p.service), s.page.request.path);
    EXPECT_EQ(p.method,
              s.page.request.method == "POST" ? tessel::service::POST : tessel::service::GET);
    EXPECT_EQ(p.status, s.status);
  }
}

// The statements of a page that its query calls ran: the general log without what the driver
// sends for a call that runs no statement of the script's (mysqli_set_charset sends
// "SET NAMES <charset>" itself; it is not an intercepted call).
std::vector<std::string> QueryCallStatements(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& q : log) {
    const bool set_charset =
        q.rfind("SET NAMES ", 0) == 0 && q.find_first_of("' ", 10) == std::string::npos;
    if (!set_charset) out.push_back(q);
  }
  return out;
}

// The count of a page's SQL steps against MariaDB's: the step count, and where it differs, the
// log's statements for the reader.
bool StepsMatchLog(const Received::Profile& p, const Sent& s, std::string* why) {
  const auto statements = QueryCallStatements(s.queries);
  if (p.sql_hashes.size() == statements.size()) return true;
  *why = std::to_string(p.sql_hashes.size()) + " SQL steps, " + std::to_string(statements.size()) +
         " statements of query calls in the general log:";
  for (const auto& q : statements) *why += "\n  " + q.substr(0, 160);
  return false;
}

TEST_F(WordPress, SqlStepsEqualTheGeneralLogOfTheRequest) {
  NOCTIL_NEEDS_SERVER();
  const auto profiles = Profiles();
  const auto& sent = env_->sent;
  ASSERT_EQ(profiles.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    SCOPED_TRACE(Describe(s));
    std::string why;
    if (!s.sql_recorded) {
      // The check bites: with interception off the page's statements are not its steps.
      EXPECT_FALSE(s.queries.empty());
      EXPECT_FALSE(StepsMatchLog(profiles[i], s, &why));
      continue;
    }
    EXPECT_TRUE(StepsMatchLog(profiles[i], s, &why)) << why;
    EXPECT_EQ(profiles[i].sql_count, static_cast<int32_t>(QueryCallStatements(s.queries).size()))
        << "the transaction record's SQL count";
  }
}

TEST_F(WordPress, SqlTextsAreNormalisedAndAnnounced) {
  NOCTIL_NEEDS_SERVER();
  std::printf("the last texts arrived %lld ms after the last transaction's batch\n",
              static_cast<long long>(env_->text_wait_ms));
  std::map<int32_t, std::string> texts;
  {
    std::lock_guard<std::mutex> g(env_->received.mu);
    texts = env_->received.sql_texts;
  }
  ASSERT_FALSE(texts.empty());
  // The requests' literals: the search term and the post ids (WordPress's own statements of an
  // empty site hold none of these numbers).
  std::vector<std::pair<std::string, std::string>> literals = {{"the search term", kSearchTerm},
                                                               {"the missing post's id", "99999"}};
  for (int i = 0; i < Site::kPosts; ++i) {
    const std::string id = std::to_string(Site::kFirstPost + i);
    literals.push_back({"post id " + id, id});
  }
  for (const auto& [hash, text] : texts) {
    for (const auto& [what, literal] : literals) {
      EXPECT_FALSE(HoldsWord(text, literal)) << what << " in: " << text;
    }
  }
  // Every SQL step's text reached the dictionary.
  for (const auto& p : Profiles()) {
    for (int32_t h : p.sql_hashes) EXPECT_EQ(texts.count(h), 1u) << "no text for SQL hash " << h;
  }
}

std::set<std::string> SecretNames(const Secrets& s) {
  std::set<std::string> names;
  for (const auto& [name, marker] : s.All()) names.insert(name);
  return names;
}

// Findings of the secrets in the layers named, "name in layer" each.
std::vector<std::string> FoundIn(const Scanner& scanner, const Secrets& secrets,
                                 const std::set<std::string>& layers) {
  std::vector<std::string> out;
  for (const std::string& f : scanner.Found(SecretNames(secrets))) {
    const std::string layer = f.substr(f.find(" in ") + 4);
    if (layers.count(layer) != 0) out.push_back(f);
  }
  return out;
}

TEST_F(WordPress, NoSecretInAnyDatagramOrAgentFile) {
  // The agent's files (its log) are read once everything arrived.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(env_->agent_home, ec)) {
    if (e.is_regular_file()) env_->scanner.Scan("the agent's files", ReadFile(e.path()));
  }
  EXPECT_GT(env_->relay->Count(), 0u);
  EXPECT_EQ(FoundIn(env_->scanner, env_->secrets, {"datagram", "the agent's files"}),
            std::vector<std::string>{});
  // The scan bites: the statement naming the bite marker travels in a datagram.
  EXPECT_EQ(env_->scanner.LayersOf("bite marker").count("datagram"), 1u);
  if (const char* path = std::getenv("NOCTIL_WORDPRESS_RECORD")) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& d : env_->relay->Datagrams()) {
      const uint32_t n = htonl(static_cast<uint32_t>(d.size()));
      out.write(reinterpret_cast<const char*>(&n), 4);
      out.write(d.data(), static_cast<std::streamsize>(d.size()));
    }
  }
}

TEST_F(WordPress, NoSecretInWhatTheServerReceived) {
  NOCTIL_NEEDS_SERVER();
  EXPECT_EQ(FoundIn(env_->scanner, env_->secrets, {"frame", "payload", "batch", "text record"}),
            std::vector<std::string>{});
  // The scan bites: the bite marker is seen deciphered and as a text record.
  const auto layers = env_->scanner.LayersOf("bite marker");
  for (const char* layer : {"payload", "text record"}) {
    EXPECT_EQ(layers.count(layer), 1u) << "the bite marker was not seen in: " << layer;
  }
}

TEST_F(WordPress, CounterPacksCountEveryPage) {
  NOCTIL_NEEDS_SERVER();
  const int64_t pages = static_cast<int64_t>(env_->sent.size());
  auto total = [] {
    std::lock_guard<std::mutex> g(env_->received.mu);
    int64_t n = 0;
    for (const auto& c : env_->received.counters) n += c.services;
    return std::make_pair(n, env_->received.counters.size());
  };
  // Counters leave every five seconds: wait for the count, then for one pack more.
  PollUntil([&] { return total().first >= pages; }, 20s);
  const size_t packs = total().second;
  PollUntil([&] { return total().second > packs; }, 10s);
  EXPECT_EQ(total().first, pages);
}

// At the window after the last page, the statistics count every page and statement.
TEST_F(WordPress, StatisticsAtTheNextMinute) {
  NOCTIL_NEEDS_SERVER();
  int64_t last_end = 0;
  for (const auto& p : Profiles()) last_end = std::max(last_end, p.end_time);
  const bool closed = PollUntil(
      [&] {
        std::lock_guard<std::mutex> g(env_->received.mu);
        return env_->received.last_stat_time > last_end;
      },
      80s);
  ASSERT_TRUE(closed) << "no transaction statistics for the window of the last page";
  std::map<std::string, int64_t> expected;
  int64_t statements = 0;
  for (const Sent& s : env_->sent) {
    ++expected[s.page.request.path];
    if (s.sql_recorded) statements += static_cast<int64_t>(QueryCallStatements(s.queries).size());
  }
  // The window's other tables leave after its transaction statistics, and "url-status" in a
  // batch when the batch closes after the window: wait for what they should count.
  PollUntil(
      [&] {
        std::lock_guard<std::mutex> g(env_->received.mu);
        return env_->received.general_ids.count("url-status") > 0 &&
               env_->received.stat_sql_calls >= statements;
      },
      30s);
  std::map<std::string, int64_t> got;
  int64_t sql_calls = 0;
  std::set<std::string> ids;
  {
    std::lock_guard<std::mutex> g(env_->received.mu);
    for (const auto& [hash, count] : env_->received.stat_services) {
      const auto it = env_->received.service_texts.find(hash);
      got[it == env_->received.service_texts.end() ? std::to_string(hash) : it->second] += count;
    }
    sql_calls = env_->received.stat_sql_calls;
    ids = env_->received.general_ids;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(sql_calls, statements);
  EXPECT_EQ(ids.count("dom"), 1u);
  EXPECT_EQ(ids.count("url-status"), 1u);
}

TEST_F(WordPress, ThePacksReadBack) {
  std::lock_guard<std::mutex> g(env_->received.mu);
  EXPECT_TRUE(env_->received.errors.empty()) << ::testing::PrintToString(env_->received.errors);
  for (const auto& e : env_->server->Events()) {
    EXPECT_NE(e["event"], "error") << e.dump();
  }
}

}  // namespace
}  // namespace noctil::wordpress
