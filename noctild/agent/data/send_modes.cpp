/*
 * Implements the send operations as one short pipeline: drop a null pack, stamp it, apply the
 * operation's own change, then let Queue pick flush flag, queue and frame code from the kSendModes
 * table and put the pack into the current sink. StampAndPut skips the table and uses the caller's
 * values. The free functions at the end run the same operations on one process-wide Sender.
 * Changes to the pack must come before Queue, which gives it away.
 */
#include "noctild/agent/data/send_modes.h"

#include <algorithm>
#include <utility>

#include "noctild/agent/config/config.h"
#include "noctild/agent/data/link_sink.h"
#include "noctild/agent/secure/process_host.h"

namespace noctild::data {

namespace pk = tessel::pack;

namespace {

// Consulted only for the operations whose table row says kByType, which are Send and SendHide.
constexpr int16_t kFlushTypes[] = {
    pk::PACK_COUNTER_1,       pk::PACK_TEXT,  pk::PACK_STAT_GENERAL,
    pk::PACK_STAT_USER_AGENT, pk::PACK_EVENT, pk::TAG_COUNT,
};

// Stands in when there is no identity source or it answers null, so Stamp then writes the
// default-constructed ids instead of dereferencing null.
const secure::Identity& NoIdentity() {
  static const secure::Identity* const none = new secure::Identity();  // leaked, immutable
  return *none;
}

}  // namespace

bool IsFlushByPack(int16_t pack_type) {
  return std::find(std::begin(kFlushTypes), std::end(kFlushTypes), pack_type) !=
         std::end(kFlushTypes);
}

Sender::Sender(PackSink& sink, IdentitySource identity, const logutil::Clock& clock)
    : sink_(&sink), identity_(std::move(identity)), clock_(clock) {}

// Swaps in one atomic step and hands back the old sink, which lets a caller restore it later. The
// release half pairs with the acquire loads in Queue and StampAndPut, so a thread that sees the
// new pointer also sees the sink fully built.
PackSink& Sender::SetSink(PackSink& sink) {
  return *sink_.exchange(&sink, std::memory_order_acq_rel);
}

// Returns the snapshot it stamped from, possibly null, so a caller needing more of the identity
// stays consistent with the ids already in the header.
std::shared_ptr<const secure::Identity> Sender::Stamp(pk::Pack& pack) {
  std::shared_ptr<const secure::Identity> id = identity_ ? identity_() : nullptr;
  const secure::Identity& ident = id ? *id : NoIdentity();
  const config::Config& conf = config::GetConfig();
  pack.SetOID(ident.oid);
  pack.SetPCODE(ident.pcode);
  pack.SetOKIND(conf.OKIND);
  pack.SetONODE(conf.ONODE);
  return id;
}

// Needs a non-null, already stamped pack. The op doubles as the table index, which holds because
// enum and table are generated from the same macro list. caller_flush matters only for kCaller
// rows; the constants passed by the other operations have no effect.
bool Sender::Queue(SendOp op, pk::PackPtr pack, bool caller_flush) {
  const SendMode& mode = kSendModes[static_cast<size_t>(op)];
  bool flush = false;
  switch (mode.flush) {
    case FlushRule::kByType:
      // The type has to be read here, before the pack is moved into the sink below.
      flush = IsFlushByPack(pack->GetPackType());
      break;
    case FlushRule::kCaller:
      flush = caller_flush;
      break;
    case FlushRule::kOff:
      flush = false;
      break;
    case FlushRule::kOn:
      flush = true;
      break;
  }
  // The level is read anew for each pack. For SendHide, level 1 or 2 gives queue 1 with code 1,
  // while level 0 falls in the last column and gives queue 2 with code 2.
  const Route route = RouteOf(op, config::GetConfig().EncryptLevel);
  return sink_.load(std::memory_order_acquire)
      ->Put(route.queue, route.code, std::move(pack), flush);
}

// False means either a null pack or a refusal by the sink; the caller cannot tell which.
bool Sender::StampAndPut(int queue, uint8_t code, pk::PackPtr pack, bool flush) {
  if (!pack) return false;
  Stamp(*pack);
  return sink_.load(std::memory_order_acquire)->Put(queue, code, std::move(pack), flush);
}

void Sender::Send(pk::PackPtr pack) {
  if (!pack) return;
  Stamp(*pack);
  Queue(SendOp::Send, std::move(pack), false);
}

void Sender::SendFlush(pk::PackPtr pack, bool flush) {
  if (!pack) return;
  Stamp(*pack);
  Queue(SendOp::SendFlush, std::move(pack), flush);
}

void Sender::SendProfile(pk::PackPtr pack) {
  if (!pack) return;
  Stamp(*pack);
  Queue(SendOp::SendProfile, std::move(pack), false);
}

void Sender::SendTagCount(std::unique_ptr<pk::TagCountPack> pack, bool flush) {
  if (!pack) return;
  // The name tag comes from the same snapshot as the stamped ids, even if the identity changes
  // meanwhile; without a snapshot it is empty.
  std::shared_ptr<const secure::Identity> id = Stamp(*pack);
  const config::Config& conf = config::GetConfig();
  pack->PutTag("oname", id ? id->oname : std::string());
  pack->PutTag("okindName", conf.OKIND_NAME.Str());
  pack->PutTag("onodeName", conf.ONODE_NAME.Str());
  Queue(SendOp::SendTagCount, std::move(pack), flush);
}

void Sender::SendHide(pk::PackPtr pack) {
  if (!pack) return;
  Stamp(*pack);
  Queue(SendOp::SendHide, std::move(pack), false);
}

void Sender::SendHideFlush(pk::PackPtr pack, bool flush) {
  if (!pack) return;
  Stamp(*pack);
  Queue(SendOp::SendHideFlush, std::move(pack), flush);
}

void Sender::SendSecureFlush(pk::PackPtr pack, bool flush) {
  if (!pack) return;
  Stamp(*pack);
  Queue(SendOp::SendSecureFlush, std::move(pack), flush);
}

void Sender::SendEvent(std::unique_ptr<pk::EventPack> pack) {
  if (!pack) return;
  Stamp(*pack);
  // Overwrites any time the event already carried, so it shows when it was sent.
  pack->SetTime(clock_.Now());
  pack->SetUuid();
  Queue(SendOp::SendEvent, std::move(pack), true);
}

bool Sender::Sent(std::unique_ptr<pk::TextPack> pack) {
  if (!pack) return false;
  Stamp(*pack);
  pack->SetTime(clock_.Now());
  // Passes the sink's answer on, unlike the void operations, which drop it.
  return Queue(SendOp::Sent, std::move(pack), true);
}

void Sender::SendResponse(std::unique_ptr<pk::ParamPack> pack) {
  if (!pack) return;
  Stamp(*pack);
  pack->ToResponse();
  Queue(SendOp::SendResponse, std::move(pack), true);
}

// Initialisation of the function-local static runs once even when several threads make the first
// call together. The lambda is called for each stamped pack, so a later identity is picked up
// without rebuilding the sender.
Sender& ProcessSender() {
  // Leaked: packs are sent from every thread until the process ends.
  static Sender* const sender = new Sender(
      LinkPackSink(), [] { return secure::GetSecurityMaster().Snapshot(); },
      logutil::SystemClock());
  return *sender;
}

void Send(pk::PackPtr pack) {
  ProcessSender().Send(std::move(pack));
}
void SendFlush(pk::PackPtr pack, bool flush) {
  ProcessSender().SendFlush(std::move(pack), flush);
}
void SendProfile(pk::PackPtr pack) {
  ProcessSender().SendProfile(std::move(pack));
}
void SendTagCount(std::unique_ptr<pk::TagCountPack> pack, bool flush) {
  ProcessSender().SendTagCount(std::move(pack), flush);
}
void SendHide(pk::PackPtr pack) {
  ProcessSender().SendHide(std::move(pack));
}
void SendHideFlush(pk::PackPtr pack, bool flush) {
  ProcessSender().SendHideFlush(std::move(pack), flush);
}
void SendSecureFlush(pk::PackPtr pack, bool flush) {
  ProcessSender().SendSecureFlush(std::move(pack), flush);
}
void SendEvent(std::unique_ptr<pk::EventPack> pack) {
  ProcessSender().SendEvent(std::move(pack));
}
// As with the member function, false also covers a null pack.
bool Sent(std::unique_ptr<pk::TextPack> pack) {
  return ProcessSender().Sent(std::move(pack));
}
void SendResponse(std::unique_ptr<pk::ParamPack> pack) {
  ProcessSender().SendResponse(std::move(pack));
}

}  // namespace noctild::data
