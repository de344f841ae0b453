// The handlers of TxPut's dispatch table (tx_dispatch.cpp) and the helpers they share. Every
// handler runs under ctxLock inside TxPut, gets the message as its concrete intake type and keeps
// no reference to it: texts and parsed URLs it keeps are copied into the context.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "noctild/agent/secure/param_security.h"
#include "noctild/agent/stat/error_throwable.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"
#include "tessel/lang/step/step.h"
#include "tessel/util/urlutil/url.h"

namespace noctild::trace {

// One handler: the message, already checked to be of the row's intake type.
using TxHandler = void (*)(TxScope& scope, const tessel::udp::UdpPack& message);

struct TxDispatchRow {
  uint8_t type;         // the message type number (GetPackType)
  const char* handler;  // the handler's name, for logs and tests
  TxHandler run;        // null: the row's handler is not in the tree yet; the message is ignored
};

// The row of a type number; null for a type the table does not have (the message is ignored).
const TxDispatchRow* FindTxDispatch(uint8_t type);

// ---- transaction start and end (types 1, 255, 254) ----
void startTx(TxScope& scope, const tessel::udp::UdpTxStartPack& message);
void endTx(TxScope& scope, const tessel::udp::UdpTxEndPack& message);
void startEndTx(TxScope& scope, const tessel::udp::UdpTxStartEndPack& message);

// The query part to append to a service name, or empty: the whole query when both lists are
// empty; empty when neither the name nor the URL's path is in urls (trimmed, any case); the whole
// query when keys is empty; else "k=v" (or "k=ARRAY" for a parameter given several times) for
// each key of keys, in list order, that names a parameter exactly, joined by "&".
std::string MatchQueryString(std::string_view name, const tessel::urlutil::URL& url,
                             std::span<const std::string> urls, std::span<const std::string> keys);

// ---- step messages (types 2, 4, 7, 10, 12-16) ----
// A SQL, result-set, HTTP-call or error message feeds the statistics even when its transaction
// is not live; every other kind is then dropped. The error of a SQL or HTTP-call message whose
// class is ignored counts nowhere, live or not.
void profileDBC(TxScope& scope, const tessel::udp::UdpTxDbcPack& message);
void profileSql(TxScope& scope, const tessel::udp::UdpTxSqlPack& message);
void profileSqlParam(TxScope& scope, const tessel::udp::UdpTxSqlParamPack& message);
void profileResultSet(TxScope& scope, const tessel::udp::UdpTxResultSetPack& message);
void profileHttpc(TxScope& scope, const tessel::udp::UdpTxHttpcPack& message);
void profileError(TxScope& scope, const tessel::udp::UdpTxErrorPack& message);
void profileMethod(TxScope& scope, const tessel::udp::UdpTxMethodPack& message);
void profileSecureMsg(TxScope& scope, const tessel::udp::UdpTxSecureMessagePack& message);
void profileWebSocket(TxScope& scope, const tessel::udp::UdpTxWebSocketPack& message);

using ErrorPtr = std::shared_ptr<const stat::ErrorThrowable>;

// The error record of a step message: its class, message and stack (converted, so the stack
// lines are announced).
ErrorPtr ErrorRecord(TxScope& scope, const tessel::udp::StepError& message);
// Records an error that came with a step in its transaction: nothing for an ignored class; else
// Thr, Error (from the error statistics, with a snapshot of the last steps when
// error_snap_enabled) and ErrorLevel (10 for a business exception, else 20).
void profileErrorStep(TxScope& scope, const ErrorPtr& record, TraceContext& context);
// The hashes of the stack's non-empty lines (each announced, kind 7), at most
// trace_error_callstack_depth of them: the first lines in order for application types 4, 10 and
// 21, else the same lines last first.
std::vector<int32_t> stackToArray(TxScope& scope, std::string_view text);
// The error of a SQL or HTTP-call message whose transaction is not live: its record, or null when
// the message has none or its class is ignored.
ErrorPtr CountedError(TxScope& scope, const tessel::udp::StepError& message);
// The errors of a SQL or HTTP-call step in its transaction: an error kept by an earlier error
// message (ErrorStep) becomes the step's; the message's own error is recorded (profileErrorStep)
// and the step takes the transaction's error value and the stack.
template <class Step>
void TakeStepErrors(TxScope& scope, const tessel::udp::StepError& message, TraceContext& context,
                    Step& step) {
  if (context.ErrorStep) {
    step.Error = context.Error;
    context.ErrorStep = false;
  }
  if (message.ErrorType.empty()) return;
  const ErrorPtr record = ErrorRecord(scope, message);
  profileErrorStep(scope, record, context);
  step.Error = context.Error;
  step.Stack = record->ErrorStack;
}
// Whether the class's hash code is in ignore_exceptions / biz_exceptions (false for an empty
// set).
bool IsIgnoreException(const stat::ErrorThrowable& record);
bool IsBizException(const stat::ErrorThrowable& record);
// The text's bytes mixed with the parameter key (ParamKey::Encrypt), the check byte folding in
// each plain byte. An empty text gives no bytes; without a key (null or empty) nothing leaves:
// no bytes, and the check byte is 0.
tessel::io::Bytes toParamBytes(const secure::ParamKey* key, std::string_view text, uint8_t& check);

// ---- message steps (type 11) ----
void profileMsg(TxScope& scope, const tessel::udp::UdpTxMessagePack& message);

// Adds a message step: Hash = hash of the title (announced, kind 11), Value = the value text as a
// decimal number (0 when empty or not one), Desc = the description unchanged when max_len is
// below 1, else trimmed and cut to max_len bytes; AddHeavy when heavy, else Add.
void addMessage(TxScope& scope, TraceContext& context, int32_t start_time, int32_t time,
                std::string_view title, std::string_view value, std::string_view desc,
                int32_t max_len, bool heavy);

// The prologue of every step made from a step message: a message Index of 0 or more gives the
// step the message's Index and Parent and marks them as set by the extension.
void StepPrologue(tessel::step::Step& step, const tessel::udp::AbstractPack& message);
// A step's start: the message's Time minus the transaction's StartTime, truncated to 32 bits.
int32_t StepStartTime(const tessel::udp::AbstractPack& message, const TraceContext& context);
// The first max_len bytes of the text trimmed of surrounding white space (a cut may split a
// UTF-8 character; the bytes are kept as they are).
std::string_view TrimCut(std::string_view text, size_t max_len);
// The description of an error message step, and the connection error a connection step is
// keyed by, keep at most these many bytes.
inline constexpr size_t kErrorDescBytes = 400;
inline constexpr size_t kConnErrorBytes = 200;

// Text kinds announced by tracing.
inline constexpr uint8_t kTextService = 1;
inline constexpr uint8_t kTextSql = 2;
inline constexpr uint8_t kTextDbc = 3;
inline constexpr uint8_t kTextHttpcUrl = 4;
inline constexpr uint8_t kTextError = 5;
inline constexpr uint8_t kTextMethod = 6;
inline constexpr uint8_t kTextStack = 7;
inline constexpr uint8_t kTextReferer = 8;
inline constexpr uint8_t kTextUserAgent = 9;
inline constexpr uint8_t kTextHttpcHost = 10;
inline constexpr uint8_t kTextMessage = 11;
inline constexpr uint8_t kTextHttpHost = 20;

}  // namespace noctild::trace
