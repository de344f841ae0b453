/*
 * Turns what the extensions report about running requests into packs, profile steps and value
 * maps, and runs a thread that asks them for more. Both stack entry points fill a Shot for Send,
 * which works in two phases: inside WithContext it copies fields from the live transaction and
 * appends a step, then, outside it, hashes the lines and sends the pack. The list and the detail
 * read the same contexts into maps instead. The loop goes the other way, handing thread ids and
 * sequences of live transactions to a RequestSender. loop_mu_ guards just the thread handle, and
 * Loop itself does not take it.
 */
#include "noctild/agent/active/active_stack.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <string>

#include "noctild/agent/config/config.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/extension/requests.h"
#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/active_stack_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/lang/pack/udp/control_packs.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/lang/value/list_value.h"
#include "tessel/lang/value/scalar_value.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/keygen/keygen.h"

namespace noctild::active {
namespace {

namespace value = tessel::value;

// The step option bit of a stack whose message carried a step index.
constexpr int kOptIndexed = 2;

// The non-empty lines of a stack (an empty stack counts as one empty line), the first n in order
// for application types 4 and 21, reversed for every other type.
std::vector<std::string_view> StackLines(std::string_view stack, int32_t depth, int app_type) {
  // The lines are views into stack, so the caller's text must outlive the result.
  std::vector<std::string_view> lines;
  size_t from = 0;
  while (from <= stack.size()) {
    size_t end = stack.find('\n', from);
    // The last line needs no newline: with end at the size, from becomes size + 1 and the loop
    // ends. For "a\nb" from goes 0, 2, 4.
    if (end == std::string_view::npos) end = stack.size();
    if (end > from) lines.push_back(stack.substr(from, end - from));
    from = end + 1;
  }
  if (lines.empty()) lines.emplace_back();
  // A negative depth counts as 0; cast straight to size_t it would become huge and keep every
  // line.
  const size_t n = std::min(lines.size(), static_cast<size_t>(std::max(depth, 0)));
  lines.resize(n);
  // Cutting comes before reversing, so the lines kept are those at the start of the text: l1 to
  // l60 at depth 50 give l50 down to l1, not l60 down to l11.
  if (app_type != 4 && app_type != 21) std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace

// An empty random is replaced by the key generator, because calling an empty std::function in Send
// would throw.
ActiveStacks::ActiveStacks(trace::TraceContextManager& manager, std::function<int64_t()> random)
    : manager_(manager),
      random_(random ? std::move(random) : [] { return tessel::keygen::Next(); }) {}

ActiveStacks::~ActiveStacks() {
  // The loop's thread uses this object, so it has to be joined before the members go away.
  Stop();
}

void ActiveStacks::SendActiveStack(int64_t txid, std::string_view stack) {
  Shot shot;
  shot.txid = txid;
  shot.stack = stack;
  Send(shot);
}

void ActiveStacks::SendActiveStack1(const tessel::udp::UdpPack& message) {
  const auto* m = dynamic_cast<const tessel::udp::UdpActiveStackPack1*>(&message);
  if (m == nullptr) return;
  Shot shot;
  shot.txid = m->Txid;
  shot.from_message = true;
  shot.time = m->Time;
  shot.index = m->Index;
  shot.parent = m->Parent;
  shot.stack = m->Stack;
  Send(shot);
}

void ActiveStacks::Send(const Shot& shot) {
  trace::TraceServices& services = manager_.services();
  auto pack = std::make_unique<tessel::pack::ActiveStackPack>();
  // Drawn once and put into both the pack and the step, so that the two can be matched.
  pack->Seq = random_();
  const bool live = manager_.WithContext(shot.txid, [&](trace::TraceContext* c) {
    if (c == nullptr) return false;
    // Elapsed needs the clock that StartTime was taken from, while header.Time below uses now().
    // With start 1000, system_now 5000 and now 5100, Elapsed is 4000 and Time 5100. For a message
    // both use its Time.
    const int64_t end = shot.from_message ? shot.time : services.system_now();
    pack->ProfileSeq = c->ProfileSeq;
    pack->Service = c->ServiceHash;
    pack->Elapsed = static_cast<int32_t>(end - c->StartTime);
    ++c->ProfileActive;
    auto step = std::make_shared<tessel::step::ActiveStackStep>();
    step->Seq = pack->Seq;
    step->HasCallstack = true;
    step->SetStartTime(pack->Elapsed);
    // Index 0 is a real index; a negative one leaves index, parent and option bit unset.
    if (shot.from_message && shot.index >= 0) {
      step->SetIndex(shot.index);
      step->SetParent(shot.parent);
      step->SetTrue(kOptIndexed);
    }
    c->Profile->AddTail(std::move(step));
    return true;
  });
  if (!live) return;
  // ctxLock is released: hash, announce and send.
  const config::Config& conf = config::GetConfig();
  pack->header.Time = shot.from_message ? shot.time : services.now();
  for (const std::string_view line :
       StackLines(shot.stack, conf.TraceActiveCallstackDepth, conf.AppType)) {
    const int32_t hash = tessel::hash::HashStr(line);
    pack->CallStack.push_back(hash);
    // XOR ignores order, so a stack gives the same CallStackHash whether or not StackLines
    // reversed it.
    pack->CallStackHash ^= hash;
    if (services.texts != nullptr) {
      services.texts->SendHashText(tessel::pack::TEXT_STACK_ELEMENTS, hash, line);
    }
  }
  data::Send(std::move(pack));
}

std::shared_ptr<value::MapValue> ActiveStacks::GetActiveTxList() {
  // The order of these keys must match the order of the adds below, since values are matched to
  // lists by position alone. A new column needs a change at the same place in both.
  static constexpr const char* kKeys[] = {
      "time",       "tx_hash",   "tx_name",  "profile", "ip",       "userid",
      "wclientId",  "elapsed",   "cputime",  "malloc",  "sqlCount", "sqlTime",
      "httpcCount", "httpcTime", "threadId", "act_dbc", "act_sql",  "act_httpc"};
  auto map = std::make_shared<value::MapValue>();
  std::vector<std::shared_ptr<value::ListValue>> lists;
  for (const char* key : kKeys) lists.push_back(map->NewList(key));
  // Read once before the walk, so that all rows share one time and their elapsed values are
  // comparable.
  const int64_t now = manager_.services().system_now();
  manager_.ForEachContext([&](const trace::TraceContext& c) {
    size_t i = 0;
    auto add = [&](int64_t v) { lists[i++]->AddLong(v); };
    add(now);
    add(c.ServiceHash);
    // Bypasses add because it is text, but must still advance i, or the later columns would shift
    // by one.
    lists[i++]->AddString(c.ServiceName);
    add(c.ProfileSeq);
    add(c.RemoteIp);
    add(c.WClientId);
    add(c.WClientId);
    add(now - c.StartTime);
    // Held at 0 when EndCpu is behind StartCpu, for example 20 - 50; the malloc difference below
    // is not.
    add(std::max<int64_t>(c.EndCpu - c.StartCpu, 0));
    add(c.EndMalloc - c.StartMalloc);
    add(c.SqlCount);
    add(c.SqlTime);
    add(c.HttpcCount);
    add(c.HttpcTime);
    add(c.ThreadId);
    add(c.ActiveDbc);
    add(c.ActiveSqlhash);
    add(c.ActiveHttpcHash);
  });
  return map;
}

std::shared_ptr<value::MapValue> ActiveStacks::GetCurrentStackDetail(int64_t txid,
                                                                     std::string_view stack) {
  auto m = std::make_shared<value::MapValue>();
  const int64_t now = manager_.services().system_now();
  const bool found = manager_.WithContext(txid, [&](trace::TraceContext* c) {
    // A context found under txid but carrying another ProfileSeq is treated like a missing one,
    // and the map stays empty.
    if (c == nullptr || c->ProfileSeq != txid) return false;
    m->PutLong("time", now);
    m->PutLong("tx_hash", c->ServiceHash);
    m->PutString("tx_name", c->ServiceName);
    m->PutLong("profile", c->ProfileSeq);
    m->PutLong("ip", c->RemoteIp);
    m->PutLong("userid", c->WClientId);
    m->PutLong("wclientId", c->WClientId);
    m->PutLong("elapsed", now - c->StartTime);
    // Can be negative, unlike the list's column: 20 - 50 is given as -30.
    m->PutLong("cputime", c->EndCpu - c->StartCpu);
    m->PutLong("malloc", c->EndMalloc - c->StartMalloc);
    m->PutLong("sqlCount", c->SqlCount);
    m->PutLong("sqlTime", c->SqlTime);
    m->PutLong("fetchCount", c->FetchCount);
    m->PutLong("fetchTime", c->FetchTime);
    m->PutLong("httpcCount", c->HttpcCount);
    m->PutLong("httpcTime", c->HttpcTime);
    m->PutLong("threadId", c->ThreadId);
    m->PutLong("threadStat", 0);
    if (!c->HttpHost.empty()) m->PutString("httpHost", c->HttpHost);
    if (!c->HttpContentType.empty()) m->PutString("httpContentType", c->HttpContentType);
    if (!c->HttpcUrl.empty()) m->PutString("httpURL", c->HttpcUrl);
    // Both keys depend on the SQL hash, so a connection without a running statement is not shown.
    if (c->ActiveSqlhash != 0) {
      m->PutLong("act_dbc", c->ActiveDbc);
      m->PutLong("act_sql", c->ActiveSqlhash);
    }
    if (c->ActiveHttpcHash != 0) m->PutLong("act_httpc", c->ActiveHttpcHash);
    m->PutString("method", c->HttpMethod);
    if (c->Mtid != 0) {
      m->PutLong("mtid", c->Mtid);
      m->PutLong("mdepth", c->Mdepth);
      m->PutLong("mcaller", c->McallerTxid);
      m->PutLong("mcaller_pcode", c->McallerPcode);
    }
    return true;
  });
  if (!found) return m;
  const std::vector<std::string_view> lines = tessel::udp::control::Cut(stack, "\n");
  if (lines.size() >= 2) {
    auto list = m->NewList("callstack");
    for (const std::string_view line : lines) list->AddString(line);
  }
  return m;
}

void ActiveStacks::AskForStacks(const RequestSender& send) {
  const config::Config& conf = config::GetConfig();
  if (!conf.ActiveStackEnabled) return;
  const int64_t limit = conf.ActiveStackCount;
  std::vector<std::pair<int64_t, int64_t>> targets;
  manager_.ForEachContext([&](const trace::TraceContext& c) {
    // The callback cannot end the walk, so contexts past the limit are visited and skipped. A
    // limit of 0 or less picks none.
    if (static_cast<int64_t>(targets.size()) < limit)
      targets.emplace_back(c.ThreadId, c.ProfileSeq);
  });
  for (const auto& [thread, seq] : targets) {
    // Lives for one iteration; a sender that needs the numbers later must copy them, not keep the
    // span.
    const int64_t numbers[] = {thread, seq};
    send(0, 0, numbers);
  }
}

int64_t ActiveStacks::PeriodMs() {
  const int64_t seconds = config::GetConfig().ActiveStackSecond;
  // Settings of 0, 1 or below give 2000 and 5 gives 5000, so a small or negative setting cannot
  // make the loop spin.
  return std::max<int64_t>(seconds, 2) * 1000;
}

void ActiveStacks::StartLoop(RequestSender send) {
  std::lock_guard lk(loop_mu_);
  // While a loop exists a second call does nothing and its send is dropped; after Stop a new loop
  // can start.
  if (loop_.joinable()) return;
  loop_ = std::jthread([this, send = std::move(send)](std::stop_token stop) { Loop(stop, send); });
}

bool ActiveStacks::LoopRunning() {
  std::lock_guard lk(loop_mu_);
  return loop_.joinable();
}

void ActiveStacks::Stop() {
  std::lock_guard lk(loop_mu_);
  if (!loop_.joinable()) return;
  loop_.request_stop();
  // Joined with loop_mu_ held, which works because Loop does not lock it. A sender run by the loop
  // must therefore not call Stop, StartLoop or LoopRunning: it would wait for a lock whose holder
  // waits for it.
  loop_.join();
  loop_ = std::jthread();
}

void ActiveStacks::Loop(std::stop_token stop, const RequestSender& send) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(mu);
      // Nothing notifies cv and the predicate is false, so the wait ends by timeout or by the stop
      // request. The first pass comes one full period after the start, and PeriodMs is read again
      // for each wait, so a changed setting counts from the next one.
      cv.wait_for(lk, stop, std::chrono::milliseconds(PeriodMs()), [] { return false; });
      if (stop.stop_requested()) return;
    }
    // An exception leaving the thread function would end the process; here it costs one pass and
    // the loop goes on.
    try {
      AskForStacks(send);
    } catch (...) {
      logutil::Println("NC111", "MeerActiveStackDump Recover", std::current_exception());
    }
  }
}

ActiveStacks& GetActiveStacks() {
  static ActiveStacks* stacks = new ActiveStacks(trace::GetTraceContextManager());  // leaked
  return *stacks;
}

void GetActiveStackDump() {
  GetActiveStacks().StartLoop([](int32_t code, int64_t argument, std::span<const int64_t> numbers) {
    extension::SendSession(code, argument, numbers);
  });
}

}  // namespace noctild::active
