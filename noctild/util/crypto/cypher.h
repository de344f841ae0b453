// The link cipher: AES in electronic-code-book mode with zero padding, or a 4-byte exclusive-or
// ("hide"), over a key fitted to the configured `cypher_level`. The wire forms are the collection
// server's: no IV, no padding marker, no integrity check (the receiver knows real lengths from
// the content).
//
// A Cypher is immutable once made and may be shared by every thread; a new key exchange makes a
// new one. Encrypt and Decrypt allocate their one output buffer; Hide works in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tessel/io/data_output.h"

typedef struct evp_cipher_st EVP_CIPHER;

namespace noctild::crypto {

inline constexpr int32_t kDefaultCypherLevel = 128;
inline constexpr int32_t kMaxCypherLevel = 256;
inline constexpr int32_t kAesBlock = 16;

// The level a cipher is made with: below 0 reads as 0; above 256 (no AES key is that long, and
// padding to such a block would cost up to 256 MB per pack) as 128, logged NC811.
int32_t FitCypherLevel(int32_t cypher_level);

class Cypher {
 public:
  // Fits key to Block() bytes (cut, or followed by zero bytes) and makes AES-128, -192 or -256
  // for a Block() of 16, 24 or 32; any other non-zero length has no AES (logged NC811) and
  // Encrypt/Decrypt pass data through. hide_key is the exclusive-or key of Hide.
  Cypher(std::span<const uint8_t> key, int32_t hide_key, int32_t cypher_level);
  ~Cypher();
  Cypher(const Cypher&) = delete;
  Cypher& operator=(const Cypher&) = delete;

  // Key length in bytes: FitCypherLevel(cypher_level) / 8. 0 makes every operation pass data
  // through (1 to 7 land here too).
  int32_t Block() const { return block_; }
  bool HasAes() const { return cipher_ != nullptr; }
  // The multiple a payload is zero-padded to before it goes out at this level: with AES, the
  // least common multiple of the AES block and the key length (16, 48, 32); without, Block().
  // 0: no padding.
  int32_t PadUnit() const { return pad_unit_; }
  const tessel::io::Bytes& Key() const { return key_; }
  int32_t HideKey() const { return hide_key_; }

  // The data zero-padded to PadUnit() and every 16-byte block enciphered on its own. Without
  // AES: a copy of the data. nullopt after a cipher error (logged NC812): nothing part-processed
  // is ever returned.
  std::optional<tessel::io::Bytes> Encrypt(std::span<const uint8_t> data) const;
  // The data enciphered in place, every 16-byte block on its own; its length must already be a
  // multiple of PadUnit(). Without AES nothing changes. False after a cipher error or for a length
  // that is not whole blocks (logged NC812): the data is then partly processed and must be dropped.
  bool EncryptInPlace(std::span<uint8_t> data) const;
  // Every 16-byte block deciphered; the padding stays. Without AES: a copy of the data. nullopt
  // for data that is not whole blocks or after a cipher error (logged NC813).
  std::optional<tessel::io::Bytes> Decrypt(std::span<const uint8_t> data) const;
  // Byte i becomes its exclusive-or with byte i % 4 of the hide key, most significant first; in
  // place, no allocation. Nothing with Block() 0. Applying it twice restores the data.
  void Hide(std::span<uint8_t> data) const;

 private:
  bool Run(bool encrypt, std::span<const uint8_t> in, uint8_t* out) const;

  int32_t block_ = 0;
  int32_t pad_unit_ = 0;
  tessel::io::Bytes key_;
  int32_t hide_key_ = 0;
  uint64_t hide_word_ = 0;        // the hide key's bytes twice, in memory order
  EVP_CIPHER* cipher_ = nullptr;  // owned; nullptr without AES
  uint64_t id_ = 0;               // tells the per-thread cipher contexts which Cypher they hold
};

std::shared_ptr<const Cypher> NewCypher(std::span<const uint8_t> key, int32_t hide_key,
                                        int32_t cypher_level);

}  // namespace noctild::crypto
