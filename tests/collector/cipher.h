// The server's own ciphers for the link: AES in electronic-code-book mode over OpenSSL with zero
// padding and no marker, and the 4-byte exclusive-or "hide". Written apart from the agent's, so
// that a fault in one shows against the other.
//
// A cipher is made for a block length in bytes (the cipher level divided by 8). The key is cut or
// zero-padded to that length; 16, 24 and 32 give AES-128, -192 and -256, always over 16-byte AES
// blocks, and a payload is padded to a multiple of both 16 and the key length (16, 48, 32). Any
// other block length has no AES: enciphering and deciphering pass the bytes through. A cipher is
// immutable and may be shared by threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace collector {

using Bytes = std::vector<uint8_t>;

class Cipher {
 public:
  // block: key length in bytes (0 or less: no key, every operation passes through).
  Cipher(std::span<const uint8_t> key, int block, int32_t hide_key);

  int Block() const { return block_; }
  bool HasAes() const { return !key_.empty(); }
  // The multiple that Encrypt pads to: lcm(16, block) with AES, else 0 (no padding).
  size_t PadUnit() const;

  // Zero-pads to PadUnit and enciphers each 16-byte block on its own; without AES the bytes
  // come back unchanged.
  Bytes Encrypt(std::span<const uint8_t> plain) const;
  // Deciphers, keeping the padding. Without AES the bytes come back unchanged. With AES a length
  // that is not a multiple of PadUnit is refused: nullopt and *err says why.
  std::optional<Bytes> Decrypt(std::span<const uint8_t> cipher, std::string* err) const;
  // Exclusive-or with the hide key's four bytes, most significant first, repeating from the
  // first byte; nothing when the block length is 0. Applying it twice restores the data.
  void Hide(std::span<uint8_t> data) const;

 private:
  Bytes Run(std::span<const uint8_t> in, bool encrypt) const;

  int block_;
  Bytes key_;  // the fitted AES key; empty without AES
  uint8_t hide_[4];
};

// The bytes followed by zeros up to the next multiple of unit (nothing added for a unit of 0 or
// a length that already is a multiple).
Bytes PadTo(std::span<const uint8_t> bytes, size_t unit);

}  // namespace collector
