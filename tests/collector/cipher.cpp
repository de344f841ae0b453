/*
 * Encrypts and decrypts whole buffers with AES in ECB mode through OpenSSL, and masks data by XOR
 * with a 4-byte key. Encrypt adds zero padding and Decrypt leaves it in place, so a caller needing
 * the exact length must know it separately. Without an AES key both return the bytes unchanged.
 */
#include "tests/collector/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace collector {
namespace {

const EVP_CIPHER* AesFor(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Cipher::Cipher(std::span<const uint8_t> key, int block, int32_t hide_key) : block_(block) {
  // A key longer than block is cut, a shorter one filled up with zeros. A block that is no AES key
  // size leaves key_ empty, yet any positive one still turns Hide on.
  if (block > 0 && AesFor(static_cast<size_t>(block)) != nullptr) {
    key_.assign(static_cast<size_t>(block), 0);
    const size_t n = std::min(key.size(), key_.size());
    std::copy_n(key.begin(), n, key_.begin());
  }
  const auto h = static_cast<uint32_t>(hide_key);
  hide_[0] = static_cast<uint8_t>(h >> 24);
  hide_[1] = static_cast<uint8_t>(h >> 16);
  hide_[2] = static_cast<uint8_t>(h >> 8);
  hide_[3] = static_cast<uint8_t>(h);
}

size_t Cipher::PadUnit() const {
  // The unit is a multiple of both the AES block and the key length: keys of 16, 24 and 32 bytes
  // give 16, 48 and 32.
  return HasAes() ? std::lcm(size_t{16}, key_.size()) : 0;
}

Bytes Cipher::Run(std::span<const uint8_t> in, bool encrypt) const {
  // OpenSSL's own padding is switched off below, so the output is as long as the input, which must
  // be whole 16-byte blocks.
  Bytes out(in.size());
  if (in.empty()) return out;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), AesFor(key_.size()), nullptr, key_.data(), nullptr,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(n) != in.size()) {
    throw std::runtime_error("OpenSSL AES-ECB failed");
  }
  return out;
}

Bytes Cipher::Encrypt(std::span<const uint8_t> plain) const {
  if (!HasAes()) return Bytes(plain.begin(), plain.end());
  return Run(PadTo(plain, PadUnit()), true);
}

std::optional<Bytes> Cipher::Decrypt(std::span<const uint8_t> cipher, std::string* err) const {
  if (!HasAes()) return Bytes(cipher.begin(), cipher.end());
  if (cipher.size() % PadUnit() != 0) {
    *err = "ciphertext of " + std::to_string(cipher.size()) + " bytes is not a multiple of " +
           std::to_string(PadUnit());
    return std::nullopt;
  }
  return Run(cipher, false);
}

void Cipher::Hide(std::span<uint8_t> data) const {
  if (block_ <= 0) return;
  // XOR undoes itself, so a second call restores the data. The mask restarts with each call, so
  // data handled in parts must be split at multiples of 4.
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= hide_[i % 4];
}

Bytes PadTo(std::span<const uint8_t> bytes, size_t unit) {
  Bytes out(bytes.begin(), bytes.end());
  // With unit 8, 20 bytes grow by 8 - 4 to 24; an exact multiple gains nothing.
  if (unit > 0 && out.size() % unit != 0) out.resize(out.size() + unit - out.size() % unit, 0);
  return out;
}

}  // namespace collector
