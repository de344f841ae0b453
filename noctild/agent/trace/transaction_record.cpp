/*
 * Copies an ended transaction's context into a record as the context stands, so elapsed and end
 * times, status and caller fields must be set before the call.
 */
#include "noctild/agent/trace/transaction_record.h"

#include "tessel/lang/service/web_method.h"

namespace noctild::trace {

tessel::service::TxRecord TransactionRecord(TraceContext& c, int32_t cipher, bool separate_end) {
  tessel::service::TxRecord r;
  r.Txid = c.ProfileSeq;
  r.EndTime = c.EndTime;
  r.Elapsed = c.Elapsed;
  r.Service = c.ServiceHash;
  r.IpAddr = c.RemoteIp;
  r.WClientId = c.WClientId;
  r.UserAgent = c.UserAgent;
  r.McallerPcode = c.McallerPcode;
  r.McallerOkind = c.McallerOkind;
  r.McallerOid = c.McallerOid;
  r.Mtid = c.Mtid;
  r.Mdepth = c.Mdepth;
  r.Mcaller = c.McallerTxid;
  if (separate_end) r.McallerStepId = c.McallerStepId;
  r.Cipher = cipher;
  // A combined message fills start and end from one reading, so subtracting would give 0; a
  // separate end with 120 at the start and 500 at the end gives 380.
  const int64_t cpu = separate_end ? WrapSub(c.EndCpu, c.StartCpu) : c.EndCpu;
  // The test is on the end value, not the difference: an end of 100 after a start of 150 gives
  // -50, not -1.
  r.CpuTime = c.EndCpu < 0 ? -1 : static_cast<int32_t>(cpu);
  const int64_t mem = separate_end ? WrapSub(c.EndMalloc, c.StartMalloc) : c.EndMalloc;
  r.Malloc = c.EndMalloc < 0 ? -1 : mem;
  r.SqlCount = c.SqlCount;
  r.SqlTime = c.SqlTime;
  r.SqlFetchCount = c.RsCount;
  r.SqlFetchTime = static_cast<int32_t>(c.RsTime);
  r.DbcTime = c.DbcTime;
  if (c.Error != 0) r.Error = c.Error;
  r.ErrorLevel = c.ErrorLevel;
  r.Domain = c.HttpHostHash;
  r.Referer = c.Referer;
  r.HttpcCount = c.HttpcCount;
  r.HttpcTime = c.HttpcTime;
  r.Status = c.Status;
  if (!c.HttpMethod.empty()) r.HttpMethod = tessel::service::WebMethodCode(c.HttpMethod);
  r.Fields = c.ExtraFields();
  r.OriginUrl = c.OriginURL;
  return r;
}

}  // namespace noctild::trace
