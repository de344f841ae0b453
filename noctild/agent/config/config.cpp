/*
 * Creates the process's configuration on first use and answers questions about it. GetConfig finds
 * the application type, builds a Store, applies the key table and loads the settings, and only
 * then publishes the Store through an atomic pointer; later calls just read that pointer. Work
 * that may call back into the configuration, such as closing the session or running observers, is
 * held back until the locks are released. The home and file lookups rest on environment variables
 * whose precedence depends on the application type.
 */
#include "noctild/agent/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <utility>

#include "noctild/agent/config/pass.h"
#include "noctild/agent/config/store.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/logutil.h"
#include "platform/env/env.h"
#include "tessel/util/cmdutil/cmdutil.h"
#include "tessel/util/fileutil/path.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::config {

namespace env = platform::env;

namespace internal {

namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// filled record behind it.
std::atomic<Store*> g_store{nullptr};
std::mutex g_create;  // guards the making of the process store

std::vector<std::string> ProgramArguments() {
  std::vector<std::string> args;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (all.empty()) return args;
  // Each argument ends with a NUL, so without this the split would give an empty last element. The
  // bytes "agent", NUL, "-t", NUL, "4", NUL become the three arguments agent, -t and 4.
  if (all.back() == '\0') all.pop_back();
  return tessel::stringutil::Split(all, std::string_view("\0", 1));
}

}  // namespace

// Both "-t 4" and "-t=4" give 4, in either letter case. The first argument that begins with -t
// decides: if it yields no number the search ends there, and DetectAppType turns to the
// environment.
std::optional<int16_t> AppTypeFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!a.starts_with("-t")) continue;
    std::optional<std::string> value;
    if (a == "-t") {
      if (i + 1 < args.size()) value = args[i + 1];
    } else if (const size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
    }
    if (!value) return std::nullopt;
    const std::optional<int64_t> n = ParseInt64Strict(*value);
    if (!n) return std::nullopt;
    // Keeps the low 16 bits of the number, so 65543 becomes 7.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(*n)));
  }
  return std::nullopt;
}

// The command line wins over NOCTIL_APP_TYPE, and type 3 is used when neither gives a number.
int16_t DetectAppType() {
  if (auto t = AppTypeFromArgs(ProgramArguments())) return *t;
  if (auto n = ParseInt64Strict(env::Get("NOCTIL_APP_TYPE"))) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(*n)));
  }
  return 3;
}

Store::Store(int16_t app_type, const logutil::Clock* clock)
    : clock_(clock != nullptr ? clock : &logutil::SystemClock()) {
  conf.AppType = app_type;
  conf.TxDefaultLoadFactor = 0.75f;
}

Store::~Store() {
  Stop();
}

// The caller holds mu. The flag is only ever raised here, so a pass that asks for no close cannot
// cancel an earlier request.
void Store::ApplyLocked() {
  if (RunApply(conf, prop ? &*prop : nullptr)) close_pending = true;
}

void Store::ClosePendingSession() {
  {
    std::lock_guard<std::mutex> g(mu);
    // Taking and clearing the flag in one step under mu gives one call for however many passes
    // asked. The callback runs after the lock is released, so it may itself use the store.
    if (!std::exchange(close_pending, false)) return;
  }
  try {
    conf.DebugCloseTcpFunc.Call();
  } catch (const std::exception& e) {
    logutil::Println("NC215", "apply recover ", e.what(), ", \n", "(no stack)");
  }
}

void Store::Init() {
  // Children of the agent get its guarded environment, and the listings read NOCTIL_PHP_BIN from
  // it.
  static std::once_flag children;
  std::call_once(children, [] {
    tessel::cmdutil::SetEnvironmentSource({[](std::string_view name) { return env::Lookup(name); },
                                           [] { return env::Current()->Snapshot(); }});
  });
  const int16_t t = conf.AppType;
  if (t >= 20 && t <= 22) logutil::GetLogger().SetLogID("vantrelux");
  // The type is passed on purpose: the form without arguments calls GetConfig, which would try to
  // lock g_create while this very thread holds it during the first load.
  const std::string home = GetNoctilHome(t);
  env::Set("noctil.home", home);
  logutil::GetLogger().CheckHome();
  logutil::Println("NC211-03", "NOCTIL HOME", home);
  {
    std::lock_guard<std::mutex> g(mu);
    ApplyLocked();
  }
}

