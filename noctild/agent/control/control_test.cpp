/*
 * Runs the control commands against temporary configuration files and checks the reply, the files
 * left on disk and the logged codes. Most tests build a pack with Command() or SetConfigCommand()
 * and pass it through Reply(), which handles it on the calling thread and records what is sent;
 * the thread tests feed an Inbox that a started handler takes from. The handler is given no
 * configuration, so a ScopedConfig has to be in place before a command runs. A null reply means
 * that nothing was sent, because the command is switched off, is answered elsewhere or failed
 * under the guard.
 */
#include "noctild/agent/control/control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/control/protected_keys.h"
#include "tessel/lang/topology/node.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/cmdutil/cmdutil.h"

namespace noctild::control {
namespace {

namespace pk = tessel::pack;
namespace val = tessel::value;
using config::testing::ConfigOptions;
using config::testing::ReadTextFile;
using config::testing::ScopedConfig;
using config::testing::WriteTextFile;

// Services that record the replies and relayed requests; everything else as the test sets it.
struct Recorder {
  std::vector<std::unique_ptr<pk::ParamPack>> replies;
  // One row for each relayed request: the command, the request number, then the numbers, so a
  // transaction detail reads {26, 55, 3, 1}.
  std::vector<std::vector<int64_t>> relayed;
  // The callbacks hold a pointer to this recorder, so it must stay where it is and outlive every
  // handler built from them.
  ControlServices Services() {
    ControlServices s;
    s.send_response = [this](std::unique_ptr<pk::ParamPack> p) { replies.push_back(std::move(p)); };
    s.send_udp_session = [this](int32_t id, int64_t req, std::span<const int64_t> numbers) {
      std::vector<int64_t> r{id, req};
      r.insert(r.end(), numbers.begin(), numbers.end());
      relayed.push_back(std::move(r));
    };
    return s;
  }
};

// The default request number 77 is what a reply should carry as its Response.
std::unique_ptr<pk::ParamPack> Command(int32_t id, int64_t request = 77) {
  auto p = std::make_unique<pk::ParamPack>();
  p->Id = id;
  p->Request = request;
  return p;
}

// Runs the command through the handler's guard; the reply, or null when none was sent.
std::unique_ptr<pk::ParamPack> Reply(std::unique_ptr<pk::ParamPack> cmd,
                                     ControlServices services = {}) {
  Recorder rec;
  ControlServices s = rec.Services();
  // Just these four services are taken over from the caller. The reply and relay callbacks stay
  // the recorder's, or the result could not be returned; a test that needs another service, such
  // as dotnet_modules, builds its own handler.
  if (services.boot_info) s.boot_info = services.boot_info;
  if (services.php_info) s.php_info = services.php_info;
  if (services.php_modules) s.php_modules = services.php_modules;
  if (services.topology) s.topology = services.topology;
  ControlHandler h(s);
  h.Handle(std::move(cmd));
  // Handle() has finished here, so the recorder can be read without a lock.
  return rec.replies.empty() ? nullptr : std::move(rec.replies.front());
}

// Keeps the order of the pack's own enumeration, so comparing the result with a list checks the
// order as well as the names.
std::vector<std::string> Keys(const pk::ParamPack& p) {
  std::vector<std::string> out;
  for (auto e = p.Keys(); e.HasMoreElements();) out.push_back(e.NextString());
  return out;
}

TEST(ConfigureGet, WithoutATypeGivesTheFileKeysAsTheyRead) {
  ScopedConfig cfg(
      "noctil.path=C:\\\\noctil\\\\x\n"
      "xOIDy=1\n"
      "-k=2\n"
      "noctil.ref=${noctil.path}-y\n"
      "_under=3\n"
      "noctil.server.host=127.0.0.1\n");
  std::unique_ptr<pk::ParamPack> r = Reply(Command(CONFIGURE_GET));
  ASSERT_NE(r, nullptr);
  // Of the six keys in the file, xOIDy and -k are left out while the leading underscore of _under
  // is accepted. The others come in file order.
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"noctil.path", "noctil.ref", "_under",
                                                "noctil.server.host"}));
  // The file holds two backslashes at each place and so does the reply: the value is not
  // unescaped. The reference in the next key is replaced by that same raw text, with -y after it.
  EXPECT_EQ(r->GetString("noctil.path"), "C:\\\\noctil\\\\x");
  EXPECT_EQ(r->GetString("noctil.ref"), "C:\\\\noctil\\\\x-y");
  // The request number moves to Response and Request is cleared, which makes the same pack a
  // reply.
  EXPECT_EQ(r->Response, 77);
  EXPECT_EQ(r->Request, 0);
}

