/*
 * Turns step buffers into profile packs on two queue-fed workers: Add wraps its arguments in an
 * item and queues it, Loop takes items on the worker thread, and Handle builds the pack and passes
 * it to the zip callback. The workers reach the identity, batcher, text sink and meter through the
 * SplitThreadEnv given at construction, so the same code runs against the process's services or a
 * test's recorders. The two getters make the process's instances on demand and publish them
 * through atomic pointers. CurrentSplitSenders picks between an installed override and the
 * process's senders.
 */
#include "noctild/agent/trace/split_senders.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/meter/meter_service.h"
#include "noctild/agent/secure/process_host.h"
#include "noctild/agent/secure/security_master.h"
#include "noctild/agent/trace/trace_context.h"
#include "noctild/agent/trace/tx_handlers.h"
#include "noctild/agent/trace/zip_profile_thread.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/profile_step_split_pack.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"

namespace noctild::trace {

namespace {

namespace pk = tessel::pack;
namespace st = tessel::step;

// Bounds one wait on the queue. The loop looks at the Shutdown setting between waits, so an idle
// worker notices it within about a second.
constexpr int64_t kTakeMs = 1000;
// The capacity when trace_txsplit_queue_size is below 1: a sender queue is never unbounded.
constexpr int64_t kDefaultQueueSize = 1000;

// Keeps the low 32 bits: 2^32 + 5 becomes 5, and 2^31 becomes -2^31.
int32_t Wrap32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// a + b in wrapping 32-bit arithmetic: forged step figures cannot overflow.
void WrapAdd(int32_t& a, int64_t b) {
  // Goes through unsigned because signed overflow is undefined in C++; 2147483647 + 1 gives
  // -2147483648.
  a = static_cast<int32_t>(static_cast<uint32_t>(a) +
                           static_cast<uint32_t>(static_cast<uint64_t>(b)));
}

// Reads Pcode and Oid from one snapshot so that the pair belongs together. Without a source or a
// snapshot the header keeps the values it had.
void Stamp(pk::HeaderPack& pack, const data::IdentitySource& identity) {
  std::shared_ptr<const secure::Identity> id = identity ? identity() : nullptr;
  if (id == nullptr) return;
  pack.header.Pcode = id->pcode;
  pack.header.Oid = id->oid;
}

}  // namespace

// ---- SplitSender ----

template <class Item>
int64_t SplitSender<Item>::QueueSize() const {
  // The constructor and the observer both come through here, so the fallback holds at start and
  // after a reload: 0 and -5 give 1000, while 1 is used as it is.
  const int64_t size = config::GetConfig().TraceTxSplitQueueSize;
  return size < 1 ? kDefaultQueueSize : size;
}

// Both end conditions are tested between passes, so an item already taken is handled to its end
// before the worker leaves. What is still queued then is not drained.
template <class Item>
void SplitSender<Item>::Loop(std::stop_token stop) {
  while (!stop.stop_requested() && !config::GetConfig().Shutdown) Iterate(kTakeMs, stop);
  // Reached after a stop request as well as after the Shutdown setting; the line does not tell
  // which one ended the worker.
  logutil::Infoln(shutdown_code_, shutdown_text_);
}

// QueueSize and Loop are defined in this source file while the header declares these
// instantiations extern. A sender for a new item type needs a line here too, or it will not link.
template class SplitSender<StepSplit>;
template class SplitSender<ChildTx>;

// ---- ProfileStepThread ----

ProfileStepThread::ProfileStepThread(SplitThreadEnv env)
    : SplitSender(std::move(env), "NC211-09", "Shutdown ProfileStepThread") {}

// The steps go into the item before the put is tried, so a caller that moved its list in cannot
// retry after false.
bool ProfileStepThread::Add(int64_t time, int64_t txid, int32_t inx, StepList steps) {
  return Put(StepSplit{time, txid, inx, std::move(steps)});
}

void ProfileStepThread::Handle(StepSplit item) {
  try {
    auto pack = std::make_unique<pk::ProfileStepSplitPack>();
    Stamp(*pack, env_.identity);
    // The chunk's own time, not the time of sending: a wait in the queue does not shift it.
    pack->SetTime(item.Time);
    pack->Txid = item.Txid;
    pack->Inx = item.Inx;
    pack->SetProfile(item.Steps);
    env_.zip(std::move(pack));
  } catch (...) {
    // Nothing may escape from here: an exception leaving the thread function would end the process
    // through std::terminate.
    logutil::Println("NC1300", "Recover ", std::current_exception());
  }
}

// ---- ProfileVirtualTxThread ----

ProfileVirtualTxThread::ProfileVirtualTxThread(SplitThreadEnv env)
    : SplitSender(std::move(env), "NC211-10", "Shutdown ProfileVirtualTxThread") {}

bool ProfileVirtualTxThread::Add(int64_t etime, std::string service, int64_t child_txid,
                                 int32_t child_start, int32_t child_elapsed, const TraceContext& t,
                                 StepList steps) {
  ChildTx c;
  c.etime = etime;
  c.childStart = child_start;
  c.parentTxid = t.Txid;
  c.childTxid = child_txid;
  c.steps = std::move(steps);
  c.service = std::move(service);
  c.childElapsed = child_elapsed;
  // Copied as plain values because the worker builds the pack later, when the transaction has
  // moved on and its context may be gone.
  c.sqlCount = t.SqlCount;
  c.sqlTime = t.SqlTime;
  c.rsCount = t.RsCount;
  c.rsTime = Wrap32(t.RsTime);
  c.httpcCount = t.HttpcCount;
  c.httpcTime = t.HttpcTime;
  c.dbcTime = t.DbcTime;
  return Put(std::move(c));
}

// Works on the item in place and shifts its steps, so it must run once per item: a second call
// would subtract childStart again.
std::unique_ptr<pk::Pack> ProfileVirtualTxThread::BuildChild(ChildTx& c) {
  // The first step is required because its index becomes FirstStepIdx. Null entries further back
  // are merely skipped in the loop.
  if (c.steps.empty() || c.steps.front() == nullptr) {
    throw std::invalid_argument("virtual transaction without steps");
  }
  auto pack = std::make_unique<pk::ProfilePack>();
  pack->SetTime(c.etime);
  // The record carries the hash alone, so the name is announced beside it; a null sink skips the
  // announcement.
  const int32_t service = tessel::hash::HashStr(c.service);
  if (env_.texts != nullptr) env_.texts->SendHashText(kTextService, service, c.service);

  auto r = std::make_shared<tessel::service::TxRecord>();
  r->Txid = c.childTxid;
  r->Mcaller = c.parentTxid;
  r->EndTime = c.etime;
  r->Service = service;
  r->Elapsed = c.childElapsed;
  r->Fields = std::make_shared<tessel::value::MapValue>();
  tessel::value::MapValue& f = *r->Fields;
  f.PutLong("ParentTxid", c.parentTxid);
  f.PutString("TxType", "Virtual");
  f.PutLong("FirstStepIdx", c.steps.front()->GetIndex());

  // A negative childStart skips this whole block: the steps keep their start times, the record
  // gets no sums, and no parent figures are written.
  if (c.childStart >= 0) {
    for (const StepPtr& s : c.steps) {
      if (s == nullptr) continue;
      // Moves the step onto the child's time line: start 1200 with childStart 1000 becomes 200.
      // The unsigned subtraction wraps instead of overflowing.
      s->SetStartTime(static_cast<int32_t>(static_cast<uint32_t>(s->GetStartTime()) -
                                           static_cast<uint32_t>(c.childStart)));
      const int32_t elapsed = s->GetElapsed();
      switch (s->GetStepType()) {
        case st::STEP_SQL_X:
          WrapAdd(r->SqlCount, 1);
          WrapAdd(r->SqlTime, elapsed);
          break;
        case st::STEP_RESULTSET:
          // Adds the number of rows fetched, where the SQL and HTTP cases add 1 per step. The cast
          // relies on the type tag just tested.
          WrapAdd(r->SqlFetchCount, static_cast<const st::ResultSetStep&>(*s).Fetch);
          WrapAdd(r->SqlFetchTime, elapsed);
          break;
        case st::STEP_HTTPCALL_X:
          WrapAdd(r->HttpcCount, 1);
          WrapAdd(r->HttpcTime, elapsed);
          break;
        case st::STEP_DBC:
          WrapAdd(r->DbcTime, elapsed);
          break;
        default:
          break;
      }
    }
    // Widened before the addition so that two large values cannot wrap; a child of 300 ms starting
    // at 1000 gives 1300.
    f.PutLong("ParentElapsed", static_cast<int64_t>(c.childElapsed) + c.childStart);
    // A count of 0 leaves out its time as well, so a reader has to accept that these fields may be
    // missing.
    if (c.sqlCount > 0) {
      f.PutLong("ParentSqlCount", c.sqlCount);
      f.PutLong("ParentSqlTime", c.sqlTime);
    }
    if (c.httpcCount > 0) {
      f.PutLong("ParentHttpCallCount", c.httpcCount);
      f.PutLong("ParentHttpCallTime", c.httpcTime);
    }
    if (c.rsCount > 0) {
      f.PutLong("ParentFetchCount", c.rsCount);
      f.PutLong("ParentFetchTime", c.rsTime);
    }
    if (c.dbcTime > 0) f.PutLong("ParentDbcTime", c.dbcTime);
  }
  // Comes after the loop so that the pack is given the shifted start times.
  pack->SetProfile(c.steps);
  pack->Transaction = std::move(r);
  return pack;
}

void ProfileVirtualTxThread::Handle(ChildTx item) {
  try {
    std::unique_ptr<pk::Pack> pack = BuildChild(item);
    // Valid because BuildChild makes a ProfilePack and returns it as the base type.
    auto& profile = static_cast<pk::ProfilePack&>(*pack);
    Stamp(profile, env_.identity);
    // The record belongs to the pack, so the meter has to read it before the pack is moved away
    // below.
    if (env_.add_virtual_tx) env_.add_virtual_tx(*profile.Transaction);
    env_.zip(std::move(pack));
  } catch (...) {
    // A child that cannot be built is dropped; the parent's profile still points to it.
  }
}

// ---- process instances ----

SplitThreadEnv ProcessSplitThreadEnv() {
  SplitThreadEnv env;
  env.identity = [] { return secure::GetSecurityMaster().Snapshot(); };
  // Fetched at hand-over, so making a sender thread does not by itself fetch the batcher.
  env.zip = [](pk::PackPtr pack) { GetInstanceZipProfileThread().Add(std::move(pack)); };
  env.texts = &DefaultHashTextSink();
  env.add_virtual_tx = [](const tessel::service::TxRecord& r) {
    meter::GetMeterService().AddVirtualTx(r);
  };
  return env;
}

namespace {

// Made once under `lock`, registered as `observer`, started; never destroyed.
template <class Thread>
Thread& ProcessSplitThread(std::mutex& lock, std::atomic<Thread*>& instance,
                           std::string_view observer) {
  // The acquire pairs with the release store below: whoever sees the pointer also sees the
  // finished object behind it.
  if (Thread* t = instance.load(std::memory_order_acquire)) return *t;
  config::GetConfig();  // a first load runs observers: never under the lock
  std::lock_guard<std::mutex> hold(lock);
  // Another caller may have made the thread while this one waited for the lock. Relaxed is enough
  // here because the mutex gives the ordering.
  if (Thread* t = instance.load(std::memory_order_relaxed)) return *t;
  auto* t = new Thread(ProcessSplitThreadEnv());
  conf::AddConfObserver(observer, t);
  t->Start();
  // Published last, so the lock-free path above cannot return a thread that is not yet registered
  // and started.
  instance.store(t, std::memory_order_release);
  return *t;
}

// These four are constant-initialised, so the getters work even when called during static
// initialisation.
std::mutex profileStepThreadLock;
std::mutex profileVirtualTxThreadLock;
std::atomic<ProfileStepThread*> profileStepThread{nullptr};
std::atomic<ProfileVirtualTxThread*> profileVirtualTxThread{nullptr};

const SplitSenders& ProcessSplitSenders() {
  // Never deleted, so a thread still running at process exit can go on using it. The lambdas put
  // off making the sender threads until a collector calls them.
  static const SplitSenders* const senders = new SplitSenders{
      []() -> ProfileStepThread& { return GetInstanceProfileStepThread(); },
      []() -> ProfileVirtualTxThread& { return GetInstanceProfileVirtualTxThread(); },
      &logutil::SystemClock(), &DefaultHashTextSink()};
  return *senders;
}

std::atomic<const SplitSenders*> installed_senders{nullptr};

}  // namespace

ProfileStepThread& GetInstanceProfileStepThread() {
  return ProcessSplitThread(profileStepThreadLock, profileStepThread, "ProfileStepThread");
}

ProfileVirtualTxThread& GetInstanceProfileVirtualTxThread() {
  return ProcessSplitThread(profileVirtualTxThreadLock, profileVirtualTxThread,
                            "ProfileVirtualTxThread");
}

const SplitSenders& CurrentSplitSenders() {
  // The reference points into the installing scope object, so it is good only while that scope
  // lives.
  if (const SplitSenders* s = installed_senders.load(std::memory_order_acquire)) return *s;
  return ProcessSplitSenders();
}

namespace testing {

// Scopes nest as a stack, each remembering the one it replaced, so they must end in reverse order.
// senders_ is declared before previous_ and is therefore complete when its address is published.
ScopedSplitSenders::ScopedSplitSenders(SplitSenders senders)
    : senders_(std::move(senders)),
      previous_(installed_senders.exchange(&senders_, std::memory_order_acq_rel)) {}

ScopedSplitSenders::~ScopedSplitSenders() {
  installed_senders.store(previous_, std::memory_order_release);
}

}  // namespace testing

}  // namespace noctild::trace
