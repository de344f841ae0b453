// Where the send operations leave a pack: one of the link's two send queues, with the frame code
// the sender writes it under and whether the writer is flushed after its frame. The running agent
// puts through the collector link; tests record what is put.
#pragma once

#include <cstdint>

#include "tessel/lang/pack/pack.h"

namespace noctild::data {

// Queue 1 is always served before queue 2.
inline constexpr int kQueue1 = 1;
inline constexpr int kQueue2 = 2;

// Frame codes.
inline constexpr uint8_t NET_NORMAL = 0;
inline constexpr uint8_t NET_SECURE_HIDE = 1;
inline constexpr uint8_t NET_SECURE_CYPHER = 2;

class PackSink {
 public:
  virtual ~PackSink() = default;
  // Puts the pack on `queue` (kQueue1 or kQueue2). From the call on the pack belongs to the sink;
  // false when the queue refused it (the pack is gone). Called from any thread; never waits on
  // the network.
  virtual bool Put(int queue, uint8_t code, tessel::pack::PackPtr pack, bool flush) = 0;
};

}  // namespace noctild::data
