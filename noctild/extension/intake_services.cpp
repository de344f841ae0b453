#include "noctild/extension/intake_services.h"

namespace noctild::extension {
namespace {

// Stand-in for tracing until the live transactions are in the tree: no transaction is live and
// every message is dropped.
class DroppingTracing final : public Tracing {
 public:
  void TxPut(const tessel::udp::UdpPack&) override {}
  bool ContainsTxid(int64_t) override { return false; }
};

// Stand-in for the out-of-order buffer until it is in the tree: holds nothing and closes what it
// is given at once.
class DroppingMissingBuffer final : public MissingBuffer {
 public:
  bool ContainsTxid(int64_t) override { return false; }
  void Add(int64_t, tessel::udp::UdpPackPtr) override {}
  void AddTxid(int64_t) override {}
};

}  // namespace

IntakeServices DefaultIntakeServices() {
  static DroppingTracing* tracing = new DroppingTracing;  // leaked: used until the process ends
  static DroppingMissingBuffer* missing = new DroppingMissingBuffer;
  return IntakeServices{tracing, missing, nullptr};
}

}  // namespace noctild::extension