TEST(ConfigureGet, FilesOfTheCollectorsFollowTheirSwitches) {
  struct Case {
    const char* name;
    const char* settings;
    const char* type;
    bool file;
    bool reply;
    const char* code;  // the line of a failed read, or ""
  };
  // A collector's file is sent when both the general switch and its own are on. "log off" lacks
  // the collector's own switch and "sbom off" lacks oss_enabled, and each gets no reply although
  // the file exists. A missing file with both switches on still gets a reply.
  const Case cases[] = {
      {"log off", "noctil.oss_enabled=true\n", "log", true, false, ""},
      {"log on", "noctil.oss_enabled=true\nnoctil.oss_log_enabled=true\n", "log", true, true, ""},
      {"log missing", "noctil.oss_enabled=true\nnoctil.oss_log_enabled=true\n", "log", false, true,
       "NC211-05"},
      {"sbom off", "noctil.oss_sbom_enabled=true\n", "sbom", true, false, ""},
      {"sbom on", "noctil.oss_enabled=true\nnoctil.oss_sbom_enabled=true\n", "sbom", true, true,
       ""},
      {"sbom missing", "noctil.oss_enabled=true\nnoctil.oss_sbom_enabled=true\n", "sbom", false,
       true, "NC211-06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::testing::TempDir dir;
    // Both collectors' paths are set in every case, so the outcome depends on the switches and on
    // whether the file exists.
    ScopedConfig cfg(std::string(c.settings) + "noctil.oss_log_config_path=" + dir.path() +
                     "\nnoctil.oss_log_config=log.yaml\nnoctil.oss_sbom_config_path=" + dir.path() +
                     "\nnoctil.oss_sbom_config=sbom.yaml\n");
    if (c.file) WriteTextFile(dir.File(std::string(c.type) + ".yaml"), "a: 1\n");
    auto cmd = Command(CONFIGURE_GET);
    cmd->PutString("config_type", c.type);
    std::unique_ptr<pk::ParamPack> r = Reply(std::move(cmd));
    ASSERT_EQ(r != nullptr, c.reply);
    if (!c.reply) continue;
    if (c.file) {
      EXPECT_EQ(r->GetString("contents"), "a: 1\n");
    } else {
      // After a failed read the entry is present with a null value, which differs from the text an
      // empty file would give.
      EXPECT_EQ(r->Get("contents")->GetValueType(), val::VALUE_NULL);
      EXPECT_TRUE(cfg.log().Has(c.code));
    }
  }
}

TEST(ConfigureGet, TextGivesTheConfigurationFileWithinTheBound) {
  ScopedConfig cfg("noctil.oss_config_file_read_max=10\nnoctil.x=1\n");
  auto cmd = Command(CONFIGURE_GET);
  cmd->PutString("config_type", "text");
  std::unique_ptr<pk::ParamPack> r = Reply(std::move(cmd));
  ASSERT_NE(r, nullptr);
  // The bound of 10 cuts the file's text after its first ten characters, in the middle of the
  // first key.
  EXPECT_EQ(r->GetString("contents"), "noctil.oss");
}

// A SET_CONFIG pack: the type, the "contents" text, and the "config" map.
std::unique_ptr<pk::ParamPack> SetConfigCommand(
    const std::string& type, const std::string& contents,
    const std::vector<std::pair<std::string, std::string>>& config) {
  auto cmd = Command(SET_CONFIG);
  // An empty argument leaves its entry out of the pack altogether, so this helper cannot send an
  // empty text or an empty map.
  if (!type.empty()) cmd->PutString("config_type", type);
  if (!contents.empty()) cmd->PutString("contents", contents);
  if (!config.empty()) {
    auto m = val::NewMapValue();
    for (const auto& [k, v] : config) m->PutString(k, v);
    cmd->Put("config", m);
  }
  return cmd;
}

TEST(SetConfig, RemoteChangesNeverReachAProtectedKey) {
  // The restart command takes its program from noctil.cmd, so a change to that ordinary key would
  // change what runs. The cases below rely on this reference.
  const std::string base =
      "noctil.oss_log_command_restart=${noctil.cmd} --restart\n"
      "noctil.cmd=/usr/bin/true\n"
      "noctil.net_udp_port=6600\n";
  struct Case {
    const char* name;
    std::string type;
    std::string contents;
    std::vector<std::pair<std::string, std::string>> config;
    const char* code;
  };
  // A merge is tried with the bare key, the prefixed key and another application type's prefix,
  // then through the key that the restart command refers to. The line break in the port value
  // would add a second setting, noctil.shutdown=true, to the file, and is refused with a code of
  // its own. A whole text is refused when it alters or omits the restart command, directly or by
  // reference, and also when its ${ is left unclosed.
  const Case cases[] = {
      {"restart command", "", "", {{"oss_log_command_restart", "touch /tmp/owned"}}, "NC211-07"},
      {"restart command, prefixed",
       "",
       "",
       {{"noctil.oss_log_command_restart", "touch /tmp/owned"}},
       "NC211-07"},
      {"other application type's prefix",
       "",
       "",
       {{"vantrelux.oss_log_command_restart", "touch /tmp/owned"}},
       "NC211-07"},
      {"a key a protected one refers to", "", "", {{"cmd", "touch /tmp/owned"}}, "NC211-07"},
      {"self-profiling address",
       "",
       "",
       {{"noctil.pprof_http_address", "0.0.0.0:6060"}},
       "NC211-07"},
      {"log file location", "", "", {{"oss_log_config_path", "/etc"}}, "NC211-07"},
      {"control character", "", "", {{"net_udp_port", "7001\nnoctil.shutdown=true"}}, "NC21902"},
      {"text that changes the restart command",
       "text",
       "noctil.oss_log_command_restart=touch /tmp/owned\nnoctil.cmd=/usr/bin/true\n",
       {},
       "NC211-07"},
      {"text that drops the restart command", "text", "noctil.net_udp_port=7001\n", {}, "NC211-07"},
      {"text that changes it through a reference",
       "text",
       "noctil.oss_log_command_restart=${noctil.cmd} --restart\nnoctil.cmd=/bin/sh\n",
       {},
       "NC211-07"},
      {"text that cannot be read", "text", "noctil.a=${noctil.a\n", {}, "NC211-07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedConfig cfg(base);
    std::unique_ptr<pk::ParamPack> r = Reply(SetConfigCommand(c.type, c.contents, c.config));
    // A refusal is still answered; it shows in the log and in the unchanged file, not as a lost
    // reply.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ReadTextFile(cfg.File()), base);
    EXPECT_TRUE(cfg.log().Has(c.code));
    // An accepted text leaves the former file under .old, so its absence shows that no replacement
    // took place.
    EXPECT_FALSE(std::filesystem::exists(cfg.File() + ".old"));
  }
}

TEST(SetConfig, OrdinaryKeysAndTextsAreWritten) {
  const std::string base =
      "noctil.oss_log_command_restart=/usr/bin/true\nnoctil.net_udp_port=6600\n";
  {
    SCOPED_TRACE("merge beside a refused key");
    ScopedConfig cfg(base);
    // Refusal works key by key within a merge: the port is rewritten on its own line while the
    // restart command beside it keeps its local value.
    std::unique_ptr<pk::ParamPack> r = Reply(SetConfigCommand(
        "", "", {{"net_udp_port", "7001"}, {"oss_log_command_restart", "touch /tmp/owned"}}));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ReadTextFile(cfg.File()),
              "noctil.oss_log_command_restart=/usr/bin/true\nnoctil.net_udp_port=7001\n");
    EXPECT_EQ(r->GetMap("config")->GetString("net_udp_port"), "7001");
  }
  {
    SCOPED_TRACE("text keeping the protected keys");
    ScopedConfig cfg(base);
    // This text drops net_udp_port and adds a comment and a new key, which is allowed because the
    // protected restart command keeps its value.
    const std::string text = "# new\nnoctil.oss_log_command_restart=/usr/bin/true\nnoctil.x=1\n";
    std::unique_ptr<pk::ParamPack> r = Reply(SetConfigCommand("text", text, {}));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ReadTextFile(cfg.File()), text);
    // The former contents are kept byte for byte under .old.
    EXPECT_EQ(ReadTextFile(cfg.File() + ".old"), base);
    EXPECT_EQ(r->GetString("contents"), text);
  }
  {
    SCOPED_TRACE("a config entry that is no map");
    ScopedConfig cfg(base);
    auto cmd = Command(SET_CONFIG);
    // A string stands where the merge needs a map. The command fails, the guard logs it and sends
    // nothing, and the file is not touched.
    cmd->PutString("config", "noctil.net_udp_port=1");
    EXPECT_EQ(Reply(std::move(cmd)), nullptr);
    EXPECT_TRUE(cfg.log().Has("NC211-03"));
    EXPECT_EQ(ReadTextFile(cfg.File()), base);
  }
}

