/*
 * Watches a clock and, once a statistics window has passed, walks a list of tables and sends or
 * clears them. Start puts RunLoop on a thread of its own; RunLoop alternates Sleep with Tick, and
 * Tick passes a new window on to Boundary. length_ and highest_ carry over from one look to the
 * next without a lock, so Tick must not be called from elsewhere while that thread runs. Stop
 * leaves the tables as they are, whereas the shutdown switch has them cleared.
 */
#include "noctild/agent/stat/timing_sender.h"

#include <chrono>
#include <exception>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/stat/stat_general.h"
#include "noctild/agent/stat/stat_tables.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::stat {

namespace {

constexpr int64_t kTickMs = 1000;
constexpr int64_t kPauseMs = 30000;
constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kFiveMinutesMs = 300000;

// The closures keep the bare pointer, so the table must outlive the row.
template <class T>
WindowTable Row(std::string_view name, T* table) {
  return WindowTable{name, [table](int64_t t) { table->Send(t); }, [table] { table->Clear(); }};
}

}  // namespace

std::vector<WindowTable> WindowTablesOf(const StatTables& s, const GeneralTables& g) {
  return {
      Row("StatTranx", s.tranx),          Row("StatTranxDomain", g.domain),
      Row("StatTranxMtCaller", g.mt),     Row("StatTranxLogin", g.login),
      Row("StatTranxReferer", g.referer), Row("StatSql", s.sql),
      Row("StatHttpc", s.httpc),          Row("StatError", s.error),
      Row("StatRemoteIp", s.remote_ip),   Row("StatRemoteIPURL", g.ip_url),
      Row("StatUserAgent", s.user_agent), Row("StatTranxStatus", g.status),
      Row("StatTranxGateway", g.gateway),
  };
}

int64_t WindowNumber(int64_t now, int64_t length) {
  // The remainder is dropped: 2026-01-07 10:02:30 UTC lies 821095350000 ms past the base, giving
  // 2736984 at 300000 ms and 13684922 at 60000 ms.
  return (now - kWindowBaseTime) / length;
}

TimingSender::TimingSender(TimingEnv env)
    : env_(std::move(env)), length_(Length()), highest_(WindowNumber(env_.clock->Now(), length_)) {}

TimingSender::~TimingSender() {
  // The join has to happen here: wait_mu_ and wait_cv_ are declared after thread_ and so are
  // destroyed before it, while a running thread may still be waiting on them.
  Stop();
}

void TimingSender::Start() {
  std::lock_guard<std::mutex> g(thread_mu_);
  if (started_ || !env_.start_thread) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { RunLoop(stop); });
}

void TimingSender::Stop() {
  std::jthread thread;
  {
    std::lock_guard<std::mutex> g(thread_mu_);
    started_ = true;  // a stopped sender does not start again
    // Moved out so that the join runs with thread_mu_ released; a second Stop finds an empty
    // thread and has nothing to join.
    thread = std::move(thread_);
  }
  thread.request_stop();
  // jthread joins as it goes out of scope.
}

int64_t TimingSender::Length() const {
  return config::GetConfig().Stat1MEnabled ? kMinuteMs : kFiveMinutesMs;
}

bool TimingSender::Tick() {
  const int64_t length = Length();
  const int64_t number = WindowNumber(env_.clock->Now(), length);
  // Numbers of different lengths do not compare: going from 60000 to 300000 ms cuts the number to
  // a fifth, and a test against highest_ would then hold boundaries back for decades.
  if (length != length_) {
    length_ = length;
  } else if (number <= highest_) {
    return false;  // the same window, or a backward step of the clock or the offset
  }
  // Noted before the tables are touched, so a boundary that fails part way is not tried again.
  highest_ = number;
  Boundary();
  return true;
}

void TimingSender::Boundary() {
  try {
    const int64_t t = env_.clock->Now() / kMinuteMs * kMinuteMs;
    const bool send = config::GetConfig().StatEnabled;
    for (const WindowTable& table : env_.tables()) {
      if (send) {
        table.send(t);
      } else {
        table.clear();
      }
    }
  } catch (...) {
    logutil::Println("NC541", "TimingSender run:for: ", std::current_exception());
  }
}

void TimingSender::RunLoop(std::stop_token stop) {
  const auto shutdown = [] { return static_cast<bool>(config::GetConfig().Shutdown); };
  while (!stop.stop_requested() && !shutdown()) {
    Sleep(kTickMs, stop);
    if (stop.stop_requested()) return;
    if (!Tick()) continue;
    for (int64_t waited = 0; waited < kPauseMs && !stop.stop_requested() && !shutdown();
         waited += kTickMs) {
      Sleep(kTickMs, stop);
    }
  }
  if (stop.stop_requested()) return;
  logutil::Infoln("NC211-08", "Shutdown TimingSender");
  try {
    for (const WindowTable& table : env_.tables()) table.clear();
  } catch (...) {
    logutil::Println("NC541", "TimingSender run:for: ", std::current_exception());
  }
}

void TimingSender::Sleep(int64_t ms, std::stop_token stop) {
  if (env_.sleep) return env_.sleep(ms, stop);
  std::unique_lock<std::mutex> g(wait_mu_);
  // The constant false predicate keeps a spurious wake-up from shortening the wait.
  wait_cv_.wait_for(g, stop, std::chrono::milliseconds(ms), [] { return false; });
}

TimingSender& GetInstanceTimingSender() {
  static std::mutex create_lock;
  static TimingSender* sender = nullptr;  // leaked: runs until the process ends
  std::lock_guard<std::mutex> g(create_lock);
  if (sender == nullptr) {
    sender = new TimingSender(TimingEnv{
        &logutil::SystemClock(),
        [] { return WindowTablesOf(ProcessStatTables(), ProcessGeneralTables()); }, nullptr, true});
  }
  return *sender;
}

}  // namespace noctild::stat
