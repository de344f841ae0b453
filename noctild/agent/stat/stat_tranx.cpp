/*
 * Adds up ended transactions per service and sends them once per window. AddTransaction is static
 * and takes no lock; it is meant to run inside the function given to GetService, which holds the
 * table's lock around it. Send stamps the pack with its record version and trace-spec hash, read
 * when the pack is built.
 */
#include "noctild/agent/stat/stat_tranx.h"

#include "noctild/agent/config/config.h"
#include "tessel/lang/pack/stat_transaction_pack.h"

namespace noctild::stat {

namespace pk = tessel::pack;
using pk::WrapAdd;

StatTranx::StatTranx(StatEnv env)
    : RecordStat(env, 5001, 1.0f, StatLimit(config::GetConfig().StatTxMaxCount)) {}

void StatTranx::AddTransaction(pk::TransactionRec& s, tessel::service::TxRecord& tx,
                               int32_t rs_count, int64_t rs_time) {
  s.Count = WrapAdd<int32_t>(s.Count, 1);
  if (tx.Error != 0) s.Error = WrapAdd<int32_t>(s.Error, 1);
  // Must come before the sums and extremes below, so that a negative time cannot lower them.
  if (tx.Elapsed < 0) tx.Elapsed = 0;
  const int32_t e = tx.Elapsed;
  s.TimeSum = WrapAdd<int64_t>(s.TimeSum, e);
  if (e > s.TimeMax) s.TimeMax = e;
  if (tx.Apdex == 1) s.ApdexTolerated = WrapAdd<int32_t>(s.ApdexTolerated, 1);
  if (tx.Apdex == 2) s.ApdexSatisfied = WrapAdd<int32_t>(s.ApdexSatisfied, 1);
  // A stored 0 is replaced by the next time: 0, 5, 4000 ends at 5.
  if (s.TimeMin == 0 || e < s.TimeMin) s.TimeMin = e;
  // Widened before multiplying, since 50000 squared already exceeds int32.
  s.TimeStd = WrapAdd<int64_t>(s.TimeStd, int64_t{e} * e);
  s.SqlCount = WrapAdd<int32_t>(s.SqlCount, tx.SqlCount);
  s.SqlTime = WrapAdd<int64_t>(s.SqlTime, tx.SqlTime);
  s.SqlFetch = WrapAdd<int32_t>(s.SqlFetch, rs_count);
  s.SqlFetchTime = WrapAdd<int64_t>(s.SqlFetchTime, rs_time);
  s.HttpcCount = WrapAdd<int32_t>(s.HttpcCount, tx.HttpcCount);
  s.HttpcTime = WrapAdd<int64_t>(s.HttpcTime, tx.HttpcTime);
  s.MallocSum = WrapAdd<int64_t>(s.MallocSum, tx.Malloc);
  s.CpuSum = WrapAdd<int64_t>(s.CpuSum, tx.CpuTime);
}

void StatTranx::Send(int64_t window_time) {
  SendRecords<pk::StatTransactionPack1>(window_time, "NC501", "StatTranx.Send Error",
                                        [](pk::StatTransactionPack1& pack) {
                                          pack.Version = pk::TRANSACTION_REC_VERSION;
                                          pack.Spec = config::GetConfig().MtraceSpecHash;
                                        });
}

void StatTranx::Run() {
  SetLimit(StatLimit(config::GetConfig().StatTxMaxCount));
}

}  // namespace noctild::stat