TEST(SetConfig, TheLogCollectorFileIsReplacedAndItsLocalRestartRuns) {
  config::testing::TempDir dir;
  const std::string marker = dir.File("restarted");
  // The restart command is a touch of the marker file, so the marker exists only if the command
  // was really run.
  ScopedConfig cfg(
      "noctil.oss_enabled=true\nnoctil.oss_log_enabled=true\n"
      "noctil.oss_log_config_path=" +
      dir.path() + "\nnoctil.oss_log_config=log.yaml\nnoctil.oss_log_command_restart=touch " +
      marker + "\n");
  WriteTextFile(dir.File("log.yaml"), "old: 1\n");
  std::unique_ptr<pk::ParamPack> r = Reply(SetConfigCommand("log", "new: 2\n", {}));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ReadTextFile(dir.File("log.yaml")), "new: 2\n");
  EXPECT_EQ(ReadTextFile(dir.File("log.yaml.old")), "old: 1\n");
  // Checked straight after the reply, so the restart has to be finished before Handle() returns.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(SetConfig, AWatcherNeverSeesTheFileMissing) {
  ScopedConfig cfg("noctil.x=0\n");
  std::atomic<bool> done{false}, missing{false};
  // Polls the file without a pause while it is replaced 40 times. A replacement that moved the old
  // file away before putting the new one in place would leave a gap for stat to hit.
  std::thread watcher([&] {
    struct stat st {};
    while (!done.load()) {
      if (::stat(cfg.File().c_str(), &st) != 0) missing = true;
    }
  });
  for (int i = 1; i <= 40; ++i) {
    Reply(SetConfigCommand("text", "noctil.x=" + std::to_string(i) + "\n", {}));
  }
  // Ends the watcher's loop before the join, and the join comes before cfg and its file go away.
  done = true;
  watcher.join();
  EXPECT_FALSE(missing.load());
  // The replies were ignored above, so the last value, 40, is what shows that the replacements
  // took effect.
  EXPECT_EQ(ReadTextFile(cfg.File()), "noctil.x=40\n");
}

