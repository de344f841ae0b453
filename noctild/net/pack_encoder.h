// A queued pack as a frame payload for one connection, protected as its frame code and the
// connection's cipher level say:
//   level 0, any code:         the pack bytes                                "Send NET_NORMAL "
//   code & 3 == 1:             the pack bytes hidden with the session cipher "Send NET_SECURE_HIDE
//   " code & 3 == 2:             the pack bytes zero-padded to the cipher's pad unit, enciphered
//                                                                            "Send
//                                                                            NET_SECURE_CYPHER "
//   code & 3 == 0 or 3:        the pack bytes                                "Send Default "
// A cipher of block 0 (levels 1 to 7) neither pads nor changes the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "noctild/net/tcp_session.h"
#include "tessel/lang/pack/pack.h"

namespace noctild::net {

struct EncodedPayload {
  std::span<const uint8_t> bytes;  // in the caller's scratch buffer
  const char* debug_text = "";
};

// The payload is built in scratch, whose storage is reused from call to call (the pack is written,
// padded and protected in place), so a steady flow of packs allocates nothing here. Raises what the
// pack's write raises (nothing is sent then); nullopt when enciphering failed (logged by the
// cipher).
std::optional<EncodedPayload> EncodePayload(tessel::pack::Pack& pack, uint8_t code,
                                            const Connection& conn, tessel::io::Bytes& scratch);

// The debug line of a frame about to be sent, with debug_tcpsend_enabled and the pack's type name
// in debug_tcpsend_packs.
void LogSendDebug(const EncodedPayload& e, int16_t pack_type, bool flush);

}  // namespace noctild::net
