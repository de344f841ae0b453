// The profile batcher (zipProfileThread): the profile packs of the end-of-transaction worker, and
// the chunk and child-transaction packs of the large and split collectors, leave the agent in
// batches of about a second or a MiB (data::ZipBatcher), waiting at most
// profile_zip_max_wait_time for the next pack.
//
// Debug lines (debug_profile_zip_enabled): with debug_profile_zip_interval above 0 at most one
// counting line per interval, "PROFILE " green "zip_sent=N records=R | raw=>sent queue=Q"
// [" no_zip_sent=n"] reset; otherwise one line per batch, "PROFILE " then, in green, " status= S
// records= R | raw => sent queue= Q" (ten items joined by blanks, a line feed last).
#pragma once

#include "noctild/agent/data/zip_batcher.h"

namespace noctild::trace {

class ZipProfileThread final : public data::ZipBatcher {
 public:
  explicit ZipProfileThread(data::ZipBatcherEnv env);
};

// The process's batcher: made on the first call (under a lock) over the process's send
// operations and the system clock, registered as the configuration observer "ZipProfileThread",
// its thread started. Never destroyed.
ZipProfileThread& GetInstanceZipProfileThread();

}  // namespace noctild::trace