TEST(GetEnv, VariablesWholeBootVersionsAndTheInterpreterPage) {
  // The first variable's value has equals signs of its own: an entry NOCTIL_TEST_PAIR=a=b=c must
  // be split at the first one only. NOCTIL_PHP_BIN points to a real interpreter, which must be
  // installed for the page checks at the end.
  ScopedConfig cfg(ConfigOptions{
      std::string(), 4, {{"NOCTIL_TEST_PAIR", "a=b=c"}, {"NOCTIL_PHP_BIN", "/usr/bin/php8.2"}}});
  // Set after the configuration was loaded, so the reply has to reflect the environment as it is
  // when the command runs.
  platform::env::Set("noctil.home", "/set/by/the/agent");
  ControlServices s;
  s.boot_info = [] {
    auto p = std::make_unique<pk::ParamPack>();
    p->PutString("noctil.agent_version", "1.0.0");
    p->PutString("noctil.agent_buildno", "1575015397");
    p->PutString("os.name", "linux");
    return p;
  };
  s.php_info = [] { return tessel::cmdutil::GetPHPInfo(); };
  std::unique_ptr<pk::ParamPack> r = Reply(Command(GET_ENV), s);
  ASSERT_NE(r, nullptr);
  std::shared_ptr<val::MapValue> env = r->GetMap("env");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->GetString("NOCTIL_TEST_PAIR"), "a=b=c");
  EXPECT_EQ(env->GetString("noctil.home"), "/set/by/the/agent");
  EXPECT_EQ(env->GetString("noctil.agent_version"), "1.0.0");
  EXPECT_EQ(env->GetString("noctil.agent_buildno"), "1575015397");
  // The boot pack has this entry too, but unlike the agent's version and build number it is not
  // copied into the reply.
  EXPECT_FALSE(env->ContainsKey("os.name"));
  // Pairs of the real interpreter's information page.
  EXPECT_EQ(env->GetString("Server API"), "Command Line Interface");
  EXPECT_FALSE(env->GetString("System").empty());
}

