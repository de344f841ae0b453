// The handlers of TxPut's dispatch table (tx_dispatch.cpp) and the helpers they share. Every
// handler runs under ctxLock inside TxPut, gets the message as its concrete intake type and keeps
// no reference to it: texts and parsed URLs it keeps are copied into the context.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "noctild/agent/trace/trace_context_manager.h"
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

// Text kinds announced by tracing.
inline constexpr uint8_t kTextService = 1;
inline constexpr uint8_t kTextReferer = 8;
inline constexpr uint8_t kTextUserAgent = 9;
inline constexpr uint8_t kTextMessage = 11;
inline constexpr uint8_t kTextHttpHost = 20;

}  // namespace noctild::trace
