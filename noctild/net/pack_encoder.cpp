#include "noctild/net/pack_encoder.h"

#include "noctild/agent/config/config.h"
#include "noctild/util/logutil/logutil.h"

namespace noctild::net {

std::optional<EncodedPayload> EncodePayload(tessel::pack::Pack& pack, uint8_t code,
                                            const Connection& conn) {
  const crypto::Cypher* cypher = conn.keys ? conn.keys->cypher.get() : nullptr;
  if (conn.cypher_level == 0 || cypher == nullptr) {
    return EncodedPayload{tessel::pack::ToBytesPack(pack), "Send NET_NORMAL "};
  }
  switch (code & 3) {
    case NET_SECURE_HIDE: {
      EncodedPayload e{tessel::pack::ToBytesPack(pack), "Send NET_SECURE_HIDE "};
      cypher->Hide(e.bytes);
      return e;
    }
    case NET_SECURE_CYPHER: {
      std::optional<tessel::io::Bytes> sealed =
          cypher->Encrypt(tessel::pack::ToBytesPackECB(pack, cypher->PadUnit()));
      if (!sealed) return std::nullopt;
      return EncodedPayload{std::move(*sealed), "Send NET_SECURE_CYPHER "};
    }
    default:
      return EncodedPayload{tessel::pack::ToBytesPack(pack), "Send Default "};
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