TEST(AgentLogRead, BoundedWindowsAndOnlyRegularFiles) {
  // A clock of the test's own: the failure's line must not be held back by the code's cool-down.
  logutil::testing::FakeClock clock;
  ScopedConfig cfg(ConfigOptions{std::string(), 4, {}, &clock});
  const std::string logs = cfg.home() + "/logs";
  std::filesystem::create_directories(logs);
  WriteTextFile(logs + "/noctil-hook-big.log", std::string(20000, 'x'));
  // Opening a fifo for reading normally blocks until a writer appears, and none does here, so a
  // read that did not rule it out could hang the handler.
  ASSERT_EQ(::mkfifo((logs + "/noctil-hook-fifo").c_str(), 0600), 0);
  ::symlink(cfg.File().c_str(), (logs + "/noctil-hook-link").c_str());
  struct Case {
    const char* name;
    const char* file;
    std::optional<int64_t> length;
    bool reply;
    int64_t text_size;  // -1: no result entries
  };
  // A length of 100000 is cut to kMaxLogRead, 8000. Without a length there is a reply but no text,
  // while a negative length is a failure and gets no reply. The fifo, the link and the path that
  // leaves the log directory are answered without text, so their contents are not sent.
  const Case cases[] = {
      {"large length", "noctil-hook-big.log", 100000, true, 8000},
      {"no length", "noctil-hook-big.log", std::nullopt, true, -1},
      {"negative length", "noctil-hook-big.log", -1, false, -1},
      {"fifo", "noctil-hook-fifo", 100, true, -1},
      {"link", "noctil-hook-link", 100, true, -1},
      {"outside the directory", "../noctil.conf", 100, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.log().Clear();
    // A day passes between cases, and the log is cleared, so a line found below belongs to this
    // case and was not suppressed by an earlier one.
    clock.Advance(24LL * 3600 * 1000);
    auto cmd = Command(AGENT_LOG_READ);
    cmd->PutString("file", c.file);
    cmd->PutLong("pos", -1);
    if (c.length) cmd->PutLong("length", *c.length);
    std::unique_ptr<pk::ParamPack> r = Reply(std::move(cmd));
    ASSERT_EQ(r != nullptr, c.reply);
    if (!c.reply) {
      EXPECT_TRUE(cfg.log().Has("NC211-03"));
      continue;
    }
    if (c.text_size < 0) {
      EXPECT_FALSE(r->table.ContainsKey("text"));
      continue;
    }
    EXPECT_EQ(r->GetString("text").size(), static_cast<size_t>(c.text_size));
    // Position -1 reads back from the end: with 20000 bytes and a window of 8000, the text starts
    // at 12000, which is reported as "before". The file is all the same letter, so this offset is
    // what tells where the window lay.
    EXPECT_EQ(r->GetLong("before"), 20000 - c.text_size);
    EXPECT_EQ(r->GetLong("next"), -1);
  }
}

TEST(Commands, EchoesRelaysAndNodes) {
  ScopedConfig cfg("");
  {
    SCOPED_TRACE("unknown id");
    // An identifier without a command is echoed with its entries unchanged; only the request
    // number moves to Response.
    auto cmd = Command(9, 1234);
    cmd->PutString("arg", "v");
    std::unique_ptr<pk::ParamPack> r = Reply(std::move(cmd));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Id, 9);
    EXPECT_EQ(r->Response, 1234);
    EXPECT_EQ(r->Request, 0);
    EXPECT_EQ(Keys(*r), std::vector<std::string>{"arg"});
  }
  {
    SCOPED_TRACE("active transaction detail");
    Recorder rec;
    ControlHandler h(rec.Services());
    auto cmd = Command(GET_ACTIVE_TRANSACTION_DETAIL, 55);
    cmd->PutLong("thread_id", 3);
    cmd->PutLong("profile", 1);
    h.Handle(std::move(cmd));
    // A relayed request gets no reply from this handler. What counts is the row passed on, with
    // the thread id ahead of the profile.
    EXPECT_TRUE(rec.replies.empty());
    EXPECT_EQ(rec.relayed, (std::vector<std::vector<int64_t>>{{26, 55, 3, 1}}));
  }
  {
    SCOPED_TRACE("topology");
    // No topology service is bound, and calling an empty std::function throws, which would cost
    // the reply. The command has to answer with a node blob all the same.
    std::unique_ptr<pk::ParamPack> r = Reply(Command(GET_TOPOLOGY), ControlServices{});
    ASSERT_NE(r, nullptr);
    const auto* blob = dynamic_cast<const val::BlobValue*>(r->Get("node").get());
    ASSERT_NE(blob, nullptr);
  }
  {
    SCOPED_TRACE("not a parameter pack");
    Recorder rec;
    ControlHandler h(rec.Services());
    // Handle() takes any kind of pack, but one that is not a parameter pack is dropped without a
    // reply.
    h.Handle(pk::CreatePack(pk::PACK_TEXT));
    EXPECT_TRUE(rec.replies.empty());
  }
}

