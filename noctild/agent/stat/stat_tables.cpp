#include "noctild/agent/stat/stat_tables.h"

#include <atomic>
#include <mutex>
#include <type_traits>

#include "noctild/agent/config/config.h"
#include "noctild/agent/data/zip_pack_thread.h"
#include "noctild/lang/conf/observer.h"

namespace noctild::stat {

namespace {

// A table made once under its own creation lock and then read without it; a configuration
// observer registers under its name after creation. Leaked: fed until the process ends.
template <class Table>
Table& Singleton(std::atomic<Table*>& instance, std::mutex& create_lock, const char* observer) {
  if (Table* t = instance.load(std::memory_order_acquire)) return *t;
  // The configuration first, outside the lock: its first load may run observers.
  config::GetConfig();
  std::lock_guard<std::mutex> g(create_lock);
  if (Table* t = instance.load(std::memory_order_relaxed)) return *t;
  auto* t = new Table(ProcessStatEnv());
  if constexpr (std::is_base_of_v<conf::Runnable, Table>) conf::AddConfObserver(observer, t);
  instance.store(t, std::memory_order_release);
  return *t;
}

}  // namespace

StatEnv ProcessStatEnv() {
  return StatEnv{&data::ProcessSender(), &trace::DefaultHashTextSink(), &logutil::SystemClock(),
                 []() -> data::ZipBatcher& { return data::GetInstanceZipPackThread(); }};
}

#define NOCTIL_STAT_GETTER(Table, observer)                   \
  Table& GetInstance##Table() {                               \
    static std::atomic<Table*> instance{nullptr};             \
    static std::mutex create_lock;                            \
    return Singleton<Table>(instance, create_lock, observer); \
  }

NOCTIL_STAT_GETTER(StatTranx, "StatTranx")
NOCTIL_STAT_GETTER(StatSql, "StatSql")
NOCTIL_STAT_GETTER(StatHttpc, "StatHttpc")
NOCTIL_STAT_GETTER(StatError, nullptr)
NOCTIL_STAT_GETTER(StatRemoteIp, nullptr)
NOCTIL_STAT_GETTER(StatUserAgent, nullptr)

#undef NOCTIL_STAT_GETTER

StatTables ProcessStatTables() {
  return {&GetInstanceStatTranx(), &GetInstanceStatSql(),      &GetInstanceStatHttpc(),
          &GetInstanceStatError(), &GetInstanceStatRemoteIp(), &GetInstanceStatUserAgent()};
}

}  // namespace noctild::stat
