// The rules of the key table: what runs right after a key is read (clamps, derived fields, forced
// values), and the reads that depend on other keys or on the application type. Each is named in
// the Rule column of key_table.h and runs at its row, in table order.
#pragma once

#include <string>

#include "noctild/agent/config/pass.h"

namespace noctild::config {

// Defaults by application type.
std::string DefaultObjectName(const Pass& p);
std::string DefaultAppName(const Pass& p);

// app_name is cut to the characters that begin within its first this many bytes.
inline constexpr int APP_NAME_MAX_SIZE = 50;

namespace rules {

#define NOCTIL_CONFIG_RULES(R)    \
  R(None)                         \
  R(ReadUseEnvFirst)              \
  R(AccessKeyFromLicense)         \
  R(ObjectNameFromName)           \
  R(CutAppName)                   \
  R(ReadExitWithParent)           \
  R(ReadServerHost)               \
  R(ReadServerPort)               \
  R(NodeIdentity)                 \
  R(ReadTxLoadFactor)             \
  R(PushLogRotation)              \
  R(PushLogKeepDays)              \
  R(PushLogInterval)              \
  R(PushLogStdout)                \
  R(ApplyGcPercent)               \
  R(ClampStepCounts)              \
  R(ReadSqlNormalize)             \
  R(PositionSqlHash)              \
  R(PositionHttpcHash)            \
  R(PositionMethodHash)           \
  R(TraceUserUsingType)           \
  R(TraceUserHeaderTicketEnabled) \
  R(EnableBizExceptions)          \
  R(EnableIgnoreExceptions)       \
  R(IsTraceIgnoreUrlPrefix)       \
  R(ClampMtraceRate)              \
  R(MtraceSpecHash)               \
  R(OffForPartnerTypes)           \
  R(RaiseMeterSelfBufferMax)      \
  R(ClampWarnPercent)             \
  R(ClampFatalPercent)            \
  R(ApdexTime4T)                  \
  R(DebugCloseTcp)                \
  R(AtLeastOneWatchLogRead)       \
  R(ReadWatchLogEnabled)          \
  R(ClampTraceStepCounts)         \
  R(CollectingMode)               \
  R(TxTextErrorLength)            \
  R(ClampCounterTimeout)          \
  R(OtelF2O)                      \
  R(ReadOssEnabled)

#define NOCTIL_CONFIG_DECLARE_RULE(Name) void Name(Pass& p);
NOCTIL_CONFIG_RULES(NOCTIL_CONFIG_DECLARE_RULE)
#undef NOCTIL_CONFIG_DECLARE_RULE

}  // namespace rules
}  // namespace noctild::config
