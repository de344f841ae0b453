/*
 * Takes ended transactions from the profile queue, turns each into a profile pack, adds it to the
 * statistics and then sends the pack or drops it. Worker threads repeat Cycle, which runs under
 * one lock, so only one transaction is processed at a time however many workers there are. A
 * separate thread resets the SQL text when the hour or the TextReset setting changes. Construction
 * gives the manager its queue, Start launches the threads, and destruction joins them before the
 * queue is taken away again. ProcessOne runs a single cycle on the calling thread.
 */
#include "noctild/agent/trace/trace_main.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/escape_literal.h"
#include "noctild/agent/trace/general_stats.h"
#include "noctild/agent/trace/transaction_record.h"
#include "noctild/agent/trace/zip_profile_thread.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/transaction_rec.h"

namespace noctild::trace {

namespace {

namespace pk = tessel::pack;

// The longest wait for one item. Workers read the Shutdown setting between cycles, so on an idle
// queue this also bounds how long a cycle delays noticing it.
constexpr int64_t kTakeMs = 5000;
// The profile queue's capacity when queue_profile_size is below 1: the queue is never unbounded.
constexpr int64_t kDefaultQueueSize = 512;
constexpr int64_t kHourMs = 3600000;
constexpr auto kResetTick = std::chrono::seconds(1);

}  // namespace

// The error level is tested first, so a fast transaction at WARNING or above still scores 0. Both
// limits are inclusive: with limits of 1200 and 4800, 1200 scores 2, 1201 and 4800 score 1, and
// 4801 scores 0.
uint8_t ApdexOf(int32_t elapsed, uint8_t error_level, int32_t apdex_time, int32_t tolerated_time) {
  if (error_level >= tessel::service::WARNING) return 0;
  if (elapsed <= apdex_time) return 2;
  if (elapsed <= tolerated_time) return 1;
  return 0;
}

// The capacity is read once, here. The hour and TextReset start at their present values, so the
// first check of the reset thread does nothing unless one has changed since.
TraceMain::TraceMain(TraceMainEnv env)
    : env_(std::move(env)),
      queue_(NewProfileQueue([] {
        const int64_t size = config::GetConfig().QueueProfileSize;
        return size < 1 ? kDefaultQueueSize : size;
      }())),
      last_date_(env_.clock->Now() / kHourMs),
      text_reset_(config::GetConfig().TextReset) {
  // The manager gets a plain pointer while this object keeps ownership. From here on ended
  // transactions are queued, even before Start.
  env_.manager->SetProfileQueue(queue_.get());
}

// The threads are joined first because they use both the queue and the manager. The pointer is
// then withdrawn before the queue is destroyed with the members.
TraceMain::~TraceMain() {
  Stop();
  env_.manager->SetProfileQueue(nullptr);
}

void TraceMain::Start() {
  const config::Config& conf = config::GetConfig();
  const int32_t workers = std::max<int32_t>(conf.QueueProfileProcessThreadCount, 1);
  if (conf.QueueLogEnabled) {
    logutil::Println("NC550-02", "Profile Queue=", queue_->GetCapacity());
    logutil::Println("NC550-03", "Profile Queue thread count=", workers);
  }
  std::lock_guard<std::mutex> g(thread_mu_);
  // A second call does nothing. Without start_threads, cycles run only through ProcessOne.
  if (started_ || !env_.start_threads) return;
  started_ = true;
  for (int32_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { WorkerLoop(stop); });
  }
  reset_thread_ = std::jthread([this](std::stop_token stop) { ResetLoop(stop); });
}

// The threads are moved out under the lock but joined after it is released, so thread_mu_ is not
// held while a worker finishes its cycle.
void TraceMain::Stop() {
  std::vector<std::jthread> workers;
  std::jthread reset;
  {
    std::lock_guard<std::mutex> g(thread_mu_);
    started_ = true;  // a stopped TraceMain does not start again
    workers.swap(workers_);
    reset = std::move(reset_thread_);
  }
  // Every worker is asked to stop before the first join, so they wind down together instead of one
  // after another.
  for (std::jthread& t : workers) t.request_stop();
  reset.request_stop();
  // jthread joins as it goes out of scope.
}

void TraceMain::WorkerLoop(std::stop_token stop) {
  while (!stop.stop_requested() && !config::GetConfig().Shutdown) Cycle(kTakeMs, stop);
  logutil::Infoln("NC211-11", "Shutdown TraceMain");
  queue_->Clear();  // the queued contexts go back to their pool
  env_.manager->Clear();
}

void TraceMain::ResetLoop(std::stop_token stop) {
  while (!stop.stop_requested() && !config::GetConfig().Shutdown) {
    resetTraceSQL();
    std::unique_lock<std::mutex> g(wait_mu_);
    // The predicate stays false, so the wait ends only after the tick or on a stop request, which
    // cuts the tick short.
    wait_cv_.wait_for(g, stop, kResetTick, [] { return false; });
  }
  logutil::Infoln("NC211-12", "Shutdown textReset");
  // Runs once more on the way out, whatever the hour.
  env_.reset_sql_text();
}

void TraceMain::ProcessOne(int64_t wait_ms) {
  Cycle(wait_ms, std::stop_token());
}