Store& CurrentStore() {
  // Called for its side effect: it creates the store if there is none, so the pointer loaded next
  // is not null.
  GetConfig();
  return *g_store.load(std::memory_order_acquire);
}

// Hands back the previous store, which the caller can put back later. After installing null, the
// next GetConfig makes a new store.
Store* Install(Store* store) {
  std::lock_guard<std::mutex> g(g_create);
  return g_store.exchange(store, std::memory_order_acq_rel);
}

}  // namespace internal

Config& GetConfig() {
  using internal::g_store;
  if (internal::Store* s = g_store.load(std::memory_order_acquire)) return s->conf;
  internal::Store* made = nullptr;
  std::optional<std::string> loaded;
  {
    std::lock_guard<std::mutex> g(internal::g_create);
    // Another thread may have published a store while this one waited for the mutex; without the
    // second look there would be two.
    if (internal::Store* s = g_store.load(std::memory_order_acquire)) return s->conf;
    // Never destroyed: every thread reads the record until the process ends.
    made = new internal::Store(internal::DetectAppType());
    made->Init();
    {
      std::lock_guard<std::mutex> m(made->mu);
      loaded = made->CheckLocked(/*force=*/true);
    }
    g_store.store(made, std::memory_order_release);
  }
  // The observers of the first load run once the record is published: an observer that reads
  // the record must not wait for this very call.
  made->ClosePendingSession();
  if (loaded) internal::Store::AfterLoad(*loaded);
  return made->conf;
}

// The type's own variable beats NOCTIL_HOME, which beats the current directory. For type 4 with
// NOCTIL_HOME=/a and NOCTIL_PHP_HOME=/b the result is /b.
std::string GetNoctilHome(int app_type) {
  std::string home = env::Get("NOCTIL_HOME");
  if (home.empty()) home = ".";
  if (app_type == 7 || app_type == 22) {
    if (std::string h = env::Get("NOCTIL_DOTNET_HOME"); !h.empty()) home = h;
  }
  if (app_type == 4 || app_type == 21) {
    if (std::string h = env::Get("NOCTIL_PHP_HOME"); !h.empty()) home = h;
  }
  return home;
}

std::string GetConfFile(int app_type) {
  std::string dir = GetNoctilHome(app_type);
  if (app_type == 4 || app_type == 21) {
    // With both PHP variables set, the path is final and NOCTIL_CONFIG_HOME is not consulted. With
    // only the directory set, it replaces the home but can still be overridden below.
    if (std::string php_home = env::Get("NOCTIL_PHP_CONFIG_HOME"); !php_home.empty()) {
      if (std::string php_conf = env::Get("NOCTIL_PHP_CONFIG"); !php_conf.empty()) {
        return tessel::fileutil::Join(php_home, php_conf);
      }
      dir = php_home;
    }
  }
  if (std::string d = env::Get("NOCTIL_CONFIG_HOME"); !d.empty()) dir = d;
  std::string name = env::Get("NOCTIL_CONFIG");
  if (name.empty()) name = "noctil.conf";
  return tessel::fileutil::Join(dir, name);
}

std::string GetNoctilHome() {
  return GetNoctilHome(GetConfig().AppType);
}

std::string GetConfFile() {
  return GetConfFile(GetConfig().AppType);
}

bool IsIgnoreTrace(int32_t url_hash, std::string_view url) {
  const Config& c = GetConfig();
  if (c.TraceIgnoreUrlSet.Contains(url_hash)) return true;
  // The prefix list counts only while its switch is on; the exact match by hash above applies
  // regardless.
  return c.IsTraceIgnoreUrlPrefix && c.TraceIgnoreUrlPrefix.IsPrefixOf(url);
}

bool InArray(std::string_view text, std::span<const std::string> list) {
  return tessel::stringutil::InArray(text, list);
}

// Drops the last separator and what follows it: "/a/b/c" cut at "/" gives "/a/b". A text without
// the separator, or with its last one at the very start, as in "/a", gives an empty string.
std::string cutOut(std::string_view text, std::string_view sep) {
  try {
    if (text.empty() || sep.empty()) return {};
    const size_t pos = text.rfind(sep);
    if (pos == std::string_view::npos || pos == 0) return {};
    return std::string(text.substr(0, pos));
  } catch (const std::exception& e) {
    logutil::Println("NC21904", " Recover ", e.what());
    return {};
  }
}

void SetDebugCloseTcpFunc(std::function<void()> f) {
  GetConfig().DebugCloseTcpFunc.Set(std::move(f));
}

}  // namespace noctild::config