TEST(ModuleDependency, ByApplicationType) {
  struct Case {
    int16_t type;
    bool reply;
    bool module;
    bool relayed;
  };
  // Type 4 answers with the interpreter's modules and type 7 with the .NET ones, and type 7 relays
  // the request as well. Type 8 answers without a module map, and type 3 relays only, leaving the
  // reply to the other side.
  for (const Case& c : {Case{4, true, true, false}, Case{8, true, false, false},
                        Case{7, true, true, true}, Case{3, false, false, true}}) {
    SCOPED_TRACE(c.type);
    ScopedConfig cfg(ConfigOptions{std::string(), c.type, {{"NOCTIL_PHP_BIN", "/usr/bin/php8.2"}}});
    Recorder rec;
    ControlServices s = rec.Services();
    s.php_modules = [] { return tessel::cmdutil::GetPHPModuleInfo(); };
    // A fixed list stands in for the .NET modules, while the PHP ones come from the installed
    // interpreter.
    s.dotnet_modules = [](std::stop_token) {
      return std::map<std::string, std::string>{{"Newtonsoft.Json", "13.0.1"}};
    };
    ControlHandler h(s);
    h.Handle(Command(MODULE_DEPENDENCY, 8));
    ASSERT_EQ(rec.replies.size(), c.reply ? 1u : 0u);
    const std::vector<std::vector<int64_t>> relayed =
        c.relayed ? std::vector<std::vector<int64_t>>{{MODULE_DEPENDENCY, 8}}
                  : std::vector<std::vector<int64_t>>{};
    EXPECT_EQ(rec.relayed, relayed) << "the command and the request number, no numbers";
    if (!c.reply) continue;
    std::shared_ptr<val::MapValue> m = rec.replies[0]->GetMap("module");
    ASSERT_EQ(m != nullptr, c.module);
    if (c.type == 4) {
      // The date extension is built into every PHP, so this holds whichever other modules are
      // installed.
      EXPECT_TRUE(m->ContainsKey("date")) << m->ToString();
    }
    if (c.type == 7) {
      EXPECT_EQ(m->GetString("Newtonsoft.Json"), "13.0.1");
    }
  }
}

