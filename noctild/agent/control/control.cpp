#include "noctild/agent/control/control.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/config/properties.h"
#include "noctild/agent/config/reload.h"
#include "noctild/agent/control/protected_keys.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/env/env.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/cmdutil/cmdutil.h"
#include "tessel/util/fileutil/fileutil.h"
#include "tessel/util/fileutil/path.h"

namespace noctild::control {

namespace {

namespace pk = tessel::pack;
namespace val = tessel::value;

constexpr const char* kNoStack = "(no stack)";
// How long one wait for a received pack lasts before the stop is looked at again (a stop ends
// the wait at once; this only bounds a wait whose stop token never fires).
constexpr int64_t kTakeTimeoutMs = 1000;

bool IsPhp(int16_t t) {
  return t == 4 || t == 21;
}
bool IsDotnet(int16_t t) {
  return t == 7 || t == 22;
}
bool IsGo(int16_t t) {
  return t == 8 || t == 23;
}

// A text from the server as it may appear in a log line: control characters replaced, at most
// 200 characters.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, 200));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string DoubleBackslashes(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

// One of the optional collectors' files: its switch, directory, name, read code, replace code,
// restart command.
struct OssFile {
  bool enabled;
  std::string path;
  std::string restart;
  const char* read_code;
};

std::optional<OssFile> OssFileOf(std::string_view type) {
  const config::Config& c = config::GetConfig();
  if (type == "log") {
    return OssFile{c.OSSEnabled.Get() && c.OSSLogEnabled.Get(),
                   tessel::fileutil::Join(c.OSSLogConfigPath.Str(), c.OSSLogConfig.Str()),
                   c.OSSLogCommandRestart.Str(), "NC211-05"};
  }
  if (type == "sbom") {
    return OssFile{c.OSSEnabled.Get() && c.OSSSbomEnabled.Get(),
                   tessel::fileutil::Join(c.OSSSbomConfigPath.Str(), c.OSSSbomConfig.Str()),
                   c.OSSSbomCommandRestart.Str(), "NC211-06"};
  }
  return std::nullopt;
}

// The most any command reads of a file: the configured bound, never past one frame.
int64_t ReadMax() {
  return std::clamp<int64_t>(config::GetConfig().OSSReadConfigFileMax.Get(), 0, kMaxFileRead);
}

void PutFileContents(pk::ParamPack& pack, const std::string& type, const std::string& path,
                     const char* code) {
  const tessel::fileutil::ReadResult r = tessel::fileutil::ReadFile(path, ReadMax());
  if (!r.Ok()) {
    logutil::Println(code, "CONFIGURE_GET", "open_type=", type, ",read file=", path,
                     ",e=", r.error->message);
    pack.Put("contents", val::NULL_VALUE);
    return;
  }
  if (config::GetConfig().DebugControlEnabled.Get()) {
    logutil::Infoln("[DEBUG]", "CONFIGURE_GET", "open_type=", type, ",read file=", path,
                    ",size=", r.count);
  }
  pack.PutString("contents", r.bytes);
}

bool ConfigureGet(pk::ParamPack& pack) {
  const std::string type = pack.GetString("config_type");
  if (std::optional<OssFile> f = OssFileOf(type)) {
    if (!f->enabled) return false;
    PutFileContents(pack, type, f->path, f->read_code);
    return true;
  }
  const std::string conf_file = config::GetConfFile();
  if (type == "text") {
    PutFileContents(pack, type, conf_file, "NC211-04");
    return true;
  }
  std::string why;
  std::optional<config::Properties> props;
  {
    const tessel::fileutil::ReadResult r = tessel::fileutil::ReadFile(conf_file, kMaxFileRead);
    if (!r.Ok()) throw std::runtime_error(r.error->message);
    props = config::Properties::Load(r.bytes, &why);
  }
  if (!props) throw std::runtime_error("configuration file " + conf_file + ": " + why);
  for (const std::string& key : props->Keys()) {
    if (key.empty()) continue;
    const unsigned char first = static_cast<unsigned char>(key.front());
    if (!(std::isalnum(first) || first == '_') || key.find("OID") != std::string::npos) continue;
    pack.PutString(key, DoubleBackslashes(props->Get(key).value_or("")));
  }
  return true;
}

bool GetEnv(pk::ParamPack& pack, const ControlServices& s) {
  auto env = val::NewMapValue();
  for (const auto& [name, value] : platform::env::Current()->Variables()) {
    env->PutString(name, value);
  }
  if (s.boot_info) {
    if (std::unique_ptr<pk::ParamPack> boot = s.boot_info()) {
      for (const char* k : {"noctil.agent_version", "noctil.agent_buildno"}) {
        env->PutString(k, boot->GetString(k));
      }
    }
  }
  const int16_t t = config::GetConfig().AppType;
  if (IsPhp(t) && s.php_info) {
    for (const auto& [k, v] : s.php_info()) env->PutString(k, v);
  } else if (IsDotnet(t)) {
    if (s.framework_version) env->PutString("framework.version", s.framework_version());
    if (s.iis_version) env->PutString("iis.version", s.iis_version());
  }
  pack.Put("env", env);
  return true;
}

// Replaces the agent's own configuration file with the server's text, unless that would change
// a protected key's effective value; under the file lock, so no reload or merge runs meanwhile.
void ReplaceConfigText(const std::string& type, const std::string& contents) {
  const std::string path = config::GetConfFile();
  std::unique_lock<std::mutex> hold = config::LockConfigFile();
  const tessel::fileutil::ReadResult cur = tessel::fileutil::ReadFile(path, kMaxFileRead);
  std::string why;
  std::optional<config::Properties> before =
      cur.Ok() ? config::Properties::Load(cur.bytes, &why) : std::nullopt;
  std::optional<config::Properties> after = config::Properties::Load(contents, &why);
  if (!before || !after || !SameProtectedValues(*before, *after)) {
    logutil::Println("NC211-07", "SET_CONFIG", "open_type=", type, ",e=",
                     !before || !after ? "the text cannot be checked" : "protected key changed");
    return;
  }
  if (auto e = tessel::fileutil::ReplaceFileWithOldBackup(path, contents)) {
    logutil::Println("NC211-07", "SET_CONFIG", "open_type=", type, ",e=", e->message);
  }
}

// Merges the server's pairs; protected keys are left out, and a merge that would still change
// one (through a reference) is refused whole.
void MergeConfig(const std::string& type, const val::MapValue& config) {
  std::map<std::string, std::string> pairs;
  for (auto e = config.Keys(); e.HasMoreElements();) {
    const std::string key = e.NextString();
    const val::ValuePtr v = config.Get(key);
    const auto* text = dynamic_cast<const val::TextValue*>(v.get());
    pairs[key] = text != nullptr ? text->Val : std::string();
  }
  std::string dropped;
  pairs = WithoutProtectedKeys(pairs, &dropped);
  if (!dropped.empty()) {
    logutil::Println("NC211-07", "SET_CONFIG", "open_type=", type, ",e=protected key ", dropped);
  }
  if (pairs.empty()) return;
  bool changes_protected = false;
  config::SetValuesIf(pairs,
                      [&](const config::Properties& before, const config::Properties& after) {
                        changes_protected = !SameProtectedValues(before, after);
                        return !changes_protected;
                      });
  if (changes_protected) {
    logutil::Println("NC211-07", "SET_CONFIG", "open_type=", type,
                     ",e=the merge changes a protected key");
  }
}

bool SetConfig(pk::ParamPack& pack) {
  const std::string type = pack.GetString("config_type");
  const std::string contents = pack.GetString("contents");
  const bool debug = config::GetConfig().DebugControlEnabled.Get();
  if (std::optional<OssFile> f = OssFileOf(type)) {
    if (!f->enabled) return false;
    if (auto e = tessel::fileutil::ReplaceFileWithOldBackup(f->path, contents)) {
      if (type == "log") {
        logutil::Println("NC211-08", "SET_CONFIG", "open_type=", type, ",e=", e->message);
      } else {
        logutil::Println("NC211-09", "SET_CONFIG", "open_type=", type);
      }
      return true;
    }
    const tessel::cmdutil::ShellResult r = tessel::cmdutil::ExecuteShellCommand(f->restart);
    if (!r.Ok()) {
      logutil::Println("NC211-09", "SET_CONFIG", "open_type=", type, ",e=", r.error->message);
    } else if (debug) {
      logutil::Infoln("[DEBUG]", "SET_CONFIG", "open_type=", type,
                      ",run restart command , result=", r.output);
    }
    return true;
  }
  if (type == "text") {
    ReplaceConfigText(type, contents);
    return true;
  }
  const val::ValuePtr config = pack.Get("config");
  if (config == nullptr || config->GetValueType() == val::VALUE_NULL) return true;
  const auto* map = dynamic_cast<const val::MapValue*>(config.get());
  if (map == nullptr) throw std::runtime_error("SET_CONFIG: \"config\" is not a map");
  MergeConfig(type, *map);
  return true;
}

bool LogRead(pk::ParamPack& pack) {
  // The bound applies before any arithmetic on the server's numbers.
  const int64_t length = std::min(pack.GetLong("length"), kMaxLogRead);
  const std::optional<logutil::LogData> d =
      logutil::GetLogger().Read(pack.GetString("file"), pack.GetLong("pos"), length);
  if (d) {
    pack.PutLong("before", d->Before);
    pack.PutLong("next", d->Next);
    pack.PutString("text", d->Text);
  }
  return true;
}

bool ModuleDependency(pk::ParamPack& pack, const ControlServices& s, std::stop_token stop) {
  const int16_t t = config::GetConfig().AppType;
  if (IsPhp(t)) {
    auto modules = val::NewMapValue();
    if (s.php_modules) {
      for (const auto& [k, v] : s.php_modules()) modules->PutString(k, v);
    }
    pack.Put("module", modules);
    return true;
  }
  if (IsGo(t)) return true;
  if (s.send_udp_session) s.send_udp_session(MODULE_DEPENDENCY, pack.Request, {});
  if (!IsDotnet(t)) return false;
  auto modules = val::NewMapValue();
  if (s.dotnet_modules) {
    for (const auto& [k, v] : s.dotnet_modules(stop)) modules->PutString(k, v);
  }
  pack.Put("module", modules);
  return true;
}

void DebugLine(const pk::ParamPack& pack) {
  switch (pack.Id) {
    case CONFIGURE_GET:
      logutil::Infoln("[DEBUG]",
                      "CONFIGURE_GET config_type=", Printable(pack.GetString("config_type")));
      break;
    case SET_CONFIG:
      logutil::Infoln("[DEBUG]",
                      "SET_CONFIG config_type=", Printable(pack.GetString("config_type")));
      break;
    case AGENT_LOG_READ:
      logutil::Infoln("[DEBUG]", "AGENT_LOG_READ ", Printable(pack.GetString("file")), ", ",
                      pack.GetLong("pos"), ", ", pack.GetLong("length"));
      break;
    case GET_ENV:
      logutil::Infoln("[DEBUG]", "GET_ENV");
      break;
    case AGENT_LOG_LIST:
      logutil::Infoln("[DEBUG]", "AGENT_LOG_LIST");
      break;
    case GET_ACTIVE_TRANSACTION_LIST:
      logutil::Infoln("[DEBUG]", "GET_ACTIVE_TRANSACTION_LIST");
      break;
    case GET_ACTIVE_TRANSACTION_DETAIL:
      logutil::Infoln("[DEBUG]", "GET_ACTIVE_TRANSACTION_DETAIL");
      break;
    case GET_TOPOLOGY:
      logutil::Infoln("[DEBUG]", "GET_TOPOLOGY ");
      break;
    case AGENT_STAT:
      logutil::Infoln("[DEBUG]", "AGENT_STAT ");
      break;
    case MODULE_DEPENDENCY:
      logutil::Infoln("[DEBUG]", "MODULE_DEPENDENCY");
      break;
    default:
      break;
  }
}

}  // namespace

bool ProcessCommand(pk::ParamPack& pack, const ControlServices& s, std::stop_token stop) {
  switch (pack.Id) {
    case CONFIGURE_GET:
      return ConfigureGet(pack);
    case GET_ENV:
      return GetEnv(pack, s);
    case SET_CONFIG:
      return SetConfig(pack);
    case AGENT_LOG_LIST:
      pack.Put("files", logutil::GetLogFiles());
      return true;
    case AGENT_LOG_READ:
      return LogRead(pack);
    case GET_ACTIVE_TRANSACTION_LIST:
      pack.Put("active", s.active_transactions ? s.active_transactions() : val::NewMapValue());
      return true;
    case GET_ACTIVE_TRANSACTION_DETAIL:
      if (s.send_udp_session) {
        const int64_t numbers[] = {pack.GetLong("thread_id"), pack.GetLong("profile")};
        s.send_udp_session(GET_ACTIVE_TRANSACTION_DETAIL, pack.Request, numbers);
      }
      return false;
    case GET_TOPOLOGY:
      pack.Put("node",
               tessel::value::NewBlobValue(s.topology ? s.topology() : tessel::io::Bytes()));
      return true;
    case AGENT_STAT:
      pack.Put("stat", s.agent_stat ? s.agent_stat() : val::NewMapValue());
      return true;
    case MODULE_DEPENDENCY:
      return ModuleDependency(pack, s, stop);
    default:
      return true;
  }
}

ControlHandler::ControlHandler(ControlServices services) : services_(std::move(services)) {}

ControlHandler::~ControlHandler() {
  Stop();
}

void ControlHandler::Start() {
  if (config::GetConfig().Shutdown.Get()) return;
  std::lock_guard<std::mutex> g(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void ControlHandler::Run() {
  if (!config::GetConfig().Shutdown.Get()) return;
  std::lock_guard<std::mutex> g(mu_);
  thread_.request_stop();
}

void ControlHandler::Stop() {
  std::jthread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

bool ControlHandler::Started() const {
  std::lock_guard<std::mutex> g(mu_);
  return started_;
}

void ControlHandler::Handle(pk::PackPtr pack, std::stop_token stop) {
  if (pack == nullptr || pack->GetPackType() != pk::PACK_PARAMETER) return;
  std::unique_ptr<pk::ParamPack> p(static_cast<pk::ParamPack*>(pack.release()));
  try {
    const bool debug = config::GetConfig().DebugControlEnabled.Get();
    if (debug) DebugLine(*p);
    if (!ProcessCommand(*p, services_, stop)) return;
    if (debug) logutil::Infoln("[DEBUG]", "Control Send ");
    p->ToResponse();
    if (services_.send_response) services_.send_response(std::move(p));
  } catch (const std::exception& e) {
    logutil::Println("NC211-03", " Recover ", e.what(), "\n", kNoStack);
  } catch (...) {
    logutil::Println("NC211-03", " Recover ", "unknown failure", "\n", kNoStack);
  }
}

void ControlHandler::Loop(std::stop_token stop) {
  try {
    if (services_.start_receiver) services_.start_receiver();
  } catch (const std::exception& e) {
    logutil::Println("NC211-03", " Recover ", e.what(), "\n", kNoStack);
  }
  while (!stop.stop_requested()) {
    try {
      if (!services_.take) break;
      std::optional<pk::PackPtr> pack = services_.take(kTakeTimeoutMs, stop);
      if (pack) Handle(std::move(*pack), stop);
    } catch (const std::exception& e) {
      logutil::Println("NC211-03", " Recover ", e.what(), "\n", kNoStack);
    }
  }
  logutil::Infoln("NC211-02", "Shutdown ControlHandler ctx done.");
}

ControlHandler& GetControlHandler() {
  static ControlHandler* const handler = new ControlHandler(ProcessServices());  // never destroyed
  return *handler;
}

void InitControlHandler() {
  if (config::GetConfig().Shutdown.Get()) return;
  ControlHandler& h = GetControlHandler();
  if (h.Started()) return;
  h.Start();
  static std::once_flag registered;
  std::call_once(registered, [&h] { conf::AddConfObserver("ControlHandler", [&h] { h.Run(); }); });
}

}  // namespace noctild::control
