/*
 * Turns a key-reset reply into session keys and a public address in three stages: decipher if
 * needed, read every field, and only then store.
 */
#include "noctild/agent/secure/net_cypher_key.h"

#include <optional>

#include "tessel/io/data_input.h"
#include "tessel/io/io_error.h"

namespace noctild::secure {

void UpdateNetCypherKey(std::span<const uint8_t> payload, const crypto::Cypher& access,
                        int32_t cypher_level, SecuritySession& session, SecurityMaster& master) {
  // Declared outside the branch because payload becomes a view into it and is read until the end
  // of the function.
  std::optional<tessel::io::Bytes> plain;
  if (cypher_level > 0) {
    plain = access.Decrypt(payload);
    if (!plain) throw tessel::io::ReadError("key reset reply cannot be deciphered");
    payload = *plain;
  }
  tessel::io::DataInputX in(payload);
  const int32_t transfer_key = in.ReadInt();
  tessel::io::Bytes secure_key = in.ReadBlobBounded("session key");
  const int32_t hide_key = in.ReadInt();
  const int32_t public_ip = in.ReadInt();
  // The buffer reader zero-fills a short tail; keys from a cut reply would be forged zeros.
  if (in.Available() < 0) {
    throw tessel::io::ReadError("key reset reply of " + std::to_string(payload.size()) +
                                " bytes ends before its last field");
  }
  // Both stores come after the last check that can reject the reply, so a refused one cannot leave
  // new keys beside an old address.
  session.SetKeys(transfer_key, std::move(secure_key), hide_key, cypher_level);
  master.SetPublicIp(public_ip);
}

}  // namespace noctild::secure
