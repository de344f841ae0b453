// The send operations: the one door through which every component hands a finished pack to the
// collector link. Each operation stamps the pack's common header with the agent's identity, runs
// its own extra step, chooses the send queue and the frame code from `encrypt_level` (read at
// every call) and the flush flag, and puts the pack through the sink. A refused put loses the pack
// silently; an absent pack is ignored.
//
// The operations take ownership of the pack: it must be handed over exactly once, by the one
// thread that built it, and not be touched afterwards.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "noctild/agent/data/pack_sink.h"
#include "noctild/agent/secure/security_master.h"
#include "noctild/util/logutil/logger.h"
#include "tessel/lang/pack/event_pack.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/pack/tag_count_pack.h"
#include "tessel/lang/pack/text_pack.h"

namespace noctild::data {

// Where an operation takes its flush flag from.
enum class FlushRule : uint8_t {
  kByType,  // IsFlushByPack of the pack's type
  kCaller,  // the caller's argument
  kOff,
  kOn,
};

// The operations' queues and frame codes, by `encrypt_level` 1 / 2 / any other value:
//   X(operation, queue at 1, queue at 2, other queue, code at 1, code at 2, other code, flush)
#define NOCTIL_SEND_MODES(X)                    \
  X(Send, 1, 1, 1, 0, 1, 2, kByType)            \
  X(SendFlush, 1, 1, 1, 0, 1, 2, kCaller)       \
  X(SendProfile, 2, 2, 2, 0, 1, 2, kOff)        \
  X(SendTagCount, 1, 1, 1, 0, 1, 2, kCaller)    \
  X(SendHide, 1, 1, 2, 1, 1, 2, kByType)        \
  X(SendHideFlush, 1, 1, 2, 1, 1, 2, kCaller)   \
  X(SendSecureFlush, 1, 2, 2, 1, 2, 2, kCaller) \
  X(SendEvent, 1, 1, 1, 1, 2, 2, kOn)           \
  X(Sent, 1, 1, 1, 1, 2, 2, kOn)                \
  X(SendResponse, 1, 2, 2, 1, 2, 2, kOn)

enum class SendOp : uint8_t {
#define NOCTIL_SEND_OP_ENUM(op, q1, q2, qo, c1, c2, co, flush) op,
  NOCTIL_SEND_MODES(NOCTIL_SEND_OP_ENUM)
#undef NOCTIL_SEND_OP_ENUM
};

struct SendMode {
  std::string_view name;
  std::array<uint8_t, 3> queue;  // by level column: 1, 2, any other
  std::array<uint8_t, 3> code;
  FlushRule flush;
};

inline constexpr SendMode kSendModes[] = {
#define NOCTIL_SEND_MODE_ROW(op, q1, q2, qo, c1, c2, co, flush) \
  {#op, {q1, q2, qo}, {c1, c2, co}, FlushRule::flush},
    NOCTIL_SEND_MODES(NOCTIL_SEND_MODE_ROW)
#undef NOCTIL_SEND_MODE_ROW
};
inline constexpr size_t kSendOpCount = std::size(kSendModes);

// The queue and frame code of an operation at an `encrypt_level`.
struct Route {
  int queue;
  uint8_t code;
};
constexpr Route RouteOf(SendOp op, int32_t encrypt_level) {
  const size_t column = encrypt_level == 1 ? 0 : encrypt_level == 2 ? 1 : 2;
  const SendMode& m = kSendModes[static_cast<size_t>(op)];
  return Route{m.queue[column], m.code[column]};
}

// Whether a pack of this type is sent with the flush flag on by the operations that take the
// flag from the type: counters, texts, general statistics, user-agent statistics, events and
// tag counts.
bool IsFlushByPack(int16_t pack_type);

// The identity the operations stamp with: one snapshot per pack, so its project code and object
// id always belong together.
using IdentitySource = std::function<std::shared_ptr<const secure::Identity>()>;

class Sender {
 public:
  // The sink must outlive the sender. The clock's Now (agent clock plus server offset) stamps the
  // Time of events and text packs.
  Sender(PackSink& sink, IdentitySource identity, const logutil::Clock& clock);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void Send(tessel::pack::PackPtr pack);
  void SendFlush(tessel::pack::PackPtr pack, bool flush);
  void SendProfile(tessel::pack::PackPtr pack);
  // Also puts the tags "oname", "okindName" and "onodeName", replacing earlier values.
  void SendTagCount(std::unique_ptr<tessel::pack::TagCountPack> pack, bool flush);
  void SendHide(tessel::pack::PackPtr pack);
  void SendHideFlush(tessel::pack::PackPtr pack, bool flush);
  void SendSecureFlush(tessel::pack::PackPtr pack, bool flush);
  // Also stamps Time, and a new UUID when the event's Uuid is empty.
  void SendEvent(std::unique_ptr<tessel::pack::EventPack> pack);
  // Also stamps Time. False when the sink refused the pack (the text dictionary then forgets its
  // records' hashes, so the texts are announced again).
  bool Sent(std::unique_ptr<tessel::pack::TextPack> pack);
  // Turns a pending request into its response (Response takes Request, Request becomes 0), then
  // SendSecureFlush with the flag on.
  void SendResponse(std::unique_ptr<tessel::pack::ParamPack> pack);

  // Stamps Oid, Pcode (one identity snapshot), Okind and Onode (configuration) and puts the pack
  // as given, without any choice by `encrypt_level`: the batchers' plain frames on queue 2.
  bool StampAndPut(int queue, uint8_t code, tessel::pack::PackPtr pack, bool flush);

  // Replaces the sink; answers the previous one. Puts already under way may still use it.
  PackSink& SetSink(PackSink& sink);

 private:
  std::shared_ptr<const secure::Identity> Stamp(tessel::pack::Pack& pack);
  bool Queue(SendOp op, tessel::pack::PackPtr pack, bool caller_flush);

  std::atomic<PackSink*> sink_;
  const IdentitySource identity_;
  const logutil::Clock& clock_;
};

// The process's operations: the collector link as the sink, the process identity, the system
// clock. Made on first use, never destroyed.
Sender& ProcessSender();

void Send(tessel::pack::PackPtr pack);
void SendFlush(tessel::pack::PackPtr pack, bool flush);
void SendProfile(tessel::pack::PackPtr pack);
void SendTagCount(std::unique_ptr<tessel::pack::TagCountPack> pack, bool flush);
void SendHide(tessel::pack::PackPtr pack);
void SendHideFlush(tessel::pack::PackPtr pack, bool flush);
void SendSecureFlush(tessel::pack::PackPtr pack, bool flush);
void SendEvent(std::unique_ptr<tessel::pack::EventPack> pack);
bool Sent(std::unique_ptr<tessel::pack::TextPack> pack);
void SendResponse(std::unique_ptr<tessel::pack::ParamPack> pack);

}  // namespace noctild::data
