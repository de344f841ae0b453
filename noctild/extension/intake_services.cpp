#include "noctild/extension/intake_services.h"

#include "noctild/agent/trace/trace_context_manager.h"
#include "noctild/extension/control_handler.h"

namespace noctild::extension {
namespace {

// Stand-in for the out-of-order buffer until it is in the tree: holds nothing and closes what it
// is given at once.
class DroppingMissingBuffer final : public MissingBuffer {
 public:
  bool ContainsTxid(int64_t) override { return false; }
  void Add(int64_t, tessel::udp::UdpPackPtr) override {}
  void AddTxid(int64_t) override {}
};

}  // namespace

void ManagerTracing::TxPut(const tessel::udp::UdpPack& message) {
  manager_.TxPut(&message);
}

bool ManagerTracing::ContainsTxid(int64_t txid) {
  return manager_.ContainsTxid(txid);
}

IntakeServices DefaultIntakeServices() {
  // Leaked: used until the process ends.
  static ManagerTracing* tracing = new ManagerTracing(trace::GetTraceContextManager());
  static DroppingMissingBuffer* missing = new DroppingMissingBuffer;
  return IntakeServices{tracing, missing, DefaultControlHandler()};
}

}  // namespace noctild::extension
