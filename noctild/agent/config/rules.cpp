/*
 * Corrects, derives or reads settings that a plain table read cannot settle. Each rule gets the
 * current Pass, takes further values through its readers and writes the result to the record p.c.
 * Rules that compare or combine fields use what the record holds at that moment, so they must run
 * after those fields were read, and a later read would undo their result. Some rules also leave a
 * mark on the Pass itself or hand a value on to the logger.
 */
#include "noctild/agent/config/rules.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "noctild/util/logutil/logutil.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/stringutil/stringutil.h"

namespace noctild::config {

namespace {

std::string Trim(std::string_view s) {
  return tessel::stringutil::TrimEmpty(s);
}

// Empty text gets the fixed value 0 instead of going through HashStr, so 0 stands for an unset
// name or spec.
int32_t TextHash(std::string_view s) {
  return s.empty() ? 0 : tessel::hash::HashStr(s);
}

void Clamp(Scalar<int32_t>& f, int32_t lo, int32_t hi) {
  f = std::clamp(f.Get(), lo, hi);
}

// normal <= heavy <= max, after all three are read.
void ClampSteps(Scalar<int32_t>& normal, Scalar<int32_t>& heavy, const Scalar<int32_t>& max) {
  // Heavy is lowered first because normal is measured against it. With max 100, heavy 200 and
  // normal 150 both end at 100; in the other order normal would pass against 200 and stay at 150.
  if (heavy.Get() > max.Get()) heavy = max.Get();
  if (normal.Get() > heavy.Get()) normal = heavy.Get();
}

}  // namespace

std::string DefaultObjectName(const Pass& p) {
  // The names in braces are returned as they stand; nothing is filled in here. Types without a
  // case share the last template.
  switch (p.AppType()) {
    case 4:
      return "{type}-{ip2}-{ip3}-{process}-{docker}-{ips}";
    case 21:
      return "KVR-{type}-{ip2}-{ip3}-{process}-{docker}";
    case 8:
      return "{type}-{ip2}-{ip3}-{cmd}-{cmd_full}";
    case 10:
      return "{type}-{hostname}-{ip2}-{ip3}";
    default:
      return "{type}-{ip2}-{ip3}-{process}";
  }
}

std::string DefaultAppName(const Pass& p) {
  switch (p.AppType()) {
    case 2:
      return "NODE";
    case 3:
      return "Python";
    case 4:
      return "PHP";
    case 7:
      return ".Net";
    case 8:
      return "GO";
    case 10:
      return "OTEL";
    case 30:
      return "OSS";
    case 31:
      return "LOG";
    default:
      return "APP";
  }
}

namespace rules {

void None(Pass&) {}

void ReadUseEnvFirst(Pass& p) {
  // The flag is cleared before the switch itself is read, so a value from earlier cannot influence
  // that read. Reads made after this rule see the new flag.
  p.use_env_first = false;
  const bool v = p.ReadBool("use_env_first", false);
  p.c.UseEnvFirst = v;
  p.use_env_first = v;
}

void AccessKeyFromLicense(Pass& p) {
  // An access key of its own wins over the license, and one made of blanks counts as missing.
  // Trimming serves the test alone: the license is copied as it was read.
  if (Trim(p.c.AccessKey.Str()).empty() && !Trim(p.c.License.Str()).empty()) {
    p.c.AccessKey.Set(p.c.License.Get());
  }
}

void ObjectNameFromName(Pass& p) {
  const std::string name = p.GetValue("noctil.name");
  // A name that is set replaces the object name already in the record; an empty one leaves it
  // alone.
  if (!name.empty()) p.c.ObjectName = name;
}

void CutAppName(Pass& p) {
  p.c.AppName = tessel::stringutil::TruncateRune(p.c.AppName.Str(), APP_NAME_MAX_SIZE);
}

void ReadExitWithParent(Pass& p) {
  // For types other than 2 and 3 the key is not even read and the setting is off, whatever the
  // file says.
  p.c.ExitWithParentProcessEnabled =
      p.AppTypeIn({2, 3}) && p.ReadBool("exit_with_parent_process_enabled", false);
}

void ReadServerHost(Pass& p) {
  const bool partner = p.AppTypeIn({20, 21});
  p.c.NoctilHost.Set(p.ReadHostList(partner ? "vantrelux.server.host" : "noctil.server.host", ""));
}

void ReadServerPort(Pass& p) {
  const bool partner = p.AppTypeIn({20, 21});
  p.c.NoctilPort = p.ReadInt(partner ? "vantrelux.server.port" : "noctil.server.port", 6600);
}

void NodeIdentity(Pass& p) {
  Config& c = p.c;
  // An exception ends this rule and is logged, so the remaining rules can still run. Fields
  // assigned before it keep their new values.
  try {
    std::string pod = p.Env("POD_NAME");
    if (pod.empty()) pod = p.Env("PODNAME");
    c.PodName = pod;
    c.EnvOKind = p.Env("OKIND");
    // Follows the pod name alone: a kind or node name given by key does not turn it on.
    c.NoctilMicroEnabled = !pod.empty();
    std::string okind = p.GetValue("noctil.okind");
    // The first non-empty source wins: the key, then the OKIND variable, then a part of the pod
    // name. The node name below goes the same way from its key to NODE_NAME and then NODE_IP.
    if (okind.empty()) okind = Trim(c.EnvOKind.Str());
    if (okind.empty()) okind = cutOut(pod, "-");
    std::string onode = p.GetValue("noctil.onode");
    if (onode.empty()) onode = p.Env("NODE_NAME");
    if (onode.empty()) onode = p.Env("NODE_IP");
    c.OKIND_NAME = okind;
    c.ONODE_NAME = onode;
    c.OKIND = TextHash(okind);
    c.ONODE = TextHash(onode);
    logutil::Infoln("Config", "okind_name=", okind, ", onode_name=", onode);
  } catch (const std::exception& e) {
    logutil::Println("NC217", " Recover ", e.what());
  }
}

void ReadTxLoadFactor(Pass& p) {
  // A factor that is not positive and finite would make the live-transaction table fail at
  // creation: it counts as a value that does not parse.
  const std::optional<float> v = ParseFloatStrict(p.GetValue("tx_load_factor"));
  if (v && *v > 0) {
    p.c.TxDefaultLoadFactor = *v;
  } else if (!(p.c.TxDefaultLoadFactor.Get() > 0)) {
    // Reached when neither the text nor the record gives a positive factor. With 0.9 in the
    // record, a text of "-1" leaves 0.9. The negated comparison also catches NaN, which "<= 0"
    // would miss.
    p.c.TxDefaultLoadFactor = 0.75f;
  }
}

void PushLogRotation(Pass& p) {
  logutil::SetLogRotationEnabled(p.c.LogRotationEnabled);
}
void PushLogKeepDays(Pass& p) {
  logutil::SetLogKeepDays(p.c.LogKeepDays);
}
void PushLogInterval(Pass& p) {
  logutil::SetLogInterval(p.c.LogInterval);
}
void PushLogStdout(Pass& p) {
  logutil::SetLogStdoutEnabled(p.c.LogStdoutEnabled);
}

void ApplyGcPercent(Pass& p) {
  Config& c = p.c;
  // Capped before the comparison with the last value, so going from 2000 to 5000 is no change:
  // both count as 1000 and nothing is logged.
  if (c.DebugGCPercent.Get() > 1000) c.DebugGCPercent = 1000;
  const int32_t v = c.DebugGCPercent;
  // The agent has no collecting memory manager to tune; the value is kept and its change logged.
  if (v != c.DebugGCPercentLast.Get()) {
    c.DebugGCPercentLast = v;
    logutil::Println("NC211-01", "Change GC Percent ", v);
  }
}

void ClampStepCounts(Pass& p) {
  ClampSteps(p.c.ProfileStepNormalCount, p.c.ProfileStepHeavyCount, p.c.ProfileStepMaxCount);
}

void ReadSqlNormalize(Pass& p) {
  p.sql_normalize = p.ReadBool("trace_sql_normalize_enabled", true);
  p.c.TraceSqlNormalizeEnabled = true;
}

void PositionSqlHash(Pass& p) {
  if (!p.c.ProfilePositionSql.IsEmpty()) {
    p.c.ProfilePositionSqlHash = tessel::hash::HashStr(p.c.ProfilePositionSql.Str());
  }
}
void PositionHttpcHash(Pass& p) {
  if (!p.c.ProfilePositionHttpc.IsEmpty()) {
    p.c.ProfilePositionHttpcHash = tessel::hash::HashStr(p.c.ProfilePositionHttpc.Str());
  }
}
void PositionMethodHash(Pass& p) {
  if (!p.c.ProfilePositionMethod.IsEmpty()) {
    p.c.ProfilePositionMethodHash = tessel::hash::HashStr(p.c.ProfilePositionMethod.Str());
  }
}

void TraceUserUsingType(Pass& p) {
  // 0 when user tracing is off, 1 when users are told apart by IP, 2 otherwise; the IP switch has
  // no effect while tracing is off.
  p.c.TraceUserUsingType = !p.c.TraceUserEnabled ? 0 : (p.c.TraceUserUsingIp ? 1 : 2);
}

void TraceUserHeaderTicketEnabled(Pass& p) {
  p.c.TraceUserHeaderTicketEnabled = !p.c.TraceUserHeaderTicket.IsEmpty();
}

void EnableBizExceptions(Pass& p) {
  p.c.EnableBizExceptions_ = p.c.BizExceptions.Size() > 0;
}
void EnableIgnoreExceptions(Pass& p) {
  p.c.EnableIgnoreExceptions_ = p.c.IgnoreExceptions.Size() > 0;
}

void IsTraceIgnoreUrlPrefix(Pass& p) {
  // A prefix text of blanks alone counts as none.
  p.c.IsTraceIgnoreUrlPrefix = !Trim(p.c.TraceIgnoreUrlPrefix.Str()).empty();
}

void ClampMtraceRate(Pass& p) {
  Clamp(p.c.MtraceRate, 0, 100);
}

void MtraceSpecHash(Pass& p) {
  std::string spec = p.c.MtraceSpec.Str();
  // The spec is stored and hashed in the same changed form: "a,b" becomes "a_b", and the hash is
  // that of "a_b". An empty spec gives 0.
  std::replace(spec.begin(), spec.end(), ',', '_');
  p.c.MtraceSpec = spec;
  p.c.MtraceSpecHash = TextHash(spec);
}

// The partner edition's types keep no per-user, caller, connection, host or context meters. The
// rule stands after each of the five keys; after the last of them all five are off.
void OffForPartnerTypes(Pass& p) {
  if (!p.AppTypeIn({20, 21, 22})) return;
  p.c.RealtimeUserEnabled = false;
  p.c.TxCallerMeterEnabled = false;
  p.c.SqlDbcMeterEnabled = false;
  p.c.HttpcHostMeterEnabled = false;
  p.c.ActxMeterEnabled = false;
}

void RaiseMeterSelfBufferMax(Pass& p) {
  // When the two limits contradict each other the minimum wins, so the range is never inverted.
  if (p.c.MeterSelfBufferMax.Get() < p.c.MeterSelfBufferMin.Get()) {
    p.c.MeterSelfBufferMax = p.c.MeterSelfBufferMin.Get();
  }
}

void ClampWarnPercent(Pass& p) {
  Clamp(p.c.HitMapVerEventWarningPercent, 0, 100);
}
void ClampFatalPercent(Pass& p) {
  Clamp(p.c.HitMapVerEventFatalPercent, 0, 100);
}

void ApdexTime4T(Pass& p) {
  // Multiplied in 64 bits and then limited: 600000000 gives 2400000000, which does not fit and
  // becomes 2147483647 instead of overflowing.
  const int64_t v = static_cast<int64_t>(p.c.ApdexTime.Get()) * 4;
  p.c.ApdexTime4T = static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                             std::numeric_limits<int32_t>::max()));
}

