#include "noctild/agent/data/link_sink.h"

namespace noctild::data {

namespace {

// Stand-in until the collector link is in the tree: drops every pack and reports the link as
// never connected.
class DroppingSink final : public PackSink {
 public:
  bool Put(int, uint8_t, tessel::pack::PackPtr, bool) override { return false; }
};

}  // namespace

PackSink& LinkPackSink() {
  static DroppingSink* const sink = new DroppingSink();  // leaked: used until the process ends
  return *sink;
}

int64_t LinkLastConnectedTime() {
  return 0;
}

}  // namespace noctild::data
