/*
 * Makes a profile queue whose overflow handler lets the context go before logging and reads the
 * log switch at each overflow, not once.
 */
#include "noctild/agent/trace/profile_queue.h"

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::trace {

std::unique_ptr<ProfileQueue> NewProfileQueue(int64_t capacity) {
  auto q = std::make_unique<ProfileQueue>(capacity);
  q->SetOverflowed([](ContextPtr dropped) {
    dropped.reset();
    if (config::GetConfig().QueueLogEnabled) {
      logutil::Println("NC550-01", "Profile Queue overflowed");
    }
  });
  return q;
}

}  // namespace noctild::trace
