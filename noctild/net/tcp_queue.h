// What the link sends and receives: the items of the two send queues (TcpQueue), and the buffer
// of packs received from the collection server (RecvBuffer).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "tessel/lang/pack/pack.h"
#include "tessel/util/queue/request_double_queue.h"

namespace noctild::net {

// One queued pack with its frame code and whether the writer is flushed after its frame. The pack
// belongs to the link from the put on; the failover resend may write it again after a reconnection,
// so it is shared by the queue and the retry queue, never changed by either.
struct TcpSend {
  uint8_t flag = 0;
  std::shared_ptr<tessel::pack::Pack> pack;
  bool flush = false;
};

// Level 1 (net_send_queue1_size, default 512) is always served before level 2
// (net_send_queue2_size, default 1024); a put on a full level is refused and the item dropped.
using TcpQueue = tessel::queue::RequestDoubleQueue<TcpSend>;

inline constexpr int64_t kRetryQueueSize = 256;
inline constexpr int64_t kRecvBufferSize = 100;

// Packs received from the collection server, for the remote-command handler. A put waits while the
// buffer is full; every wait ends at once on a stop request.
class RecvBuffer {
 public:
  explicit RecvBuffer(size_t capacity = kRecvBufferSize) : capacity_(capacity) {}
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  // False when stop was requested before there was room (the pack is dropped).
  bool Put(tessel::pack::PackPtr pack, std::stop_token stop);
  // The oldest pack, waiting at most timeout_ms; nothing on the time-out or a stop request.
  std::optional<tessel::pack::PackPtr> Take(int64_t timeout_ms, std::stop_token stop = {});
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;      // a put or a take happened
  std::deque<tessel::pack::PackPtr> packs_;  // guarded by mu_
};

}  // namespace noctild::net
