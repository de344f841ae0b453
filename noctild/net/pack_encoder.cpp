/*
 * Turns a pack into the bytes one connection expects and, when configured, logs them. The pack is
 * written and padded in the scratch storage, then protected in place, so the returned span holds
 * until scratch is next changed.
 */
#include "noctild/net/pack_encoder.h"

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::net {

std::optional<EncodedPayload> EncodePayload(tessel::pack::Pack& pack, uint8_t code,
                                            const Connection& conn, tessel::io::Bytes& scratch) {
  const crypto::Cypher* cypher = conn.keys ? conn.keys->cypher.get() : nullptr;
  const bool plain = conn.cypher_level == 0 || cypher == nullptr;
  // Just the low two bits choose: code 6 is 110 in binary, and 6 & 3 gives 2.
  const int mode = plain ? -1 : code & 3;
  tessel::io::DataOutputX out(std::move(scratch));
  tessel::pack::WritePack(out, pack);
  if (mode == NET_SECURE_CYPHER) {
    const int64_t unit = cypher->PadUnit();  // 0 below 8 bits of key: nothing to pad to
    if (unit > 0 && out.Size() % unit != 0) {
      // With size 45 and unit 16, i runs from 13 to 15, so three zeros make 48.
      for (int64_t i = out.Size() % unit; i < unit; ++i) out.WriteByte(0);
    }
  }
  // The bytes must be back in scratch before Hide or EncryptInPlace changes them.
  scratch = out.Release();
  switch (mode) {
    case -1:
      return EncodedPayload{scratch, "Send NET_NORMAL "};
    case NET_SECURE_HIDE:
      cypher->Hide(scratch);
      return EncodedPayload{scratch, "Send NET_SECURE_HIDE "};
    case NET_SECURE_CYPHER:
      if (!cypher->EncryptInPlace(scratch)) return std::nullopt;
      return EncodedPayload{scratch, "Send NET_SECURE_CYPHER "};
    default:
      return EncodedPayload{scratch, "Send Default "};
  }
}

void LogSendDebug(const EncodedPayload& e, int16_t pack_type, bool flush) {
  const config::Config& conf = config::GetConfig();
  if (!conf.DebugTcpSendEnabled) return;
  const std::string name = tessel::pack::GetPackTypeString(pack_type);
  if (!conf.DebugTcpSendPacks.Contains(name)) return;
  logutil::Infoln("[DEBUG]", e.debug_text, name, " flush=", flush,
                  " size=", static_cast<int64_t>(e.bytes.size()));
}

}  // namespace noctild::net
