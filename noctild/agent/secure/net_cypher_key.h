// The session keys of a key-reset reply.
#pragma once

#include <cstdint>
#include <span>

#include "noctild/agent/secure/security_master.h"
#include "noctild/util/crypto/cypher.h"

namespace noctild::secure {

// Reads the reply's payload (deciphered first with the access-key cipher when cypher_level is
// above 0): Int TRANSFER_KEY, Blob SECURE_KEY, Int HIDE_KEY into the session keys, which get a
// cipher over them at cypher_level; then Int PUBLIC_IP into the identity. Bytes after these are
// deciphered padding and ignored. Raises tessel::io::ReadError, leaving keys and identity as they
// were, for a payload that is empty, cannot be deciphered or ends before the last field.
void UpdateNetCypherKey(std::span<const uint8_t> payload, const crypto::Cypher& access,
                        int32_t cypher_level, SecuritySession& session, SecurityMaster& master);

}  // namespace noctild::secure