// A received-pack buffer of the test's own.
struct Inbox {
  // Guards packs. The replies have a lock of their own, so recording one does not hold up a Put().
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<pk::PackPtr> packs;
  std::atomic<int> started{0};
  std::mutex replies_mu;
  std::condition_variable replies_cv;
  std::vector<int64_t> replies;
  ControlServices Services() {
    ControlServices s;
    s.start_receiver = [this] { ++started; };
    s.take = [this](int64_t timeout_ms, std::stop_token stop) -> std::optional<pk::PackPtr> {
      std::unique_lock<std::mutex> g(mu);
      // The result is the predicate's last value: false on a time-out or a stop with nothing
      // queued. A pack already queued when the stop arrives is still returned.
      if (!cv.wait_for(g, stop, std::chrono::milliseconds(timeout_ms),
                       [this] { return !packs.empty(); })) {
        return std::nullopt;
      }
      pk::PackPtr p = std::move(packs.front());
      packs.pop_front();
      return p;
    };
    s.send_response = [this](std::unique_ptr<pk::ParamPack> p) {
      std::lock_guard<std::mutex> g(replies_mu);
      // The request number is enough to identify a reply, since each test pack is given a
      // different one.
      replies.push_back(p->Response);
      replies_cv.notify_all();
    };
    return s;
  }
  void Put(pk::PackPtr p) {
    std::lock_guard<std::mutex> g(mu);
    packs.push_back(std::move(p));
    cv.notify_all();
  }
};

TEST(ControlHandlerThread, AnswersInOrderAndEndsAtShutdown) {
  ScopedConfig cfg("");
  Inbox inbox;
  // Declared after inbox, so it is destroyed first and its thread has ended before the queue and
  // locks it uses go away.
  ControlHandler h(inbox.Services());
  h.Start();
  // A second start must change nothing; the receiver count below stays at 1.
  h.Start();
  for (int64_t i = 1; i <= 3; ++i) inbox.Put(Command(9, i));
  {
    std::unique_lock<std::mutex> g(inbox.replies_mu);
    // The limit turns a lost reply into a failed test instead of a hang.
    ASSERT_TRUE(inbox.replies_cv.wait_for(g, std::chrono::seconds(10),
                                          [&] { return inbox.replies.size() == 3; }));
    // One thread takes the packs one at a time, so the replies keep the order of the requests.
    EXPECT_EQ(inbox.replies, (std::vector<int64_t>{1, 2, 3}));
  }
  EXPECT_EQ(inbox.started.load(), 1);
  h.Run();  // shutdown is off: nothing happens
  cfg.Set("noctil.shutdown", "true");
  h.Run();
  // Waits for the thread to end, so the log is read when nothing more can be added by it.
  h.Stop();
  EXPECT_TRUE(cfg.log().Has("NC211-02"));
}

TEST(ControlHandlerThread, NoStartAfterShutdown) {
  ScopedConfig cfg("noctil.shutdown=true\n");
  Inbox inbox;
  ControlHandler h(inbox.Services());
  // The shutdown setting is already on, so the call returns without a thread and the handler does
  // not count as started.
  h.Start();
  EXPECT_FALSE(h.Started());
}

TEST(ProtectedKeys, EverySpellingIsRecognised) {
  for (const char* k : {"oss_log_command_restart", "noctil.oss_log_command_restart",
                        "vantrelux.oss_sbom_config_path", "pprof_http_address"}) {
    EXPECT_TRUE(IsProtectedKey(k)) << k;
  }
  // The name has to match as a whole: a longer key that begins with a protected one is ordinary,
  // and so is one behind an unknown prefix such as xnoctil. The empty key is not protected either.
  for (const char* k :
       {"oss_log_command_restart_x", "net_udp_port", "xnoctil.pprof_http_address", ""}) {
    EXPECT_FALSE(IsProtectedKey(k)) << k;
  }
}

}  // namespace
}  // namespace noctild::control
