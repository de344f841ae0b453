// What the extensions tell about their running requests, turned into data for the server: the
// active-stack packs (answers of type 40 and 39) with their step in the transaction's profile,
// the list of live transactions (remote command), one transaction's detail (answer of request
// 26), and the active-stack loop that asks the extensions for the stacks.
//
// Locks: every operation holds ctxLock (TraceContextManager::WithContext / ForEachContext) for
// its lookup, its reads and, for the stacks, ProfileActive and the step append, and releases it
// before it sends anything (packs, texts or requests). Nothing here is called under ctxLock.
//
// Threads: SendActiveStack, SendActiveStack1 and GetCurrentStackDetail run on the intake
// processing thread, GetActiveTxList on the remote-command thread, the loop on its own thread
// (started once by GetActiveStackDump, ended by Stop, whose waits end at once).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "noctild/agent/trace/trace_context_manager.h"
#include "tessel/lang/pack/udp/udp_pack.h"
#include "tessel/lang/value/map_value.h"

namespace noctild::active {

// Sends one request (code, argument, numbers) to the extensions.
using RequestSender = std::function<void(int32_t, int64_t, std::span<const int64_t>)>;

class ActiveStacks {
 public:
  // The manager gives the live transactions, and through its services the text sink and the
  // clocks; random draws each pack's Seq. The manager must outlive this.
  explicit ActiveStacks(trace::TraceContextManager& manager,
                        std::function<int64_t()> random = nullptr);
  ActiveStacks(const ActiveStacks&) = delete;
  ActiveStacks& operator=(const ActiveStacks&) = delete;
  // Stop.
  ~ActiveStacks();

  // An answer of type 40: the stack of live transaction txid as an ActiveStackPack (time: the
  // server's clock) and an active-stack step. Nothing for a transaction that is not live.
  void SendActiveStack(int64_t txid, std::string_view stack);
  // An answer of type 39 (UdpActiveStackPack1; any other pack is ignored): the same with the
  // message's Txid and Time, and its Index, Parent and option bit 2 when Index is 0 or more.
  void SendActiveStack1(const tessel::udp::UdpPack& message);

  // The live transactions as 18 lists, element k of each for the same transaction.
  std::shared_ptr<tessel::value::MapValue> GetActiveTxList();
  // The detail of live transaction txid when its ProfileSeq is txid, with "callstack" when the
  // stack has two lines or more; empty otherwise.
  std::shared_ptr<tessel::value::MapValue> GetCurrentStackDetail(int64_t txid,
                                                                 std::string_view stack);

  // One pass of the loop: when active_stack_enabled, request 0 (ThreadId, ProfileSeq) for at most
  // active_stack_count live transactions in table order, sent after ctxLock is released.
  void AskForStacks(const RequestSender& send);
  // The loop's period: active_stack_second, at least 2 s.
  static int64_t PeriodMs();

  // GetActiveStackDump: starts the loop once (a pass every PeriodMs, NC111 on a failure).
  void StartLoop(RequestSender send);
  // Whether the loop's thread was started and not stopped.
  bool LoopRunning();
  void Stop();

 private:
  struct Shot {
    int64_t txid = 0;
    bool from_message = false;  // type 39: time and elapsed from the message
    int64_t time = 0;           // the message's Time (type 39)
    int32_t index = -1, parent = -1;
    std::string_view stack;
  };
  void Send(const Shot& shot);
  void Loop(std::stop_token stop, const RequestSender& send);

  trace::TraceContextManager& manager_;
  const std::function<int64_t()> random_;
  std::mutex loop_mu_;
  std::jthread loop_;  // GUARDED_BY(loop_mu_)
};

// The process's: over GetTraceContextManager(), Seq from keygen. Made on first use, never
// destroyed; starts nothing until GetActiveStackDump.
ActiveStacks& GetActiveStacks();
// Starts the process's active-stack loop once, its requests by SendSession.
void GetActiveStackDump();

}  // namespace noctild::active