void DebugCloseTcp(Pass& p) {
  const int32_t v = p.ReadInt("debug_close_tcp", 0);
  // The trigger is a change and not the value itself. Going from 0 to 1 asks for one close, later
  // passes with 1 do nothing, and going back to 0 asks again. The session is not closed here, just
  // marked on the pass.
  if (v == p.c.DebugCloseTcp.Get()) return;
  logutil::Infoln(">>>>", "Close tcp ", v);
  p.c.DebugCloseTcp = v;
  p.close_session = true;
}

void AtLeastOneWatchLogRead(Pass& p) {
  if (p.c.WatchLogReadCount.Get() <= 0) p.c.WatchLogReadCount = 1;
}

void ReadWatchLogEnabled(Pass& p) {
  // With the log sink on, the watch log is on too and its own key is not read. LogSinkEnabled must
  // therefore be settled first.
  p.c.WatchLogEnabled = p.c.LogSinkEnabled ? true : p.ReadBool("watchlog_enabled", false);
}

void ClampTraceStepCounts(Pass& p) {
  ClampSteps(p.c.TraceStepNormalCount, p.c.TraceStepHeavyCount, p.c.TraceStepMaxCount);
}

void CollectingMode(Pass& p) {
  const Config& c = p.c;
  // The modes exclude each other and the highest number wins: large and circular both on give 3,
  // and none of the three gives 1.
  p.c.InternalTraceCollectingMode = c.SplitProfileEnabled      ? 4
                                    : c.LargeProfileEnabled    ? 3
                                    : c.CircularProfileEnabled ? 2
                                                               : 1;
}

