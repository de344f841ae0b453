/*
 * Counts errors per class and service in a table held under one lock, and sends what the receiver
 * needs to read those counts. Each add hashes the texts and announces them first, then counts the
 * pair under the lock, and only after the lock is released sends a snapshot if Count has handed
 * out a sequence for one. Send later detaches the whole table as one pack. Exceptions end inside
 * the add and send methods as log lines, so a failed statistic does not disturb the caller.
 */
#include "noctild/agent/stat/stat_error.h"

#include <exception>
#include <mutex>
#include <utility>

#include "noctild/util/logutil/logutil.h"
#include "tessel/lang/pack/error_snap_pack1.h"
#include "tessel/lang/pack/stat_error_pack.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::stat {

namespace pk = tessel::pack;
using tessel::hash::HashStr;

// The clock is read here, so env.clock must be set before the table is made.
StatError::StatError(StatEnv env)
    : RecordStat(env, 101, 0.75f, STAT_ERROR_TABLE_MAX_SIZE), snap_seq_(env.clock->Now()) {}

int64_t StatError::NextErrorSnapSeq() {
  // fetch_add answers the old value, so the first sequence is the starting time plus 1. Relaxed
  // order is enough because the counter publishes no other data.
  return snap_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int64_t StatError::Count(int32_t class_hash, int32_t service, int32_t message_hash, bool snapshot) {
  std::lock_guard<std::mutex> g(lock_);
  // The evicting lookup has no refusal bound, so r is not null and needs no check.
  pk::ErrorRec* r = FindOrCreateEvicting(PairKey(class_hash, service), [&](pk::ErrorRec& rec) {
    rec.SetClassAndTxUrl(class_hash, service);
    rec.Msg = message_hash;
  });
  int64_t seq = 0;
  // SnapSeq 0 marks a pair without a snapshot. Claiming the sequence under the lock lets just one
  // of several concurrent callers send it, and Msg is set again so that the record names the same
  // error as its snapshot.
  if (r->SnapSeq == 0 && snapshot) {
    seq = NextErrorSnapSeq();
    r->SnapSeq = seq;
    r->Msg = message_hash;
  }
  r->Count = pk::WrapAdd<int32_t>(r->Count, 1);
  return seq;
}

void StatError::SendSnapshot(int64_t seq, SnapSteps steps, std::span<const int32_t> stack,
                             uint8_t append_type, int32_t append_hash) {
  // Runs without lock_; steps and stack are views, so the caller's data must live until this
  // returns.
  auto snap = std::make_unique<pk::ErrorSnapPack1>();
  snap->Seq = seq;
  snap->SetProfile(steps);
  snap->SetStack(stack);
  snap->AppendType = append_type;
  snap->AppendHash = append_hash;
  snap->SetTime(env_.clock->Now());
  env_.sender->Send(std::move(snap));
}

int64_t StatError::AddError(const ErrorThrowable& thr, std::string_view message, int32_t service,
                            bool snapshot, SnapSteps steps, uint8_t append_type,
                            int32_t append_hash) {
  try {
    int32_t message_hash = 0;
    if (!message.empty()) {
      const std::string_view m = tessel::stringutil::TrimView(message);
      message_hash = HashStr(m);
      env_.texts->SendHashText(kTextError, message_hash, m);
    }
    const int32_t class_hash = HashStr(thr.ErrorClassName);
    env_.texts->SendHashText(kTextError, class_hash, thr.ErrorClassName);
    if (const int64_t seq = Count(class_hash, service, message_hash, snapshot); seq != 0) {
      // The pair is already counted and marked at this point, so a failed snapshot is logged, not
      // retried, and the error value is still answered.
      try {
        SendSnapshot(seq, steps, thr.ErrorStack, append_type, append_hash);
      } catch (...) {
        logutil::Println("NC512", "StatError.addError Stap Recover:", std::current_exception());
      }
    }
    return PairKey(class_hash, message_hash);
  } catch (...) {
    logutil::Println("NC511", "StatError Recover:", std::current_exception());
    return 0;
  }
}

void StatError::AddErrorSql(const ErrorThrowable& thr, int32_t message_hash, int32_t service,
                            SnapSteps steps, bool) {
  try {
    const int32_t class_hash = HashStr(thr.ErrorClassName);
    env_.texts->SendHashText(kTextError, class_hash, thr.ErrorClassName);
    // The presence of steps takes the place of AddError's snapshot flag.
    if (const int64_t seq = Count(class_hash, service, message_hash, !steps.empty()); seq != 0) {
      try {
        SendSnapshot(seq, steps, {}, 0, 0);
      } catch (...) {
        logutil::Println("NC514", "StatError.AddErrorSql Stap Recover:", std::current_exception());
      }
    }
  } catch (...) {
    logutil::Println("NC513", "StatError.AddErrorSql Recover:", std::current_exception());
  }
}

int64_t StatError::AddErrorHashOnly(const ErrorThrowable& thr, std::string_view message) {
  try {
    const int32_t class_hash = HashStr(thr.ErrorClassName);
    env_.texts->SendHashText(kTextError, class_hash, thr.ErrorClassName);
    const std::string_view m = tessel::stringutil::TrimView(message);
    const int32_t message_hash = HashStr(m);
    env_.texts->SendHashText(kTextError, message_hash, m);
    return PairKey(class_hash, message_hash);
  } catch (...) {
    logutil::Println("NC516", "StatError.AddErrorHashOnly Recover:", std::current_exception());
    return 0;
  }
}

void StatError::Send(int64_t window_time) {
  SendRecords<pk::StatErrorPack>(window_time, "NC515", "StatError.Send Error",
                                 [](pk::StatErrorPack&) {});
}

}  // namespace noctild::stat
