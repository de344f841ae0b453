/*
 * Connects the dispatcher's small interfaces to the process's real transaction manager and
 * missing-profile collector. Each adapter method forwards a single call and adds no locking or
 * state of its own; parked packs are moved through, so ownership passes to the collector.
 */
#include "noctild/extension/intake_services.h"

#include <utility>

#include "noctild/agent/trace/missing_profile_collector.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "noctild/extension/control_handler.h"

namespace noctild::extension {
void ManagerTracing::TxPut(const tessel::udp::UdpPack& message) {
  // Passes a borrowed pointer: the dispatcher still owns the pack and closes it after the call.
  manager_.TxPut(&message);
}

bool ManagerTracing::ContainsTxid(int64_t txid) {
  return manager_.ContainsTxid(txid);
}

bool CollectorMissingBuffer::ContainsTxid(int64_t txid) {
  return collector_.ContainsTxid(txid);
}

void CollectorMissingBuffer::Add(int64_t txid, tessel::udp::UdpPackPtr message) {
  collector_.Add(txid, std::move(message));
}

tessel::udp::UdpPackPtr CollectorMissingBuffer::AddIfHeld(int64_t txid,
                                                          tessel::udp::UdpPackPtr message) {
  return collector_.AddIfHeld(txid, std::move(message));
}

void CollectorMissingBuffer::Hold(int64_t txid) {
  collector_.Hold(txid);
}

void CollectorMissingBuffer::AddTxid(int64_t txid) {
  collector_.AddTxid(txid);
}

// Concurrent first calls still create each adapter once, as function-local statics are initialized
// thread-safely, and later calls return the same two adapters.
IntakeServices DefaultIntakeServices() {
  // Leaked: used until the process ends.
  static ManagerTracing* tracing = new ManagerTracing(trace::GetTraceContextManager());
  static CollectorMissingBuffer* missing =
      new CollectorMissingBuffer(trace::GetMissingProfileCollector());
  return IntakeServices{tracing, missing, DefaultControlHandler()};
}

}  // namespace noctild::extension