void TxTextErrorLength(Pass& p) {
  // A length of zero or less leaves no room for text, so it switches the error text off. A
  // positive length does not switch it on.
  if (p.c.TxTextErrorLength.Get() <= 0) p.c.TxTextErrorEnabled = false;
}

void ClampCounterTimeout(Pass& p) {
  const int32_t v = p.c.CounterTimeout;
  // Zero and negative values become 0; positive ones are brought into 1000 to 4000, so 500 gives
  // 1000 and 9000 gives 4000.
  p.c.CounterTimeout = v > 0 ? std::clamp(v, 1000, 4000) : 0;
}

void OtelF2O(Pass& p) {
  Config& c = p.c;
  // Works in one direction: on, it overrides the nine switches below even where the file turns
  // them off; off, it leaves them as they were read. It has to follow their reads to have that
  // effect.
  if (!c.OtelF2OEnabled) return;
  c.OtelTxPathSetByNameEnabled = true;
  c.OtelMtraceStepIDByTraceEnabled = true;
  c.OtelVirtualHttpcEnabled = true;
  c.OtelReplaceTxRespTimeEnabled = true;
  c.OtelGatewayEnabled = true;
  c.TxStatusMeterEnabled = true;
  c.StatTxStatusEnabled = true;
  c.StatTxGatewayEnabled = true;
  c.TraceStatusErrorEnable = true;
}

void ReadOssEnabled(Pass& p) {
  // Without the key, type 30 is on and other types are off, provided the gate is open. For types
  // 31 and 32 this result is replaced below, where a missing key means on.
  bool v = p.Gate("enabled") && p.ReadBool("oss_enabled", p.AppType() == 30);
  // The log collector and bill-of-materials types run their OSS work whatever `enabled` says.
  if (p.AppTypeIn({31, 32})) v = p.ReadBool("oss_enabled", true);
  p.c.OSSEnabled = v;
}

}  // namespace rules
}  // namespace noctild::config
