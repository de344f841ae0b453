#include "noctild/agent/data/link_sink.h"

#include "noctild/net/link.h"

namespace noctild::data {

namespace {

// Queue 1 through the link's Send, queue 2 through its SendProfile: both start the senders on
// first use.
class NetSink final : public PackSink {
 public:
  bool Put(int queue, uint8_t code, tessel::pack::PackPtr pack, bool flush) override {
    return queue == kQueue1 ? net::Send(code, std::move(pack), flush)
                            : net::SendProfile(code, std::move(pack), flush);
  }
};

}  // namespace

PackSink& LinkPackSink() {
  static NetSink* const sink = new NetSink();  // leaked: used until the process ends
  return *sink;
}

int64_t LinkLastConnectedTime() {
  return net::GetLink().LastConnectedTime();
}

}  // namespace noctild::data