void TraceMain::Cycle(int64_t wait_ms, std::stop_token stop) {
  // Held during the wait for an item too: one worker waits on the queue and the others wait here
  // for their turn.
  std::lock_guard<std::mutex> g(trace_main_lock_);
  // A worker that got the lock only after Stop was called leaves without taking another item.
  if (stop.stop_requested()) return;
  try {
    const config::Config& conf = config::GetConfig();
    if (conf.QueueLogEnabled) logutil::Println("NC551-02", "Profile Queue len=", queue_->Size());
    // At this length the next ended transaction makes the queue drop its oldest.
    if (queue_->Size() == queue_->GetCapacity()) {
      logutil::Println("NC551-03", "Profile Queue Full", queue_->Size());
    }
    std::optional<ContextPtr> taken = queue_->GetTimeout(wait_ms, stop);
    if (!taken || *taken == nullptr) return;
    ContextPtr context = std::move(*taken);  // back to the pool however the cycle ends
    if (context->IsStaticContents) return;
    // A failure in MakeProfile is logged by the handler below and one in FinishProfile by its own;
    // either way the transaction is given up and the worker goes on.
    FinishProfile(*context, MakeProfile(*context));
  } catch (...) {
    logutil::Println("NC551", " Recover ", std::current_exception());
  }
}

std::unique_ptr<pk::ProfilePack> TraceMain::MakeProfile(TraceContext& c) {
  const config::Config& conf = config::GetConfig();
  auto record = std::make_shared<tessel::service::TxRecord>(
      TransactionRecord(c, env_.manager->services().param_key()->KeyHash(), /*separate_end=*/true));
  if (conf.TxTextTxnameEnabled && c.ServiceURL) record->TxName = c.ServiceURL->Path();
  if (conf.TxTextErrorEnabled && c.Thr) {
    record->ErrorClass = c.Thr->ErrorClassName;
    // A negative length is raised to 0 first, since converting it to size_t would give a huge
    // number and keep the whole message.
    const size_t cut = static_cast<size_t>(std::max<int32_t>(conf.TxTextErrorLength, 0));
    record->ErrorMessage = c.Thr->ErrorMessage.substr(0, cut);
  }
  record->Apdex = ApdexOf(record->Elapsed, record->ErrorLevel, conf.ApdexTime, conf.ApdexTime4T);
  auto pack = std::make_unique<pk::ProfilePack>();
  // Must come before the record is moved into the pack, which leaves this pointer null.
  pack->SetTime(record->EndTime);
  pack->Transaction = std::move(record);
  return pack;
}

// Counts the transaction first and decides afterwards whether its profile is sent, so a dropped
// profile still shows in the statistics.
void TraceMain::FinishProfile(TraceContext& c, std::unique_ptr<pk::ProfilePack> pack) {
  try {
    const config::Config& conf = config::GetConfig();
    const stat::StatTables& stats = env_.manager->services().stats;
    tessel::service::TxRecord& r = *pack->Transaction;
    stats.remote_ip->IncRemoteIp(r.IpAddr);
    stats.user_agent->IncUserAgent(r.UserAgent);
    env_.general->AddTransaction(c, r);

    const int32_t basetime = conf.ProfileBasetime;
    const bool send = stats.tranx->GetService(r.Service, [&](pk::TransactionRec* s) {
      if (s == nullptr) return true;  // the table is full: no decision, the profile goes
      stat::StatTranx::AddTransaction(*s, r, c.RsCount, c.RsTime);
      // All five conditions must hold to drop the profile. With a base time of 500, a clean 120 ms
      // call is dropped once the service is marked as profiled, while one of exactly 500 ms is
      // sent. An error, a captured active stack or a nonzero Mtid also gets it sent.
      if (s->Profiled && c.ProfileActive == 0 && r.Elapsed < basetime && r.Error == 0 &&
          c.Mtid == 0) {
        return false;  // counted, but the service has its profile in this window
      }
      s->Profiled = true;
      return true;
    });
    if (!send) return;

    const StepList steps = c.Profile->GetSteps();
    // r refers to the record inside the pack, so these fields must be set before the pack is moved
    // to its receiver.
    r.StepSplitCount = c.Profile->GetSplitCount();
    r.Active = c.ProfileActive > 0;
    pack->SetProfile(steps);
    if (conf.TraceZipEnabled) {
      // The batcher is reached through a function, so it is asked for only when zipping is on.
      env_.zip().Add(std::move(pack));
    } else {
      env_.sender->SendProfile(std::move(pack));
    }
  } catch (...) {
    logutil::Println("NC552", " Recover ", std::current_exception());
  }
}

void TraceMain::resetTraceSQL() {
  try {
    // Whole hours of the clock: 7199999 ms is hour 1 and 7200000 ms is hour 2, so the reset comes
    // at the turn of the hour, not an hour after the last one.
    const int64_t hour = env_.clock->Now() / kHourMs;
    const int32_t text_reset = config::GetConfig().TextReset;
    if (hour == last_date_ && text_reset == text_reset_) return;
    // Both values are stored before the reset runs, so one that throws is logged and not repeated
    // until the next change.
    last_date_ = hour;
    text_reset_ = text_reset;
    logutil::Println("NC555", " SQL Text Reset");
    env_.reset_sql_text();
  } catch (...) {
    logutil::Println("NC554", " Recover:", std::current_exception());
  }
}

// Later calls return without effect, and concurrent first calls wait until the one that runs has
// finished.
void StartProfileSender() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Leaked: the workers run until the process ends.
    static GeneralStatsFeed* const general =
        new GeneralStatsFeed(stat::ProcessGeneralTables(), DefaultHashTextSink());
    // Never deleted, so its destructor does not run and the manager keeps its queue until the
    // process ends.
    auto* main = new TraceMain(TraceMainEnv{
        &GetTraceContextManager(), general,
        []() -> data::ZipBatcher& { return GetInstanceZipProfileThread(); }, &data::ProcessSender(),
        &logutil::SystemClock(), [] { ResetSqlText(); }, true});
    main->Start();
  });
}

}  // namespace noctild::trace
