// The profile queue: ended transactions wait here for the end-of-transaction worker. Producers
// (the end handlers, under ctxLock) use the forcing put, which never waits: a full queue drops its
// oldest context, whose handle the overflow handler lets go (back to the pool) and logs. The
// worker takes with a time-out and owns what it takes.
#pragma once

#include <cstdint>
#include <memory>

#include "noctild/agent/trace/trace_context.h"
#include "tessel/util/queue/request_queue.h"

namespace noctild::trace {

using ProfileQueue = tessel::queue::RequestQueue<ContextPtr>;

// A queue of the capacity (queue_profile_size) whose overflow handler releases the dropped
// context and, when queue_log_enabled is set at that moment, logs NC550-01 "Profile Queue
// overflowed". The handler runs under the queue's lock and ctxLock: it takes no other lock than
// the pool's and the log's.
std::unique_ptr<ProfileQueue> NewProfileQueue(int64_t capacity);

}  // namespace noctild::trace
