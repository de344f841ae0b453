#include "noctild/agent/secure/process_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "noctild/agent/config/config.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/env/env.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::secure {
namespace {

std::string SystemHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// Stand-in until the configuration's system utilities provide it: the pipeline
// `cat /proc/self/cgroup | head -n 1 | cut -d / -f3`, done in process.
std::string SystemDockerFullId() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  if (line.find('/') == std::string::npos) return line;  // cut passes lines without a delimiter
  const std::vector<std::string> fields = tessel::stringutil::Split(line, "/");
  return fields.size() >= 3 ? fields[2] : "";
}

// Stand-in until the configuration's system utilities provide it.
std::string SystemIPsToString() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 ||
        (a->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(a->ifa_addr->sa_family, addr, text, sizeof(text)) == nullptr) continue;
    if (!out.empty()) out += ",";
    out += text;
  }
  freeifaddrs(list);
  return out;
}

// The key as the configuration file names it for the application type.
std::string FileKey(std::string_view key) {
  const int t = config::GetConfig().AppType;
  if (t == 4 && !key.starts_with("noctil.")) return "noctil." + std::string(key);
  if (t == 21 && !key.starts_with("vantrelux.")) return "vantrelux." + std::string(key);
  return std::string(key);
}

// Stand-in until the configuration's value writer is in the tree: each pair replaces the line of
// its key in the configuration file, or is appended; the file is rewritten through a temporary
// file and a rename, and never created.
void StandinSetValues(const std::map<std::string, std::string>& pairs) {
  static std::mutex write_lock;
  std::lock_guard<std::mutex> hold(write_lock);
  const std::string path = config::GetConfFile();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logutil::Println("NC21901", "error load properties ", path, " cannot be read");
    return;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const auto& [key, value] : pairs) {
    const std::string file_key = FileKey(key);
    const std::string entry = file_key + "=" + value;
    bool replaced = false;
    for (std::string& line : lines) {
      const std::string_view l = tessel::stringutil::TrimView(line);
      const size_t end = l.find_first_of(" \t\f:=");
      if (l.substr(0, end) == file_key) {
        line = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.push_back(entry);
  }
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
    if (!out.flush()) {
      logutil::Println("NC21903", " Error ", "cannot write ", temp);
      std::remove(temp.c_str());
      return;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) chmod(temp.c_str(), st.st_mode & 07777);
  std::rename(temp.c_str(), path.c_str());
}

std::mutex& ModuleLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

}  // namespace

HostFacts SystemHostFacts() {
  return HostFacts{SystemHostName, SystemDockerFullId, SystemIPsToString};
}

ProcessSecurityHost::ProcessSecurityHost(HostFacts facts) : facts_(std::move(facts)) {}

std::string ProcessSecurityHost::AccessKey() {
  return config::GetConfig().AccessKey.Str();
}
std::string ProcessSecurityHost::Oname() {
  return config::GetConfig().Oname.Str();
}
std::string ProcessSecurityHost::ObjectName() {
  return config::GetConfig().ObjectName.Str();
}
std::string ProcessSecurityHost::AppName() {
  return config::GetConfig().AppName.Str();
}
std::string ProcessSecurityHost::AppProcessName() {
  return config::GetConfig().AppProcessName.Str();
}
int32_t ProcessSecurityHost::CypherLevel() {
  return config::GetConfig().CypherLevel;
}
void ProcessSecurityHost::SetConfigPcode(int64_t pcode) {
  config::GetConfig().PCODE = pcode;
}
void ProcessSecurityHost::SetConfigOid(int64_t oid) {
  config::GetConfig().OID = oid;
}
void ProcessSecurityHost::SetValues(const std::map<std::string, std::string>& pairs) {
  StandinSetValues(pairs);
}
std::string ProcessSecurityHost::GetEnv(std::string_view name) {
  return platform::env::Get(name);
}
void ProcessSecurityHost::SetEnv(std::string_view name, std::string_view value) {
  platform::env::Set(name, value);
}
int64_t ProcessSecurityHost::Pid() {
  return getpid();
}
void ProcessSecurityHost::Log(std::string_view code, std::string_view text) {
  logutil::Println(code, text);
}

SecurityMaster& GetSecurityMaster() {
  // Never destroyed; written once under ModuleLock(), read without it afterwards.
  static std::atomic<SecurityMaster*> master{nullptr};
  if (SecurityMaster* m = master.load(std::memory_order_acquire)) return *m;
  // The configuration is made first, outside the module lock: its first load may run observers
  // that reach for the identity.
  config::GetConfig();
  std::lock_guard<std::mutex> hold(ModuleLock());
  if (SecurityMaster* m = master.load(std::memory_order_relaxed)) return *m;
  auto* host = new ProcessSecurityHost();
  auto* m = new SecurityMaster(*host, oidutil::Params());
  m->update();
  conf::AddConfObserver("SecurityMaster", m);
  master.store(m, std::memory_order_release);
  return *m;
}

SecuritySession& GetSecuritySession() {
  static std::atomic<SecuritySession*> session{nullptr};  // as above
  if (SecuritySession* s = session.load(std::memory_order_acquire)) return *s;
  std::lock_guard<std::mutex> hold(ModuleLock());
  if (SecuritySession* s = session.load(std::memory_order_relaxed)) return *s;
  auto* s = new SecuritySession();
  session.store(s, std::memory_order_release);
  return *s;
}

}  // namespace noctild::secure
