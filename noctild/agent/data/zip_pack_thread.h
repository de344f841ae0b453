// The pack batcher: packs that are many and small (the general statistics packs sent with
// stat_zip_enabled) leave in batches (ZipBatcher), waiting at most profile_zip_max_wait2_time for
// the next pack. Its debug line is "ZipPackTrhead " green "zip_sent=N records=R | raw=>sent
// queue=Q" [" no_zip_sent=n"] reset, per interval or (interval 0 or less) per batch.
#pragma once

#include "noctild/agent/data/zip_batcher.h"

namespace noctild::data {

using ZipPackEnv = ZipBatcherEnv;

class ZipPackThread final : public ZipBatcher {
 public:
  explicit ZipPackThread(ZipPackEnv env);
};

// The process's batcher: made on the first call (under a lock) over the process's send
// operations and the system clock, registered as the configuration observer "ZipPackThread",
// its thread started. Never destroyed.
ZipPackThread& GetInstanceZipPackThread();

}  // namespace noctild::data
