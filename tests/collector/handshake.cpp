/*
 * Turns the payloads of the opening exchanges into enciphered bytes and back, and maps cipher
 * levels to the code and key-length field of a frame header. Reading a key reset starts with
 * KeyResetLevel, since AccessCipher needs the level and the decoder needs that cipher;
 * KeyResetCode and KeyResetField serve the writing side. The decoders share Decode, which checks
 * the plain bytes and gives nullopt on failure. Fields carry no tags, so each encoder must write
 * in the order its decoder reads.
 */
#include "tests/collector/handshake.h"

#include <algorithm>
#include <functional>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"
#include "tessel/io/io_error.h"

namespace collector {
namespace {

using tessel::io::DataInputX;
using tessel::io::DataOutputX;

// Deciphers payload and runs read over the plain bytes; refuses a read that runs past the end
// and bytes after the fields that are not zero.
template <typename T>
std::optional<T> Decode(std::span<const uint8_t> payload, const Cipher& access, std::string* err,
                        const std::function<T(DataInputX&)>& read) {
  std::optional<Bytes> plain = access.Decrypt(payload, err);
  if (!plain) return std::nullopt;
  try {
    DataInputX in(*plain);
    T value = read(in);
    // A read may leave the offset past the end, which shows here as a negative count. This has to
    // be ruled out before the iterator below is formed, as it would lie beyond end().
    if (in.Available() < 0) {
      *err = "payload of " + std::to_string(plain->size()) + " bytes ends inside its fields";
      return std::nullopt;
    }
    const auto rest = plain->begin() + in.Offset();
    // Zero bytes after the fields pass in whatever number; a single other value refuses the
    // payload.
    if (std::any_of(rest, plain->end(), [](uint8_t b) { return b != 0; })) {
      *err = "bytes after the fields are not zero padding";
      return std::nullopt;
    }
    return value;
  } catch (const tessel::io::ReadError& e) {
    *err = e.what();
    return std::nullopt;
  }
}

}  // namespace

std::optional<LinkLevel> KeyResetLevel(uint8_t code, int32_t field, std::string* err) {
  if (code == 255) {
    if (field != 0) {
      *err = "code 255 with key-length field " + std::to_string(field);
      return std::nullopt;
    }
    return LinkLevel{128, true};
  }
  if (code != 253) {
    *err = "code " + std::to_string(code) + " is not a key reset";
    return std::nullopt;
  }
  if (field == 0) return LinkLevel{0, false};
  const auto f = static_cast<uint32_t>(field);
  // The mask leaves out only the LL byte, so the top byte must be 01 and the low two 00. For
  // 0x01200000, LL is 0x20, or 32 key bytes, which gives 32 * 8 = 256 bits.
  if ((f & 0xFF00FFFFu) != 0x01000000u) {
    *err = "key-length field " + std::to_string(field) + " is not 0x01LL0000";
    return std::nullopt;
  }
  const int bits = static_cast<int>((f >> 16) & 0xFF) * 8;
  // Level 128 has its own code, so accepting it here would give one level two spellings.
  if (bits == 128) {
    *err = "code 253 announcing level 128, which uses code 255";
    return std::nullopt;
  }
  return LinkLevel{bits, true};
}

uint8_t KeyResetCode(int bits) {
  return bits == 128 ? 255 : 253;
}

// Level 256 gives 32 key bytes and so 0x01000000 + 0x200000 = 0x01200000. Levels 128 and 0 both
// give 0; the code from KeyResetCode, 255 or 253, tells them apart.
int32_t KeyResetField(int bits) {
  if (bits == 128 || bits == 0) return 0;
  return 0x01000000 + ((bits / 8) & 0xFF) * 0x10000;
}

// Unlike the key reset, this request spells out level 128 in the field: 0x10 is 16 key bytes.
int32_t AutoNameField(int bits) {
  return bits == 128 ? 0x01100000 : 0;
}

Cipher AccessCipher(std::span<const uint8_t> access_key, const LinkLevel& level) {
  // A level that is not enciphered passes block size 0, whatever its bits say.
  return Cipher(access_key, level.enciphered ? level.Block() : 0, 0);
}

Bytes EncodeKeyResetRequest(const KeyResetRequest& r, const Cipher& access) {
  DataOutputX out;
  out.WriteText(r.greeting).WriteText(r.oname).WriteInt(r.ip);
  return access.Encrypt(out.View());
}

std::optional<KeyResetRequest> DecodeKeyResetRequest(std::span<const uint8_t> payload,
                                                     const Cipher& access, std::string* err) {
  // The type is named because it cannot be deduced from a lambda passed as a std::function.
  return Decode<KeyResetRequest>(payload, access, err, [](DataInputX& in) {
    KeyResetRequest r;
    r.greeting = in.ReadTextBounded("greeting");
    r.oname = in.ReadTextBounded("object name");
    r.ip = in.ReadInt();
    return r;
  });
}

Bytes EncodeKeyResetReply(const SessionKeys& k, const Cipher& access) {
  DataOutputX out;
  out.WriteInt(k.transfer_key).WriteBlob(k.secure_key).WriteInt(k.hide_key).WriteInt(k.public_ip);
  return access.Encrypt(out.View());
}

std::optional<SessionKeys> DecodeKeyResetReply(std::span<const uint8_t> payload,
                                               const Cipher& access, std::string* err) {
  return Decode<SessionKeys>(payload, access, err, [](DataInputX& in) {
    SessionKeys k;
    k.transfer_key = in.ReadInt();
    k.secure_key = in.ReadBlobBounded("session key");
    k.hide_key = in.ReadInt();
    k.public_ip = in.ReadInt();
    return k;
  });
}

Bytes EncodeAutoNameRequest(const AutoNameRequest& r, const Cipher& access) {
  DataOutputX out;
  out.WriteText(r.prefix).WriteInt(r.ip);
  return access.Encrypt(out.View());
}

std::optional<AutoNameRequest> DecodeAutoNameRequest(std::span<const uint8_t> payload,
                                                     const Cipher& access, std::string* err) {
  return Decode<AutoNameRequest>(payload, access, err, [](DataInputX& in) {
    AutoNameRequest r;
    r.prefix = in.ReadTextBounded("name prefix");
    r.ip = in.ReadInt();
    return r;
  });
}

Bytes EncodeAutoNameReply(const std::string& name, const Cipher& access) {
  DataOutputX out;
  out.WriteText(name);
  return access.Encrypt(out.View());
}

std::optional<std::string> DecodeAutoNameReply(std::span<const uint8_t> payload,
                                               const Cipher& access, std::string* err) {
  return Decode<std::string>(payload, access, err,
                             [](DataInputX& in) { return in.ReadTextBounded("name"); });
}

std::string IpText(int32_t ip) {
  const auto u = static_cast<uint32_t>(ip);
  return std::to_string(u >> 24) + "." + std::to_string((u >> 16) & 255) + "." +
         std::to_string((u >> 8) & 255) + "." + std::to_string(u & 255);
}

}  // namespace collector
