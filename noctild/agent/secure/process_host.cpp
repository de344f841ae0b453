/*
 * Ties the agent's identity to the running process. The host methods forward to the process-wide
 * configuration, the environment and the log, reading the configuration afresh on each call so
 * that a reload shows at once. The two getters at the end build the shared identity and session
 * objects on first use, under one common lock, and afterwards hand them out without locking.
 */
#include "noctild/agent/secure/process_host.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "noctild/agent/config/config.h"
#include "noctild/agent/config/reload.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/env/env.h"
#include "tessel/util/cmdutil/cmdutil.h"
#include "tessel/util/iputil/iputil.h"

namespace noctild::secure {
namespace {

std::string SystemHostName() {
  // The zeroed buffer and the length one short keep the last byte zero, so even a cut-off name is
  // terminated.
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// Allocated and never freed, so the lock still works while static objects are being destroyed at
// exit.
std::mutex& ModuleLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

}  // namespace

HostFacts SystemHostFacts() {
  return HostFacts{SystemHostName, tessel::cmdutil::GetDockerFullId,
                   tessel::iputil::GetIPsToString};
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
  config::SetValues(pairs);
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
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished object.
  if (SecurityMaster* m = master.load(std::memory_order_acquire)) return *m;
  // The configuration is made first, outside the module lock: its first load may run observers
  // that reach for the identity.
  config::GetConfig();
  std::lock_guard<std::mutex> hold(ModuleLock());
  // Another thread may have built it while this one waited; the mutex already orders the two, so a
  // relaxed load is enough.
  if (SecurityMaster* m = master.load(std::memory_order_relaxed)) return *m;
  auto* host = new ProcessSecurityHost();
  auto* m = new SecurityMaster(*host, oidutil::Params());
  // Runs with the module lock held, so nothing it calls may come back to either getter: the mutex
  // is not recursive. A bad access key is caught inside update, and the master is published
  // without a cipher.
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
