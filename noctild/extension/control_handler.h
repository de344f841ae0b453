// The handlers of the control and relay messages: answers to the agent's requests (type 30),
// live stacks (39, 40), active-transaction counts (41), connection-pool reports (42) and
// collector packs relayed to the server (244).
//
// Any local process can send these, so every length and count is checked before it is used:
// texts of types 30 and 40 to 42 are read with signed 16-bit lengths (32,768 and more, or a text
// past the body, fail the message: NC619 by the intake's per-message guard), type 244 with the
// stream's bounded readers (a forged length or count allocates nothing beyond the body and its
// slack, nesting stops at 64). A failure never leaves a pack out of its pool.
//
// Threads: Handle runs on the intake processing thread, under the per-message guard; it takes no
// intake lock and calls the active stacks (which take ctxLock and release it before sending), the
// statistics channel (without waiting) and the pool reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "noctild/agent/active/active_stack.h"
#include "noctild/agent/trace/conn_pool.h"
#include "noctild/extension/active_stats_channel.h"
#include "noctild/extension/intake_services.h"
#include "tessel/lang/pack/param_pack.h"

namespace noctild::extension {

struct ControlTargets {
  active::ActiveStacks* stacks = nullptr;
  ActiveStatsChannel* stats = nullptr;
  trace::ConnPoolReports* pools = nullptr;
  // SendModuleDependency of the .NET module list (application types 7 and 22).
  std::function<bool(const std::vector<std::string>&)> module_dependency;
};

class ControlMessages final : public ControlHandler {
 public:
  // Every target is required; they must outlive the handler.
  explicit ControlMessages(ControlTargets targets);
  // Dispatches by type; raises on a malformed body.
  void Handle(const tessel::udp::UdpData& message) override;

  // Type 30: the answer as a ParamPack (Id: the request kind, NC617 when it is no number;
  // Response: the request number, NC618), filled by ParseMapValue and sent; a kind-101 list of a
  // .NET application type goes to SendModuleDependency instead.
  void ParseParam(const tessel::udp::UdpData& message);
  // Kind 26: "detail" (GetCurrentStackDetail of the second and third item, at least three items);
  // kind 101: "module" (each item "name value", at least two parts); other kinds: nothing. A list
  // shorter than required raises.
  void ParseMapValue(tessel::pack::ParamPack& pack, const std::vector<std::string>& items);
  // Type 40: SendActiveStack of the second and third item (NC665 when the second is no number);
  // fewer than three items raise.
  void ParseActiveStack(const tessel::udp::UdpData& message);
  // Type 41: five counts onto the channel without waiting (NC640 when it is full); any other
  // number of items: nothing.
  void ParseActiveStats(const tessel::udp::UdpData& message);
  // Type 42: AddDBConnPool for every well-formed item.
  void ParseDBConnPool(const tessel::udp::UdpData& message);
  // Type 244: the body as one collector pack; a TagCountPack by the tag-count send without
  // flush, any other by the ordinary send.
  void Relay(const tessel::udp::UdpData& message);

 private:
  ControlTargets targets_;
};

// The process's handler (the active stacks, ActiveStatsChan, the pool reports and the .NET module
// queue of the process). Made on first use, never destroyed.
ControlHandler* DefaultControlHandler();

}  // namespace noctild::extension
