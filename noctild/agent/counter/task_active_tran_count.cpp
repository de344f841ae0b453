/*
 * Walks the live transactions once per period, sorts them by age into three slots and collects
 * those too old to keep, which are removed after the walk. With the counter off, the pack is left
 * untouched.
 */
#include "noctild/agent/counter/task_active_tran_count.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/task_guard.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::counter {

namespace {

using logutil::Println;

// Stops at 32767, where a plain increment would turn the slot negative.
int16_t Add1(int16_t v) {
  return v == std::numeric_limits<int16_t>::max() ? v : static_cast<int16_t>(v + 1);
}

}  // namespace

TaskActiveTranCount::TaskActiveTranCount(TaskServices& services, CounterClock& clock)
    : services_(services), clock_(clock) {
  const int32_t t = config::GetConfig().AppType;
  if (t != 4 && t != 8 && t != 21 && t != 23) services_.GetActiveStackDump();
}

void TaskActiveTranCount::process(tessel::pack::CounterPack1& pack) {
  GuardTask(
      "NC311", "process Recover",
      [&] {
        const config::Config& cfg = config::GetConfig();
        const bool log = cfg.CounterLogEnabled;
        if (!cfg.CounterEnabledAct_) {
          if (log) Println("NC311-01", "Disable counter, active tran count");
          return;
        }
        if (log) Println("NC311-02", "Start counter, active tran count");
        pack.ActSvcSlice.assign(3, 0);
        const int64_t lost = cfg.TraceActiveTransactionLostTime;
        const int64_t slow = cfg.TraceActiveTransactionSlowTime;
        const int64_t very_slow = cfg.TraceActiveTransactionVerySlowTime;
        const int64_t now = clock_.SystemNow();
        std::vector<int64_t> lost_ids;
        int32_t count = 0;
        services_.ForEachLive([&](const LiveTransaction& tx) {
          const int64_t age = now - tx.start_time;
          // An expired transaction enters no slot but still adds to the count and the user meter:
          // five live ones with one expired give a count of 5 and slots adding up to 4.
          if (age > lost) {
            lost_ids.push_back(tx.txid);
          } else {
            // A limit belongs to the slower slot: an age equal to slow goes to slot 1, one equal
            // to very_slow to slot 2.
            const size_t slot = age < slow ? 0 : age < very_slow ? 1 : 2;
            pack.ActSvcSlice[slot] = Add1(pack.ActSvcSlice[slot]);
          }
          if (count < std::numeric_limits<int32_t>::max()) ++count;
          if (tx.user_id != 0) services_.AddActiveMeterUsers(tx.user_id);
        });
        pack.ActSvcCount = count;
        for (int64_t txid : lost_ids) services_.RemoveLostContext(txid);
      },
      true);
}

}  // namespace noctild::counter
