// The payloads of the link's opening exchanges, as both ends write and read them: the
// automatic-name request (Text prefix, Int address) and reply (Blob name), the key-reset request
// (Text greeting, Text object name, Int address) and reply (Int transfer key, Blob session key,
// Int hide key, Int public address). At a cipher level above 0 each passes through the
// access-key cipher (the access key's bytes fitted to the level); at level 0 it travels plain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tests/collector/cipher.h"

namespace collector {

// The cipher level of one session, as its key-reset request announced it.
struct LinkLevel {
  int bits = 0;             // the agent's cipher level, rounded down to whole bytes
  bool enciphered = false;  // level above 0: the exchanges and the frames' codes are protected
  int Block() const { return bits / 8; }
};

// Code 255 is level 128 with a key-length field of 0; code 253 carries 0 for level 0, else
// 0x01000000 + key bytes x 0x10000. Anything else (253 announcing 128 included) is refused.
std::optional<LinkLevel> KeyResetLevel(uint8_t code, int32_t field, std::string* err);
// The code and key-length field a request at this level carries (the inverse of the above).
uint8_t KeyResetCode(int bits);
int32_t KeyResetField(int bits);
// The key-length field of an automatic-name request: 0x01100000 at level 128, else 0.
int32_t AutoNameField(int bits);

// The cipher over the access key for a session at this level.
Cipher AccessCipher(std::span<const uint8_t> access_key, const LinkLevel& level);

struct KeyResetRequest {
  std::string greeting;
  std::string oname;
  int32_t ip = 0;
};

struct SessionKeys {
  int32_t transfer_key = 0;
  Bytes secure_key;
  int32_t hide_key = 0;
  int32_t public_ip = 0;
};

struct AutoNameRequest {
  std::string prefix;
  int32_t ip = 0;
};

// The encoders encipher with the access cipher (passing through when it has no AES); the
// decoders decipher, read the fields and accept after them only zero padding.
Bytes EncodeKeyResetRequest(const KeyResetRequest& r, const Cipher& access);
std::optional<KeyResetRequest> DecodeKeyResetRequest(std::span<const uint8_t> payload,
                                                     const Cipher& access, std::string* err);
Bytes EncodeKeyResetReply(const SessionKeys& k, const Cipher& access);
std::optional<SessionKeys> DecodeKeyResetReply(std::span<const uint8_t> payload,
                                               const Cipher& access, std::string* err);
Bytes EncodeAutoNameRequest(const AutoNameRequest& r, const Cipher& access);
std::optional<AutoNameRequest> DecodeAutoNameRequest(std::span<const uint8_t> payload,
                                                     const Cipher& access, std::string* err);
Bytes EncodeAutoNameReply(const std::string& name, const Cipher& access);
std::optional<std::string> DecodeAutoNameReply(std::span<const uint8_t> payload,
                                               const Cipher& access, std::string* err);

// a.b.c.d packed big-endian as a<<24 | b<<16 | c<<8 | d, and back.
std::string IpText(int32_t ip);

}  // namespace collector
