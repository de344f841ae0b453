// StatError: how often each error class occurred in each service in the current statistics
// window, with an error snapshot (the last steps and the stack) on the first occurrence of each
// (class, service) pair. Fed by the step handlers with or without a live transaction; sent as one
// StatErrorPack at the window's end. At most 500 pairs: a new pair beyond evicts the oldest.
//
// Threads: the intake thread adds, the window sender sends or clears. `lock_` guards the table
// and its records; the texts are announced and the snapshot sent outside it. The snapshot
// sequence is one atomic counter, so sequence numbers are unique and increasing for the life of
// the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "noctild/agent/stat/error_throwable.h"
#include "noctild/agent/stat/stat_common.h"
#include "tessel/lang/pack/error_rec.h"
#include "tessel/lang/step/step.h"
#include "tessel/util/hmap/long_key_linked_map.h"

namespace noctild::stat {

inline constexpr int64_t STAT_ERROR_TABLE_MAX_SIZE = 500;

using ErrorMap = tessel::hmap::LongKeyLinkedMap<std::shared_ptr<tessel::pack::ErrorRec>>;
using SnapSteps = std::span<const std::shared_ptr<tessel::step::Step>>;

class StatError final : public RecordStat<ErrorMap, tessel::pack::ErrorRec> {
 public:
  // The snapshot sequence starts at the clock's Now.
  explicit StatError(StatEnv env);

  // One error of class thr.ErrorClassName in the service: the trimmed message and the class name
  // announced (kind 5; an empty message is not), the pair counted, and with `snapshot` a snapshot
  // sent when the pair has none in this window yet. Answers the error value: class hash in the
  // high half, message hash in the low half (0 for an empty class without message). A failure is
  // logged NC511 and answers 0.
  int64_t AddError(const ErrorThrowable& thr, std::string_view message, int32_t service,
                   bool snapshot, SnapSteps steps, uint8_t append_type, int32_t append_hash);
  // As AddError with the message hash given: a snapshot (without stack or append fields) when the
  // pair has none and steps are given. No component calls it. Failures are logged NC513 and
  // NC514 (snapshot).
  void AddErrorSql(const ErrorThrowable& thr, int32_t message_hash, int32_t service,
                   SnapSteps steps, bool unused);
  // The error value AddError would answer, with the class name and the trimmed message (an empty
  // one as hash 0) announced; the table is not touched. A failure is logged NC516 and answers 0.
  int64_t AddErrorHashOnly(const ErrorThrowable& thr, std::string_view message);

  // The next snapshot sequence.
  int64_t NextErrorSnapSeq();

  // The records of the window in a StatErrorPack with Time = window_time, the table emptied;
  // nothing when it is empty. A failure is logged NC515 (those records are lost).
  void Send(int64_t window_time);

 private:
  // Counts the pair; answers the sequence of the snapshot to send (0: none).
  int64_t Count(int32_t class_hash, int32_t service, int32_t message_hash, bool snapshot);
  void SendSnapshot(int64_t seq, SnapSteps steps, std::span<const int32_t> stack,
                    uint8_t append_type, int32_t append_hash);

  std::atomic<int64_t> snap_seq_;  // ErrorSnapSeq
};

}  // namespace noctild::stat
