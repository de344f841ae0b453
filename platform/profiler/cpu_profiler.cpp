/*
 * Looks up the profiler's start and stop functions at run time and allows one recording at a time.
 * One mutex covers the flag and the calls into the library, so a start waits until a stop in
 * progress has finished.
 */
#include "platform/profiler/cpu_profiler.h"

#include <dlfcn.h>

#include <mutex>

namespace platform::profiler {

namespace {

using StartFn = int (*)(const char*);
using StopFn = void (*)();

// Either both pointers are set, or both are null and error says why.
struct Library {
  StartFn start = nullptr;
  StopFn stop = nullptr;
  std::string error;
};

// Loaded once; never unloaded (its signal handler may still run).
const Library& Lib() {
  // A failed load is remembered too: later starts report the same error without trying again.
  static const Library* const lib = [] {
    auto* l = new Library();
    void* h = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = ::dlerror();
      l->error = e != nullptr ? e : "libprofiler.so.0 cannot be loaded";
      return l;
    }
    l->start = reinterpret_cast<StartFn>(::dlsym(h, "ProfilerStart"));
    l->stop = reinterpret_cast<StopFn>(::dlsym(h, "ProfilerStop"));
    if (l->start == nullptr || l->stop == nullptr) {
      // Cleared together, so that testing start alone is enough for callers.
      l->start = nullptr;
      l->stop = nullptr;
      l->error = "libprofiler.so.0 lacks ProfilerStart or ProfilerStop";
    }
    return l;
  }();
  return *lib;
}

std::mutex& Mu() {
  static auto* m = new std::mutex();  // leaked: used until the process ends
  return *m;
}
bool g_running = false;  // guarded by Mu()

}  // namespace

bool StartCpuProfile(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> g(Mu());
  const Library& lib = Lib();
  if (lib.start == nullptr) {
    if (why != nullptr) *why = lib.error;
    return false;
  }
  if (g_running) {
    if (why != nullptr) *why = "cpu profiling already in use";
    return false;
  }
  // 0 means refusal; g_running stays false, so a later call may try again.
  if (lib.start(path.c_str()) == 0) {
    if (why != nullptr) *why = "the profiler refused to start";
    return false;
  }
  g_running = true;
  return true;
}

void StopCpuProfile() {
  std::lock_guard<std::mutex> g(Mu());
  if (!g_running) return;
  // Not null here: g_running becomes true only after a successful start.
  Lib().stop();
  g_running = false;
}

bool CpuProfileRunning() {
  std::lock_guard<std::mutex> g(Mu());
  return g_running;
}

}  // namespace platform::profiler
